// dev-server: the game server's version-check route and a static resource server on
// 127.0.0.1, for development and tests. The first line printed is the base address.
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/cli/CommandLine.h"
#include "engine/json/Json.h"
#include "game/launch/DeploymentSettings.h"
#include "host/HostCipher.h"
#include "host/HostProfile.h"
#include "tools/devserver/DevServer.h"

namespace {

constexpr const char* kDescription =
    "Serves, on 127.0.0.1 only, the version check (GET /tv3update and /qvx/tv3update) and the\n"
    "files of a published folder. Prints its base address (http://127.0.0.1:PORT) as the first\n"
    "line, then runs until interrupted.";

constexpr const char* kNotes =
    "Static files carry ETag and Last-Modified and answer Range requests (\"bytes=N-\", with\n"
    "If-Range): 206 with the rest, the whole file when the validator differs, 416 past the end.\n"
    "\n"
    "Control (from 127.0.0.1): GET /__faults shows the rules and the attempts per path,\n"
    "POST /__faults replaces the rules (JSON body) and resets the counts, DELETE clears them.";

// Reads in binary mode, so the bytes reach the JSON parser unchanged. A file that cannot be opened
// throws; main catches this during parsing and reports it as a usage error that names the path.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The host profile's cipher, so the host that deciphers for the client reads the answer back.
std::function<std::string(const std::string&)> make_encipher(const std::string& host_profile_path) {
    // The profile is loaded here, at start-up, so a bad one stops the program before the server
    // listens. The cipher sits in a shared_ptr because std::function needs a copyable target:
    // copies of the returned function share one cipher, which lives as long as the last of them.
    auto cipher = std::make_shared<host::HostCipher>(host::HostProfile::load(host_profile_path));
    return [cipher](const std::string& plain) { return cipher->encipher(plain); };
}

// Turns a whole option value into an int or throws invalid_argument naming the option. std::stoi
// stops at the first character it cannot use, so the count it stores in used has to equal the
// length: "80x" gives 80 with used 2 against a size of 3 and is refused.
int to_int(const std::string& option, const std::string& text) {
    std::size_t used = 0;
    int value = 0;
    try {
        value = std::stoi(text, &used);
    } catch (const std::exception&) {
        // Text without digits and numbers too large for an int both throw in std::stoi. Resetting
        // used sends them to the same error message below.
        used = 0;
    }
    if (text.empty() || used != text.size())
        throw std::invalid_argument(option + " needs a number, not \"" + text + "\"");
    return value;
}

}  // namespace

