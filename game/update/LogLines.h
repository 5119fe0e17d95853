#pragma once
// Log lines made off the main thread and written on it afterwards, in order, kept in one buffer:
// reading and comparing a long list makes thousands of them. Each line says which of the
// update's log calls writes it.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

class LogLines {
public:
    enum class Kind : std::uint8_t {
        Info,           // the game's log (Debug::Log)
        Error,          // the game's log at error severity (Debug::LogError)
        EngineWarning,  // the engine's log, whatever the game's log switch says
    };

    // One line made of the parts, in order.
    void add(Kind kind, std::initializer_list<std::string_view> parts) {
        for (std::string_view part : parts) m_text.append(part);
        m_lines.push_back({m_text.size(), kind});
    }
    void add(std::initializer_list<std::string_view> parts) { add(Kind::Info, parts); }

    std::size_t size() const { return m_lines.size(); }
    Kind kind(std::size_t i) const { return m_lines[i].kind; }
    std::string_view text(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : m_lines[i - 1].end;
        return std::string_view(m_text).substr(begin, m_lines[i].end - begin);
    }

private:
    struct Line {
        std::size_t end;
        Kind kind;
    };
    std::string m_text;
    std::vector<Line> m_lines;
};
