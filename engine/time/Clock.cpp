/*
 * Turns readings of one time source into per-frame values: begin_frame takes a single reading and
 * derives the deltas and both times from it, so they stay fixed until the next frame.
 */
#include "engine/time/Clock.h"

#include <stdexcept>

namespace engine {

double SteadyTimeSource::now_seconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Clock::Clock(std::shared_ptr<TimeSource> source) : m_source(std::move(source)) {
    if (!m_source) throw std::invalid_argument("Clock needs a time source");
    m_start = m_source->now_seconds();
    m_last = m_start;
}

void Clock::begin_frame() {
    const double now = m_source->now_seconds();
    double delta = now - m_last;
    // A source that steps back gives a delta of 0, so game time never runs backwards.
    if (delta < 0) delta = 0;
    m_last = now;
    m_real_at_frame = now - m_start;
    ++m_frame_count;
    // The first frame has no predecessor: it contributes no game time.
    m_unscaled_delta = m_frame_count == 1 ? 0.0f : static_cast<float>(delta);
    m_delta_time = m_unscaled_delta * m_time_scale;
    m_game_time += static_cast<double>(m_unscaled_delta) * m_time_scale;
}

double Clock::real_time_since_startup() const { return m_source->now_seconds() - m_start; }

void Clock::set_time_scale(float scale) {
    // Written as a negated comparison so that NaN, which fails every comparison, is refused too.
    if (!(scale >= 0.0f)) throw std::invalid_argument("time scale must be 0 or more");
    m_time_scale = scale;
}

}  // namespace engine
