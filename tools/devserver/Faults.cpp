/*
 * Turns fault rules from JSON or command-line text into FaultRule values, and decides which of
 * them apply to each request. Both parsers report bad input with std::runtime_error and hand back
 * plain values, which take effect once they are put into a FaultTable. There, next() numbers the
 * request within its path, asks each rule whether it matches that number, and merges the matching
 * rules into one FaultAction. Rules and counters share one mutex, so a request sees a consistent
 * pair of both.
 */
#include "tools/devserver/Faults.h"

#include <stdexcept>

namespace devserver {

bool FaultRule::matches(const std::string& request_path, int attempt) const {
    bool path_matches = !path.empty() && path.back() == '*'
                            ? request_path.compare(0, path.size() - 1, path, 0, path.size() - 1) == 0
                            : request_path == path;
    if (!path_matches) return false;
    // A non-empty list decides alone; the first/last range is then not consulted.
    if (!attempts.empty()) {
        for (int number : attempts)
            if (number == attempt) return true;
        return false;
    }
    return attempt >= first_attempt && (last_attempt == 0 || attempt <= last_attempt);
}

namespace {

// Accepts the text only if std::stoi consumed all of it: "12x" stops after 2 of 3 characters and
// is refused. A failed conversion, overflow included, sets used to 0, which differs from the size
// of any non-empty text; empty text has size 0 as well, hence the separate test for it.
int to_int(const std::string& text, const std::string& what) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || text.empty())
        throw std::runtime_error("fault switch: " + what + " \"" + text + "\" is not a number");
    return value;
}

// Each key is tested together with its JSON type, so a known key with a wrong type falls through
// to the same error as an unknown one. "attempt" appends to the same list as "attempts", so a rule
// giving both matches all the numbers named.
FaultRule rule_from_json(const nlohmann::json& item) {
    if (!item.is_object()) throw std::runtime_error("fault rule: expected an object");
    FaultRule rule;
    for (auto it = item.begin(); it != item.end(); ++it) {
        const std::string& key = it.key();
        const auto& value = it.value();
        if (key == "path" && value.is_string()) rule.path = value.get<std::string>();
        else if (key == "attempts" && value.is_array()) {
            for (const auto& number : value) {
                if (!number.is_number_integer())
                    throw std::runtime_error("fault rule: \"attempts\" holds a non-integer");
                rule.attempts.push_back(number.get<int>());
            }
        } else if (key == "attempt" && value.is_number_integer()) rule.attempts.push_back(value.get<int>());
        else if (key == "from_attempt" && value.is_number_integer()) rule.first_attempt = value.get<int>();
        else if (key == "to_attempt" && value.is_number_integer()) rule.last_attempt = value.get<int>();
        else if (key == "status" && value.is_number_integer()) rule.status = value.get<int>();
        else if (key == "delay_ms" && value.is_number_integer()) rule.delay_ms = value.get<int>();
        else if (key == "drop" && value.is_boolean()) rule.drop = value.get<bool>();
        else if (key == "truncate" && value.is_number_integer()) rule.truncate = value.get<std::int64_t>();
        else if (key == "alter" && value.is_boolean()) rule.alter = value.get<bool>();
        else if (key == "stall_after" && value.is_number_integer()) rule.stall_after = value.get<std::int64_t>();
        else if (key == "stall_ms" && value.is_number_integer()) rule.stall_ms = value.get<int>();
        else if (key == "ignore_range" && value.is_boolean()) rule.ignore_range = value.get<bool>();
        else throw std::runtime_error("fault rule: unknown key or wrong type: \"" + key + "\"");
    }
    if (rule.path.empty()) throw std::runtime_error("fault rule: \"path\" is required");
    return rule;
}

}  // namespace

std::vector<FaultRule> parse_fault_rules(const nlohmann::json& tree) {
    const nlohmann::json* list = &tree;
    if (tree.is_object()) {
        auto it = tree.find("faults");
        if (it == tree.end()) throw std::runtime_error("fault rules: expected a member \"faults\"");
        // Points into the caller's tree instead of copying it, so both accepted forms share the
        // loop below. Other members beside "faults" are ignored, which lets the output of
        // describe() be read back.
        list = &*it;
    }
    if (!list->is_array()) throw std::runtime_error("fault rules: expected an array of rules");
    std::vector<FaultRule> rules;
    for (const auto& item : *list) rules.push_back(rule_from_json(item));
    return rules;
}

