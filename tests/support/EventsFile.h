#pragma once
// Views on a runner's events file (one JSON object per line), for the suites that start the
// real runner.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

struct Events {
    std::vector<nlohmann::json> lines;
    bool torn_tail = false;

    // Parses the file; a line that is not JSON fails the test, except the last one when
    // `last_may_be_torn` (a kill can cut it short): it is left out and torn_tail is set.
    static Events read(const std::filesystem::path& file, bool last_may_be_torn = true);

    std::vector<nlohmann::json> of_kind(const std::string& kind) const;
    std::vector<nlohmann::json> host_calls(const std::string& method) const;
    std::vector<nlohmann::json> host_messages(const std::string& name) const;
    // Reports in the order the host got them: "eventName" and, for GameProgress, "eventName
    // paramName paramValue"; core reports end in " (core)".
    std::vector<std::string> reports() const;
    std::size_t count_report(const std::string& name) const;
    std::vector<std::string> log_texts() const;
    bool logged(const std::string& text) const;  // a log line equal to text
    bool logged_containing(const std::string& part) const;
    std::size_t count_logged_containing(const std::string& part) const;
    std::vector<std::string> http_urls() const;
    std::size_t http_count_containing(const std::string& part) const;
    // Index of the first line matching, or -1.
    long index_of(const std::function<bool(const nlohmann::json&)>& match) const;
    bool handed_over() const { return !of_kind("hand_over").empty(); }
    // The address of the last "Begin download update files " line, or empty.
    std::string last_download_begun() const;
};

}  // namespace testing_support
