/*
 * Keeps one table of options, flags and headings that yields both the help text and the CLI11
 * parser. A program fills it through the chained option, flag and heading calls, then calls parse
 * or parse_or_exit. Parsing builds a fresh CLI11 app from the table and hands each value to the
 * entry's take function. Wrong input ends as a UsageError, which parse_or_exit turns into the
 * error line and exit status.
 */
#include "engine/cli/CommandLine.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdio>

namespace engine::cli {

namespace {

// Option names start in column 2, their text in column 27 (or on the next line).
constexpr std::size_t kTextColumn = 27;

// Indents only the lines after the first, which the caller has already placed.
void append_indented(std::string& out, const std::string& text, std::size_t indent) {
    for (char c : text) {
        out += c;
        if (c == '\n') out.append(indent, ' ');
    }
}

}  // namespace

CommandLine::CommandLine(std::string command, std::string synopsis, std::string description, std::string notes)
    : m_command(std::move(command)),
      m_synopsis(std::move(synopsis)),
      m_description(std::move(description)),
      m_notes(std::move(notes)) {}

CommandLine& CommandLine::option(const std::string& name, const std::string& value_name, const std::string& help,
                                 std::function<void(const std::string&)> take) {
    m_lines.push_back({name, value_name, help, std::move(take)});
    return *this;
}

CommandLine& CommandLine::option(const std::string& name, const std::string& value_name, const std::string& help,
                                 std::string& target) {
    // Holds a reference, so target must outlive every later parse.
    return option(name, value_name, help, [&target](const std::string& value) { target = value; });
}

CommandLine& CommandLine::flag(const std::string& name, const std::string& help, std::function<void()> take) {
    // The empty value name is what marks a flag for help() and parse(). The wrapper drops the
    // empty string that parse() passes.
    m_lines.push_back({name, std::string(), help, [take = std::move(take)](const std::string&) { take(); }});
    return *this;
}

CommandLine& CommandLine::flag(const std::string& name, const std::string& help, bool& target) {
    return flag(name, help, [&target] { target = true; });
}

CommandLine& CommandLine::heading(const std::string& text) {
    // The empty name marks a heading. Its take is empty too and must not be called, so parse()
    // skips such lines.
    m_lines.push_back({std::string(), std::string(), text, {}});
    return *this;
}

std::string CommandLine::help() const {
    std::string out = "usage: " + m_command + (m_synopsis.empty() ? "" : " ");
    // 7 is the length of "usage: ". For "publish lists", 13 characters, further synopsis lines are
    // indented by 7 + 13 + 1 = 21, under the first.
    append_indented(out, m_synopsis, 7 + m_command.size() + 1);
    out += "\n";
    if (!m_description.empty()) out += "\n" + m_description + "\n";
    out += "\n";
    auto add = [&out](const std::string& names, const std::string& text) {
        std::string start = "  " + names;
        out += start;
        // At least one space must part names and text. "  --settings FILE" has 17 characters and
        // gets 10 spaces; from 27 characters on, the text moves to the next line behind a full
        // indent.
        if (start.size() + 1 > kTextColumn) {
            out += "\n";
            start.clear();
        }
        out.append(kTextColumn - start.size(), ' ');
        append_indented(out, text, kTextColumn);
        out += "\n";
    };
    for (const auto& line : m_lines) {
        if (line.name.empty()) out += "\n" + line.text + "\n";
        else add(line.value_name.empty() ? line.name : line.name + " " + line.value_name, line.text);
    }
    add("--help", "this text");
    if (!m_notes.empty()) out += "\n" + m_notes + "\n";
    return out;
}

bool CommandLine::parse(const std::vector<std::string>& args) {
    if (wants_help(args)) return true;
    CLI::App app;
    app.set_help_flag();  // --help is found above, wherever it stands
    app.allow_extras();   // reported as unknown options, below
    // The callbacks refer to elements of m_lines, so a take function must not add options during
    // parsing.
    for (const auto& line : m_lines) {
        if (line.name.empty()) continue;
        // Each occurrence is taken when it is read, so values come in command-line order.
        if (line.value_name.empty()) {
            app.add_flag_callback(line.name, [&line] { line.take(std::string()); })
                ->trigger_on_parse()
                ->disable_flag_override();
        } else {
            app.add_option(line.name,
                           [&line](const CLI::results_t& values) {
                               for (const auto& value : values) line.take(value);
                               return true;
                           })
                ->trigger_on_parse()
                ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
        }
    }
    // CLI11 reads from the back. "--name=" gives the empty value: CLI11 alone would take the
    // next argument instead.
    std::vector<std::string> reversed;
    for (auto arg = args.rbegin(); arg != args.rend(); ++arg) {
        if (arg->size() > 3 && arg->rfind("--", 0) == 0 && arg->back() == '=' && arg->find('=') == arg->size() - 1) {
            // The value goes in before the name because the list is reversed, so CLI11 reads
            // "--name" and then "". In "--name=a=" an earlier '=' exists, and the argument stays
            // whole.
            reversed.emplace_back();
            reversed.push_back(arg->substr(0, arg->size() - 1));
        } else {
            reversed.push_back(*arg);
        }
    }
    try {
        // A UsageError thrown by a take function passes both handlers, as it is not a CLI11 error.
        // ArgumentMismatch derives from ParseError, so its handler must come first.
        app.parse(std::move(reversed));
    } catch (const CLI::ArgumentMismatch& error) {
        // CLI11 names the option first: "--timeout: 1 required SECS missing", "--unpaced was
        // given a disallowed flag override".
        const std::string text = error.what();
        if (auto end = text.find(" was given"); end != std::string::npos)
            throw UsageError((text.rfind('-', 0) == 0 ? "" : "--") + text.substr(0, end) + " takes no value");
        // Cutting at the colon turns the sample text above into "--timeout needs a value".
        throw UsageError(text.substr(0, text.find(':')) + " needs a value");
    } catch (const CLI::ParseError& error) {
        throw UsageError(error.what());
    }
    // By now the take functions have run for the known options, so targets may have changed even
    // when this throws.
    if (auto left = app.remaining(); !left.empty()) throw UsageError("unknown option \"" + shown(left.front()) + "\"");
    return false;
}

std::optional<int> CommandLine::parse_or_exit(const std::vector<std::string>& args) {
    try {
        if (!parse(args)) return std::nullopt;
    } catch (const UsageError& error) {
        return usage_error(error.what());
    }
    // Reached only when parse() returned true, that is, when help was asked for.
    std::fputs(help().c_str(), stdout);
    return 0;
}

int CommandLine::usage_error(const std::string& message) const { return cli::usage_error(m_command, message); }

bool wants_help(const std::vector<std::string>& args) {
    // Looks at each argument by itself, so "-h" standing as an option's value counts as well.
    return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == "--help" || arg == "-h"; });
}

int usage_error(const std::string& command, const std::string& message) {
    std::fprintf(stderr, "%s: %s (see %s --help)\n", command.c_str(), message.c_str(), command.c_str());
    return kExitUsage;
}

std::string shown(const std::string& arg) {
    constexpr std::size_t kLongest = 64;
    // "--token=abc" becomes "--token". Without '=', find gives npos and substr keeps the whole
    // argument.
    std::string out = arg.rfind("--", 0) == 0 ? arg.substr(0, arg.find('=')) : arg;
    if (out.size() > kLongest) out = out.substr(0, kLongest) + "...";
    // Line breaks become '?' too, which keeps the error on one line. Without the cast, bytes from
    // 0x80 up would be negative where char is signed and be replaced as well.
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

}  // namespace engine::cli
