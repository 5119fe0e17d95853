/*
 * Loads a file of JSON lines and answers questions about it by scanning them in order. read fills
 * lines once; of_kind picks out the entries of one kind, and the views of host calls, messages,
 * reports, logs and requests are built on it, with the counts built on those views. Nothing is
 * cached, so each question scans and copies again, and the results keep the order of the file.
 */
#include "support/EventsFile.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace testing_support {

using Json = nlohmann::json;

Events Events::read(const std::filesystem::path& file, bool last_may_be_torn) {
    Events events;
    std::ifstream in(file, std::ios::binary);
    std::string line;
    // The texts are gathered first so that the loop below knows which one is last. Blank lines are
    // dropped here, so one at the end doesn't hide a torn line before it.
    std::vector<std::string> texts;
    while (std::getline(in, line))
        if (!line.empty()) texts.push_back(line);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        try {
            events.lines.push_back(Json::parse(texts[i]));
        } catch (const std::exception&) {
            // With three texts only a failure at i = 2 counts as torn; a bad line earlier fails
            // the test, is left out, and parsing goes on.
            if (last_may_be_torn && i + 1 == texts.size()) events.torn_tail = true;
            else ADD_FAILURE() << "not a JSON line in " << file << ": " << texts[i].substr(0, 200);
        }
    }
    return events;
}

std::vector<Json> Events::of_kind(const std::string& kind) const {
    std::vector<Json> out;
    // value() gives "" for a missing key, so entries without a kind are passed over, but it throws
    // when the line is not a JSON object or the key holds another type.
    for (const auto& line : lines)
        if (line.value("kind", "") == kind) out.push_back(line);
    return out;
}

std::vector<Json> Events::host_calls(const std::string& method) const {
    std::vector<Json> out;
    for (const auto& line : of_kind("host_call"))
        if (line.value("method", "") == method) out.push_back(line);
    return out;
}

std::vector<Json> Events::host_messages(const std::string& name) const {
    std::vector<Json> out;
    for (const auto& line : of_kind("host_message"))
        if (line.value("name", "") == name) out.push_back(line);
    return out;
}

std::vector<std::string> Events::reports() const {
    std::vector<std::string> out;
    for (const auto& line : of_kind("host_call")) {
        const std::string method = line.value("method", "");
        if (method != "reportData" && method != "reportCoreData") continue;
        // The first argument is a string that itself holds JSON, hence the second parse. at()
        // throws on a missing field, so a malformed report is not silently skipped.
        Json payload = Json::parse(line.at("args").at(0).get<std::string>());
        std::string name = payload.at("eventName").get<std::string>();
        // Only the first parameter is used: a paramName of "level" with a paramValue of "3" gives
        // "GameProgress level 3". The value has to be a JSON string; a number would throw.
        if (name == "GameProgress") {
            const auto& param = payload.at("params").at(0);
            name += " " + param.at("paramName").get<std::string>() + " " + param.at("paramValue").get<std::string>();
        }
        if (method == "reportCoreData") name += " (core)";
        out.push_back(name);
    }
    return out;
}

std::size_t Events::count_report(const std::string& name) const {
    std::size_t count = 0;
    // The whole text must match, suffixes included, so plain "GameProgress" doesn't count a report
    // that carries its parameter.
    for (const auto& report : reports()) count += report == name;
    return count;
}

std::vector<std::string> Events::log_texts() const {
    std::vector<std::string> out;
    for (const auto& line : of_kind("log")) out.push_back(line.value("text", ""));
    return out;
}

bool Events::logged(const std::string& text) const {
    for (const auto& logged_text : log_texts())
        if (logged_text == text) return true;
    return false;
}

bool Events::logged_containing(const std::string& part) const { return count_logged_containing(part) > 0; }

std::size_t Events::count_logged_containing(const std::string& part) const {
    std::size_t count = 0;
    // Adds one per line that contains the part, however often it occurs in that line.
    for (const auto& text : log_texts()) count += text.find(part) != std::string::npos;
    return count;
}

std::vector<std::string> Events::http_urls() const {
    std::vector<std::string> out;
    for (const auto& line : of_kind("http")) out.push_back(line.value("url", ""));
    return out;
}

std::size_t Events::http_count_containing(const std::string& part) const {
    std::size_t count = 0;
    for (const auto& url : http_urls()) count += url.find(part) != std::string::npos;
    return count;
}

long Events::index_of(const std::function<bool(const Json&)>& match) const {
    // The index is a position in lines, not a line number in the file, since blank and unparsed
    // lines are left out.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (match(lines[i])) return static_cast<long>(i);
    return -1;
}

std::string Events::last_download_begun() const {
    static const std::string prefix = "Begin download update files ";
    std::string last;
    // rfind with position 0 can match only at the start. Later matches overwrite earlier ones,
    // which leaves the last.
    for (const auto& text : log_texts())
        if (text.rfind(prefix, 0) == 0) last = text.substr(prefix.size());
    return last;
}

}  // namespace testing_support