int main(int argc, char** argv) {
    devserver::Options options;
    std::string host_profile;
    engine::cli::CommandLine line("dev-server", "[options]", kDescription, kNotes);
    // Builds the setter for a numeric option. The lambda it returns keeps the option name as a
    // pointer, which is fine for the string literals passed here, and the target by reference, so
    // options must outlive the parse.
    auto number = [](const char* option, int& target) {
        return [option, &target](const std::string& text) { target = to_int(option, text); };
    };
    line.option("--port", "N", "port to listen on (default 0: a free port)", number("--port", options.port))
        .option(
            "--settings", "FILE", "deployment settings; their request salt checks the signature",
            [&options](const std::string& file) { options.request_salt = DeploymentSettings::load(file).request_salt; })
        .flag("--no-sign-check", "answer unsigned or wrongly signed version checks too",
              [&options] { options.check_sign = false; })
        .option("--resource-url", "URL",
                "the \"url\" the version check announces (default: this server's\n"
                "static prefix)",
                options.resource_url)
        .option("--static", "DIR", "serve the files below DIR under the static prefix", options.static_dir)
        .option("--static-prefix", "P", "path prefix of the static files (default /res/)", options.static_prefix)
        .option("--status", "TEXT", "the \"status\" of the answer (default 1)", options.status)
        .option("--ecp", "0|1", "1: the answer's \"data\" is enciphered with the host profile's cipher",
                number("--ecp", options.ecp))
        .option("--host-profile", "FILE", "the host profile whose cipher ecp 1 uses", host_profile)
        .option("--faults", "FILE",
                "fault rules (JSON: {\"faults\": [{\"path\", \"attempts\", \"status\",\n"
                "\"delay_ms\", \"drop\", \"truncate\", \"alter\", \"stall_after\",\n"
                "\"stall_ms\", \"ignore_range\"}]})",
                [&options](const std::string& file) {
                    // Rules from --faults and --fault are appended to one list in command-line
                    // order, so both switches can be mixed and repeated. The file name is passed
                    // to the parser along with the text.
                    auto rules = devserver::parse_fault_rules(engine::json::parse_unordered(read_file(file), file));
                    options.faults.insert(options.faults.end(), rules.begin(), rules.end());
                })
        .option("--fault", "SPEC",
                "one fault rule: PATH[@ATTEMPTS]=ACTION[,ACTION...], ATTEMPTS \"2\",\n"
                "\"1-3\" or \"2+\", ACTION status:N, delay:MS (wait before answering),\n"
                "drop, truncate:N, alter, stall:BYTES:MS (hold the body after BYTES for\n"
                "MS milliseconds), ignore-range (answer a Range with the whole file)",
                [&options](const std::string& spec) { options.faults.push_back(devserver::parse_fault_switch(spec)); })
        .flag("--log", "one line per request on standard error", options.log_requests);
    try {
        // A true result means that help was asked for: it goes to standard output with exit code
        // 0, and no server is started.
        if (line.parse(std::vector<std::string>(argv + 1, argv + argc))) {
            std::fputs(line.help().c_str(), stdout);
            return 0;
        }
        // These checks wait until parsing has ended because they concern final values and pairs of
        // options: --ecp 1 may come before or after --host-profile. Port 0 is allowed and asks for
        // a free port, while 65536 is refused.
        if (options.port < 0 || options.port > 65535) throw std::invalid_argument("--port must be 0 to 65535");
        if (options.ecp == 1 && host_profile.empty()) throw std::invalid_argument("--ecp 1 needs --host-profile");
    } catch (const std::exception& error) {
        // A settings or fault file that cannot be read is a usage error too.
        return line.usage_error(error.what());
    }

    try {
        // This must come before options is moved into the server below; a function set afterwards
        // would not reach it.
        if (!host_profile.empty()) options.encipher = make_encipher(host_profile);
        // Threads started from here on inherit the blocked signals; the main thread waits for them.
        sigset_t signals;
        sigemptyset(&signals);
        sigaddset(&signals, SIGINT);
        sigaddset(&signals, SIGTERM);
        sigaddset(&signals, SIGHUP);
        // sigwait requires its signals to be blocked. Blocking them before start() also means that
        // a signal arriving early stays pending until sigwait takes it, instead of ending the
        // process by its default action.
        pthread_sigmask(SIG_BLOCK, &signals, nullptr);

        devserver::DevServer server(std::move(options));
        server.start();
        // The address is printed after start(), since with port 0 the port is not known earlier.
        std::printf("%s\n", server.base_url().c_str());
        // Standard output is block-buffered when it goes to a pipe. Without the flush, a test that
        // reads the first line to learn the address would wait for as long as the server runs.
        std::fflush(stdout);
        // This goes to standard error so that standard output holds nothing but the address.
        std::fprintf(stderr, "dev-server: version check at %s/tv3update, resources announced at %s\n",
                     server.base_url().c_str(), server.resource_url().c_str());
        int received = 0;
        sigwait(&signals, &received);
        // Kept-alive connections would hold a graceful stop for their idle time-out; there is
        // nothing to save, so leave at once.
        std::fflush(nullptr);
        // _Exit runs no destructors or exit handlers, so the server object is not torn down. It
        // need not flush stdio buffers either, which is why fflush(nullptr) comes first.
        std::_Exit(0);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "dev-server: %s\n", error.what());
        return 1;
    }
}
