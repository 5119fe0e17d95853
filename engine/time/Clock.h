#pragma once
// Two clocks, named: game time (frame deltas scaled by the time scale, stopped at scale 0) and
// real time since start-up (never scaled). Both read one injectable time source, so tests step
// a long schedule frame by frame in microseconds of wall time.
#include <chrono>
#include <cstdint>
#include <memory>

namespace engine {

// A monotonic source of seconds.
class TimeSource {
public:
    virtual ~TimeSource() = default;
    virtual double now_seconds() = 0;
};

// The machine's steady clock.
class SteadyTimeSource : public TimeSource {
public:
    double now_seconds() override;
};

// A clock that moves only when told to; for tests.
class ManualTimeSource : public TimeSource {
public:
    double now_seconds() override { return m_now; }
    void advance(double seconds) { m_now += seconds; }
    void set(double seconds) { m_now = seconds; }

private:
    double m_now = 0.0;
};

class Clock {
public:
    explicit Clock(std::shared_ptr<TimeSource> source = std::make_shared<SteadyTimeSource>());

    // Called once at the start of every frame.
    void begin_frame();

    // Game time: the last frame's scaled delta and the scaled time accumulated since start-up.
    float delta_time() const { return m_delta_time; }
    double game_time() const { return m_game_time; }
    float unscaled_delta_time() const { return m_unscaled_delta; }

    // Real time since start-up as read at the start of this frame (used by delays) and now.
    double real_time_at_frame() const { return m_real_at_frame; }
    double real_time_since_startup() const;

    float time_scale() const { return m_time_scale; }
    void set_time_scale(float scale);

    // Frames begun so far; the first frame is number 1.
    std::uint64_t frame_count() const { return m_frame_count; }

    TimeSource& source() { return *m_source; }

private:
    std::shared_ptr<TimeSource> m_source;
    double m_start = 0.0;
    double m_last = 0.0;
    double m_real_at_frame = 0.0;
    double m_game_time = 0.0;
    float m_delta_time = 0.0f;
    float m_unscaled_delta = 0.0f;
    float m_time_scale = 1.0f;
    std::uint64_t m_frame_count = 0;
};

}  // namespace engine