FaultRule parse_fault_switch(const std::string& text) {
    auto equals = text.find('=');
    if (equals == std::string::npos || equals == 0)
        throw std::runtime_error("fault switch \"" + text + "\": expected PATH[@ATTEMPTS]=ACTION[,ACTION...]");
    FaultRule rule;
    std::string target = text.substr(0, equals);
    // The last "@" separates the attempts, so "/a@b@2=drop" means path "/a@b", attempt 2. Without
    // one, at is npos and substr takes the whole target as the path.
    auto at = target.rfind('@');
    rule.path = target.substr(0, at);
    if (at != std::string::npos) {
        std::string range = target.substr(at + 1);
        auto dash = range.find('-');
        // "2+" sets just first_attempt to 2; last_attempt stays 0, which matches() reads as no
        // end.
        if (!range.empty() && range.back() == '+') {
            rule.first_attempt = to_int(range.substr(0, range.size() - 1), "attempt");
        } else if (dash != std::string::npos) {
            rule.first_attempt = to_int(range.substr(0, dash), "attempt");
            rule.last_attempt = to_int(range.substr(dash + 1), "attempt");
        } else {
            rule.first_attempt = rule.last_attempt = to_int(range, "attempt");
        }
    }
    // The added comma terminates the last action too, so the find below succeeds on every pass.
    // Empty pieces, as in "drop,,alter", are skipped.
    std::string actions = text.substr(equals + 1) + ",";
    std::size_t start = 0;
    while (start < actions.size()) {
        std::size_t comma = actions.find(',', start);
        std::string action = actions.substr(start, comma - start);
        start = comma + 1;
        if (action.empty()) continue;
        // Splits at the first colon only: "stall:4096:5000" leaves the value "4096:5000", which
        // the stall branch splits again into 4096 bytes and 5000 ms.
        auto colon = action.find(':');
        std::string name = action.substr(0, colon);
        std::string value = colon == std::string::npos ? "" : action.substr(colon + 1);
        if (name == "status") rule.status = to_int(value, "status");
        else if (name == "delay") rule.delay_ms = to_int(value, "delay");
        else if (name == "drop") rule.drop = true;
        else if (name == "truncate") rule.truncate = to_int(value, "truncate");
        else if (name == "alter") rule.alter = true;
        else if (name == "ignore-range") rule.ignore_range = true;
        else if (name == "stall") {
            auto second = value.find(':');
            if (second == std::string::npos)
                throw std::runtime_error("fault switch \"" + text + "\": stall needs BYTES:MS");
            rule.stall_after = to_int(value.substr(0, second), "stall bytes");
            rule.stall_ms = to_int(value.substr(second + 1), "stall time");
        } else throw std::runtime_error("fault switch \"" + text + "\": unknown action \"" + name + "\"");
    }
    // Catches text such as "@2=drop", which passes the check on "=" but has nothing before the
    // "@".
    if (rule.path.empty()) throw std::runtime_error("fault switch \"" + text + "\": the path is empty");
    return rule;
}

// Writes the keys rule_from_json reads and leaves out switches that are off. For truncate and
// stall_after, 0 is a real offset and -1 means off, so they are tested with >= 0 rather than for
// non-zero.
nlohmann::json fault_rules_to_json(const std::vector<FaultRule>& rules) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& rule : rules) {
        nlohmann::json item = {{"path", rule.path}};
        if (!rule.attempts.empty()) item["attempts"] = rule.attempts;
        else {
            item["from_attempt"] = rule.first_attempt;
            if (rule.last_attempt != 0) item["to_attempt"] = rule.last_attempt;
        }
        if (rule.status) item["status"] = rule.status;
        if (rule.delay_ms) item["delay_ms"] = rule.delay_ms;
        if (rule.drop) item["drop"] = true;
        if (rule.truncate >= 0) item["truncate"] = rule.truncate;
        if (rule.alter) item["alter"] = true;
        if (rule.stall_after >= 0) item["stall_after"] = rule.stall_after;
        if (rule.stall_ms) item["stall_ms"] = rule.stall_ms;
        if (rule.ignore_range) item["ignore_range"] = true;
        list.push_back(item);
    }
    return list;
}

void FaultTable::replace(std::vector<FaultRule> rules) {
    std::lock_guard lock(m_mutex);
    m_rules = std::move(rules);
    // Numbering restarts with the new rules: the next request for any path is attempt 1 again.
    m_attempts.clear();
}

// Keeps the counters, unlike replace(): after three requests for a path, an added rule for attempt
// 1 no longer fires there.
void FaultTable::add(FaultRule rule) {
    std::lock_guard lock(m_mutex);
    m_rules.push_back(std::move(rule));
}

// Takes no lock itself, because replace() does and std::mutex can't be locked twice by one thread.
void FaultTable::clear() { replace({}); }

FaultAction FaultTable::next(const std::string& request_path) {
    std::lock_guard lock(m_mutex);
    int attempt = ++m_attempts[request_path];
    FaultAction action;
    for (const auto& rule : m_rules) {
        if (!rule.matches(request_path, attempt)) continue;
        // Later rules override status and the two offsets, times add up, and flags stay set once
        // raised. Status 500 with delay 200 followed by status 503 with delay 100 gives 503 after
        // 300 ms.
        if (rule.status) action.status = rule.status;
        action.delay_ms += rule.delay_ms;
        action.drop = action.drop || rule.drop;
        if (rule.truncate >= 0) action.truncate = rule.truncate;
        action.alter = action.alter || rule.alter;
        if (rule.stall_after >= 0) action.stall_after = rule.stall_after;
        action.stall_ms += rule.stall_ms;
        action.ignore_range = action.ignore_range || rule.ignore_range;
    }
    return action;
}

nlohmann::json FaultTable::describe() const {
    std::lock_guard lock(m_mutex);
    nlohmann::json attempts = nlohmann::json::object();
    for (const auto& [path, count] : m_attempts) attempts[path] = count;
    return {{"faults", fault_rules_to_json(m_rules)}, {"attempts", attempts}};
}

int FaultTable::attempts(const std::string& request_path) const {
    std::lock_guard lock(m_mutex);
    // Looks up with find so that asking about an unrequested path yields 0 without creating a
    // counter.
    auto it = m_attempts.find(request_path);
    return it == m_attempts.end() ? 0 : it->second;
}

}  // namespace devserver
