/*
 * Tracks each file from Pending through Transferring to Stored, with a detour through Waiting and
 * Ready after a failure. start_next() picks a file and the caller reports back with failed(),
 * ready_again() or stored(); a report that does not fit the file's state throws std::logic_error.
 * A file counts in m_active from its first start until stored().
 */
#include "game/update/DownloadSchedule.h"

#include <algorithm>
#include <stdexcept>
#include <string>

DownloadSchedule::DownloadSchedule(std::size_t count, std::size_t parallel, std::size_t done)
    : m_states(count, State::Pending), m_failures(count, 0), m_parallel(std::max<std::size_t>(parallel, 1)) {
    // Clamped so that the fill stays inside the vector: 5 done of 3 files marks all 3 as stored.
    done = std::min(done, count);
    std::fill(m_states.begin(), m_states.begin() + static_cast<std::ptrdiff_t>(done), State::Stored);
    m_next_pending = m_first_not_stored = done;
}

bool DownloadSchedule::can_start() const {
    return m_ready > 0 || (m_active < m_parallel && m_next_pending < m_states.size());
}

std::optional<std::size_t> DownloadSchedule::start_next() {
    // A Ready file still holds its place in m_active, so it may start when m_active equals
    // m_parallel, and the count is not raised again. The lowest index goes first.
    if (m_ready > 0) {
        for (std::size_t i = m_first_not_stored; i < m_states.size(); ++i)
            if (m_states[i] == State::Ready) {
                m_states[i] = State::Transferring;
                --m_ready;
                return i;
            }
    }
    if (m_active >= m_parallel || m_next_pending >= m_states.size()) return std::nullopt;
    const std::size_t index = m_next_pending;
    m_states[index] = State::Transferring;
    ++m_active;
    while (m_next_pending < m_states.size() && m_states[m_next_pending] != State::Pending) ++m_next_pending;
    return index;
}

int DownloadSchedule::failed(std::size_t index) {
    if (m_states.at(index) != State::Transferring)
        throw std::logic_error("download " + std::to_string(index) + " failed while not transferring");
    m_states[index] = State::Waiting;
    return ++m_failures[index];
}

void DownloadSchedule::ready_again(std::size_t index) {
    if (m_states.at(index) != State::Waiting)
        throw std::logic_error("download " + std::to_string(index) + " was not waiting");
    m_states[index] = State::Ready;
    ++m_ready;
}

void DownloadSchedule::stored(std::size_t index) {
    if (m_states.at(index) != State::Transferring)
        throw std::logic_error("download " + std::to_string(index) + " stored while not transferring");
    m_states[index] = State::Stored;
    m_failures[index] = 0;
    --m_active;
    while (m_first_not_stored < m_states.size() && m_states[m_first_not_stored] == State::Stored) ++m_first_not_stored;
}
