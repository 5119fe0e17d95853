#pragma once
// The engine log: lines with a severity, handed to every registered sink as they are, except
// that the user information of an address in a line is redacted ("http://***@host/"). No time
// stamp, tag or prefix is added here; a sink decides how a line is shown or stored.
// Thread-safe: lines may be written from any thread, sinks are called under one lock.
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

enum class Severity { Info, Warning, Error };

// "info", "warning", "error"
std::string_view severity_name(Severity severity);

class LogSink {
public:
    virtual ~LogSink() = default;
    virtual void write(Severity severity, std::string_view text) = 0;
};

class Log {
public:
    static void info(std::string_view text) { write(Severity::Info, text); }
    static void warning(std::string_view text) { write(Severity::Warning, text); }
    static void error(std::string_view text) { write(Severity::Error, text); }
    static void write(Severity severity, std::string_view text);

    static void add_sink(std::shared_ptr<LogSink> sink);
    static void remove_sink(const std::shared_ptr<LogSink>& sink);
    static void clear_sinks();
};

// Writes each line to standard error as it is, one line per call. When standard error is a
// terminal, control characters other than tab and line feed are written escaped: a line may
// carry a server's text, which must not move the cursor or send the terminal commands.
class StderrSink : public LogSink {
public:
    void write(Severity severity, std::string_view text) override;
};

// Keeps every line, for tests.
class CaptureSink : public LogSink {
public:
    struct Line {
        Severity severity;
        std::string text;
        bool operator==(const Line&) const = default;
    };
    void write(Severity severity, std::string_view text) override;
    std::vector<Line> lines() const;
    std::vector<std::string> texts() const;
    bool contains(std::string_view text) const;                     // a line equal to text
    bool contains(Severity severity, std::string_view text) const;  // same, at that severity
    std::size_t count(std::string_view text) const;
    void clear();

private:
    mutable std::mutex m_mutex;
    std::vector<Line> m_lines;
};

// Registers a CaptureSink for the lifetime of the object (RAII, for tests).
class ScopedCapture {
public:
    ScopedCapture();
    ~ScopedCapture();
    ScopedCapture(const ScopedCapture&) = delete;
    ScopedCapture& operator=(const ScopedCapture&) = delete;
    CaptureSink& operator*() { return *m_sink; }
    CaptureSink* operator->() { return m_sink.get(); }

private:
    std::shared_ptr<CaptureSink> m_sink;
};

}  // namespace engine
