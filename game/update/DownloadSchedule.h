#pragma once
// Which listed file the start-up download asks for next. At most `parallel` files are active
// at once, each either transferring or waiting out its back-off after a failure (a failing
// file keeps its place, so with one at a time the files go strictly in list order and a
// failed one is asked for again before any later one). New files start in list order; a file
// whose wait is over goes before them. Files finish in any order. Main thread only.
#include <cstddef>
#include <optional>
#include <vector>

class DownloadSchedule {
public:
    DownloadSchedule() = default;
    // `count` files, the first `done` of them already stored.
    DownloadSchedule(std::size_t count, std::size_t parallel, std::size_t done = 0);

    // Whether a file may be asked for now.
    bool can_start() const;
    // The file to ask for now (it becomes transferring); nothing when none may start.
    std::optional<std::size_t> start_next();
    // Its transfer failed or brought the wrong bytes: it waits, keeping its place. Returns
    // its failures in a row.
    int failed(std::size_t index);
    // Its wait is over: it goes next.
    void ready_again(std::size_t index);
    // Received, checked and handed over to be stored.
    void stored(std::size_t index);

    // The first file not yet handed over (the count when all are).
    std::size_t first_not_stored() const { return m_first_not_stored; }
    bool all_stored() const { return m_first_not_stored == m_states.size(); }
    std::size_t active() const { return m_active; }

private:
    enum class State : unsigned char { Pending, Transferring, Waiting, Ready, Stored };
    std::vector<State> m_states;
    std::vector<int> m_failures;
    std::size_t m_parallel = 1;
    std::size_t m_active = 0;
    std::size_t m_ready = 0;
    std::size_t m_next_pending = 0;  // no pending file before it
    std::size_t m_first_not_stored = 0;
};
