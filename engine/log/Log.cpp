#include "engine/log/Log.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine/log/AddressRedaction.h"

namespace engine {

namespace {
struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<LogSink>> sinks;
};
Registry& registry() {
    static Registry instance;
    return instance;
}
}  // namespace

std::string_view severity_name(Severity severity) {
    switch (severity) {
        case Severity::Info:
            return "info";
        case Severity::Warning:
            return "warning";
        case Severity::Error:
            return "error";
    }
    return "info";
}

void Log::write(Severity severity, std::string_view text) {
    // No sink ever sees an address's user information (a password, a token).
    auto redacted = redacted_addresses(text);
    if (redacted) text = *redacted;
    auto& reg = registry();
    std::vector<std::shared_ptr<LogSink>> sinks;
    {
        std::lock_guard lock(reg.mutex);
        sinks = reg.sinks;
    }
    for (auto& sink : sinks) sink->write(severity, text);
}

void Log::add_sink(std::shared_ptr<LogSink> sink) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.sinks.push_back(std::move(sink));
}

void Log::remove_sink(const std::shared_ptr<LogSink>& sink) {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    std::erase(reg.sinks, sink);
}

void Log::clear_sinks() {
    auto& reg = registry();
    std::lock_guard lock(reg.mutex);
    reg.sinks.clear();
}

void StderrSink::write(Severity, std::string_view text) {
    static const bool terminal = ::isatty(STDERR_FILENO) == 1;
    auto is_control = [](unsigned char c) { return (c < 0x20 && c != '\t' && c != '\n') || c == 0x7f; };
    if (!terminal || std::none_of(text.begin(), text.end(), is_control)) {
        std::fwrite(text.data(), 1, text.size(), stderr);
        std::fputc('\n', stderr);
        return;
    }
    std::string escaped;
    escaped.reserve(text.size() + 16);
    for (unsigned char c : text) {
        if (!is_control(c)) {
            escaped.push_back(static_cast<char>(c));
            continue;
        }
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\x%02x", c);
        escaped += buffer;
    }
    escaped.push_back('\n');
    std::fwrite(escaped.data(), 1, escaped.size(), stderr);
}

void CaptureSink::write(Severity severity, std::string_view text) {
    std::lock_guard lock(m_mutex);
    m_lines.push_back({severity, std::string(text)});
}

std::vector<CaptureSink::Line> CaptureSink::lines() const {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::vector<std::string> CaptureSink::texts() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> out;
    out.reserve(m_lines.size());
    for (auto& line : m_lines) out.push_back(line.text);
    return out;
}

bool CaptureSink::contains(std::string_view text) const { return count(text) > 0; }

bool CaptureSink::contains(Severity severity, std::string_view text) const {
    std::lock_guard lock(m_mutex);
    return std::any_of(m_lines.begin(), m_lines.end(),
                       [&](const Line& l) { return l.severity == severity && l.text == text; });
}

std::size_t CaptureSink::count(std::string_view text) const {
    std::lock_guard lock(m_mutex);
    return static_cast<std::size_t>(
        std::count_if(m_lines.begin(), m_lines.end(), [&](const Line& l) { return l.text == text; }));
}

void CaptureSink::clear() {
    std::lock_guard lock(m_mutex);
    m_lines.clear();
}

ScopedCapture::ScopedCapture() : m_sink(std::make_shared<CaptureSink>()) { Log::add_sink(m_sink); }
ScopedCapture::~ScopedCapture() { Log::remove_sink(m_sink); }

}  // namespace engine
