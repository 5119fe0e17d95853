#pragma once
// One style for the command line of every program (game-runner, publish and its commands,
// dev-server):
//   --name VALUE or --name=VALUE; flags take no value; an option given twice counts each time,
//   in command-line order (a repeated value option keeps the last value).
//   --help (or -h) anywhere prints the help on standard output; the program exits with 0.
//   A usage error is one line on standard error, "<command>: <what, naming the option> (see
//   <command> --help)", and exit status 2.
// CLI11 reads the options; the help is written from the same table, so every help reads alike.
// game-runner compiles this file in itself: answering --help must not load the engine, and
// the reader is only set up once the help is not asked for.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace engine::cli {

inline constexpr int kExitUsage = 2;

// What was wrong with the command line; the message names the option.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class CommandLine {
public:
    // `command` as the user types it ("publish lists"); `synopsis` what follows it on the usage
    // line (more lines after '\n'); `description` and `notes` the paragraphs before and after
    // the options.
    CommandLine(std::string command, std::string synopsis, std::string description = {}, std::string notes = {});
    CommandLine(const CommandLine&) = delete;
    CommandLine& operator=(const CommandLine&) = delete;

    // A value option, e.g. ("--settings", "FILE", ...). `take` sees each value in command-line
    // order and throws UsageError when it is wrong. `help` may run on over lines ('\n').
    CommandLine& option(const std::string& name, const std::string& value_name, const std::string& help,
                        std::function<void(const std::string&)> take);
    CommandLine& option(const std::string& name, const std::string& value_name, const std::string& help,
                        std::string& target);
    CommandLine& flag(const std::string& name, const std::string& help, std::function<void()> take);
    CommandLine& flag(const std::string& name, const std::string& help, bool& target);
    // A line of its own in the help, before the options added after it.
    CommandLine& heading(const std::string& text);

    const std::string& command() const { return m_command; }
    std::string help() const;

    // true after --help (nothing else is read); throws UsageError.
    bool parse(const std::vector<std::string>& args);
    // nullopt to go on; otherwise the exit status after the help (0) or the usage error line (2).
    std::optional<int> parse_or_exit(const std::vector<std::string>& args);
    int usage_error(const std::string& message) const;

private:
    struct Line {
        std::string name;        // "--settings"; empty for a heading
        std::string value_name;  // "FILE"; empty for a flag
        std::string text;
        std::function<void(const std::string&)> take;  // a flag's gets no value
    };
    std::string m_command;
    std::string m_synopsis;
    std::string m_description;
    std::string m_notes;
    std::vector<Line> m_lines;
};

bool wants_help(const std::vector<std::string>& args);
// Prints the usage error line of `command` on standard error; returns kExitUsage.
int usage_error(const std::string& command, const std::string& message);
// An argument as an error may show it: no "=value" (it may be a secret), printable, short.
std::string shown(const std::string& arg);

}  // namespace engine::cli
