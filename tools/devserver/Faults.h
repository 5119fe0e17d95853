#pragma once
// Fault switches of the development server, for tests: per request path and per attempt
// number (the n-th request for that path, counted from 1), answer a status, wait, drop the
// connection, cut the body short, alter a byte of it, stall in the middle of the body, or
// answer a Range request with the whole file.
//
// JSON form (file or POST /__faults body): {"faults": [rule, ...]} or [rule, ...], a rule:
//   {"path": "/res/a.bin", "attempts": [1, 2], "status": 500, "delay_ms": 200,
//    "drop": true, "truncate": 10, "alter": true, "stall_after": 4096, "stall_ms": 5000,
//    "ignore_range": true}
// "path" is an exact request path, or a prefix when it ends with "*"; no "attempts" means
// every attempt. Command-line form: PATH[@ATTEMPTS]=ACTION[,ACTION...] with ATTEMPTS like
// "1", "1-3" or "2+" and ACTION one of status:N, delay:MS, drop, truncate:N, alter,
// stall:BYTES:MS (send BYTES of the body, then hold the connection MS milliseconds),
// ignore-range. Offsets (truncate, stall) count from the file's first byte, also in an answer
// to a Range request.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace devserver {

struct FaultRule {
    std::string path;
    int first_attempt = 1;  // attempts first..last (last 0: no end)
    int last_attempt = 0;
    std::vector<int> attempts;  // explicit attempt numbers (JSON form); overrides the range
    int status = 0;
    int delay_ms = 0;
    bool drop = false;
    std::int64_t truncate = -1;
    bool alter = false;
    std::int64_t stall_after = -1;  // body bytes sent before the stall
    int stall_ms = 0;
    bool ignore_range = false;

    bool matches(const std::string& request_path, int attempt) const;
};

// What to do with one request.
struct FaultAction {
    int status = 0;
    int delay_ms = 0;
    bool drop = false;
    std::int64_t truncate = -1;
    bool alter = false;
    std::int64_t stall_after = -1;
    int stall_ms = 0;
    bool ignore_range = false;
    bool any() const {
        return status != 0 || delay_ms != 0 || drop || truncate >= 0 || alter || (stall_after >= 0 && stall_ms > 0) ||
               ignore_range;
    }
};

std::vector<FaultRule> parse_fault_rules(const nlohmann::json& tree);  // throws std::runtime_error
FaultRule parse_fault_switch(const std::string& text);                 // command-line form
nlohmann::json fault_rules_to_json(const std::vector<FaultRule>& rules);

// Rules and the attempt counters, shared by the server's threads.
class FaultTable {
public:
    void replace(std::vector<FaultRule> rules);  // also resets the counters
    void add(FaultRule rule);
    void clear();
    // Counts an attempt for the path and returns the combined action of the rules that match.
    FaultAction next(const std::string& request_path);
    nlohmann::json describe() const;
    int attempts(const std::string& request_path) const;

private:
    mutable std::mutex m_mutex;
    std::vector<FaultRule> m_rules;
    std::map<std::string, int> m_attempts;
};

}  // namespace devserver
