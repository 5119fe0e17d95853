/*
 * Runs a private nginx on a loopback port and reads back what it served. start makes a temporary
 * folder, picks a port and has start_on write the configuration, spawn the server and wait until
 * it accepts connections; requests and connections then parse its access log. The folder holds the
 * configuration, logs and scratch files, is kept across restarts and goes with the object. m_pid
 * above zero means there is a process that stop has to end and reap.
 */
#include "support/Nginx.h"

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <spawn.h>

#include "support/Loopback.h"
#include "support/TextFiles.h"

extern char** environ;

namespace testing_support {

Nginx::~Nginx() {
    // nginx must be gone before its folder is removed, as it still writes there. The error_code
    // overload keeps a failed removal from throwing out of the destructor.
    stop();
    if (!m_prefix.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_prefix, ignored);
    }
}

std::string Nginx::program() {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream parts(path);
        std::string folder;
        while (std::getline(parts, folder, ':'))
            if (!folder.empty()) folders.push_back(folder);
    }
    // These folders are often absent from an ordinary user's PATH. They come last, so an nginx
    // found through PATH wins.
    for (const char* folder : {"/usr/sbin", "/usr/local/sbin", "/sbin"}) folders.push_back(folder);
    for (const auto& folder : folders) {
        std::string candidate = folder + "/nginx";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

std::string Nginx::base_url() const {
    return (m_options.key_file.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(m_port);
}

std::string Nginx::url(const std::string& path) const {
    // "a.txt" and "/a.txt" give the same address, and an empty path gives the root "/".
    return base_url() + (path.empty() || path.front() != '/' ? "/" : "") + path;
}

bool Nginx::start(const std::filesystem::path& folder, NginxOptions options) {
    // A running server is ended first, since start_on overwrites m_pid and the old process could
    // no longer be reached.
    stop();
    m_options = std::move(options);
    if (program().empty()) {
        m_error = "nginx is not installed (the nginx-light package provides it)";
        return false;
    }
    if (m_prefix.empty()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "torva-nginx-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so pattern holds the real folder name
        // afterwards.
        if (!::mkdtemp(pattern.data())) {
            m_error = "cannot make a folder for nginx";
            return false;
        }
        m_prefix = pattern;
    }
    // The port is free when picked but could be taken before nginx binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        int port = free_loopback_port();
        // The folder is made absolute because nginx takes a relative root from its prefix, not
        // from this process's working folder.
        if (port > 0 && start_on(port, std::filesystem::absolute(folder))) return true;
    }
    return false;
}

bool Nginx::start_on(int port, const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    fs::create_directories(m_prefix / "tmp");
    // Removed so that the text put into m_error after a failed start comes from this attempt
    // alone.
    fs::remove(m_prefix / "error.log");
    const std::string prefix = m_prefix.string();
    std::ostringstream conf;
    // Workers of a root master run as root: the served folders are private temporary folders.
    if (::geteuid() == 0) conf << "user root root;\n";
    // With the daemon off, the spawned pid is the nginx master itself, so waitpid and the signals
    // in stop reach it. The order of the fields in log_format is what requests() parses; change
    // both together.
    conf << "worker_processes 1;\n"
         << "daemon off;\n"
         << "pid " << prefix << "/nginx.pid;\n"
         << "error_log " << prefix << "/error.log warn;\n"
         << "events { worker_connections 512; }\n"
         << "http {\n"
         << "  types { text/plain txt; application/octet-stream bin bytes; }\n"
         << "  default_type application/octet-stream;\n"
         << "  log_format torva '$connection $connection_requests \"$request\" $status $body_bytes_sent "
            "$http_range';\n"
         << "  access_log " << prefix << "/access.log torva;\n"
         << "  client_body_temp_path " << prefix << "/tmp/body;\n"
         << "  proxy_temp_path " << prefix << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << prefix << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << prefix << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << prefix << "/tmp/scgi;\n"
         << "  sendfile on;\n"
         << "  keepalive_timeout " << m_options.keepalive_timeout << ";\n"
         << "  keepalive_requests 1000000;\n";
    // Kept-alive connections to the upstream, as many as the streams that may wait on it.
    if (!m_options.proxy_to.empty())
        conf << "  upstream torva_upstream { server " << m_options.proxy_to << "; keepalive 64; }\n";
    conf << "  server {\n";
    // A key file alone switches TLS on, the same test base_url uses to choose the scheme.
    const bool tls = !m_options.key_file.empty();
    conf << "    listen 127.0.0.1:" << port << (tls ? " ssl" : "") << (m_options.http2 ? " http2" : "") << ";\n";
    if (tls)
        conf << "    ssl_certificate " << m_options.certificate_file << ";\n"
             << "    ssl_certificate_key " << m_options.key_file << ";\n";
    if (m_options.http2) conf << "    http2_max_concurrent_streams 128;\n";
    // With max_ranges 0 nginx ignores Range headers and sends the whole file.
    if (!m_options.ranges) conf << "    max_ranges 0;\n";
    if (!m_options.limit_rate_after.empty()) conf << "    limit_rate_after " << m_options.limit_rate_after << ";\n";
    if (!m_options.limit_rate.empty()) conf << "    limit_rate " << m_options.limit_rate << ";\n";
    conf << "    root " << folder.string() << ";\n";
    if (m_options.proxy_to.empty()) {
        conf << "    location / { }\n";
    } else {
        // HTTP/1.1 and an empty Connection header are both needed for nginx to keep upstream
        // connections open. With buffering off, each part of an answer is passed on as it arrives.
        conf << "    location / { proxy_pass http://torva_upstream; proxy_http_version 1.1;"
             << " proxy_set_header Connection \"\"; proxy_buffering off; }\n";
    }
    conf << "  }\n"
         << "}\n";
    {
        // The inner block closes the stream, so the configuration is fully written before nginx
        // reads it.
        std::ofstream out(m_prefix / "nginx.conf", std::ios::trunc);
        out << conf.str();
    }
    // Emptied at each start, so requests() covers the current run only.
    std::ofstream(m_prefix / "access.log", std::ios::trunc).close();

    std::string nginx = program();
    std::string conf_path = (m_prefix / "nginx.conf").string();
    std::string error_path = (m_prefix / "error.log").string();
    // -e names the error log from the very start, so even a fault in the configuration lands where
    // read_text looks for it below.
    std::vector<std::string> args{nginx, "-p", prefix + "/", "-c", conf_path, "-e", error_path};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, nginx.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        m_error = "cannot start " + nginx;
        return false;
    }
    m_pid = pid;
    m_port = port;
    for (int i = 0; i < 6000; ++i) {  // up to 60 s: only a hang takes that long
        int status = 0;
        // An exit is looked for on each round, so a refused configuration is reported at once
        // instead of after the full wait.
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = -1;
            m_error = "nginx exited at start: " + read_text(m_prefix / "error.log");
            return false;
        }
        if (loopback_accepts(port)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    m_error = "nginx did not accept connections on 127.0.0.1:" + std::to_string(port);
    stop();
    return false;
}

void Nginx::stop() {
    if (m_pid <= 0) return;
    ::kill(m_pid, SIGTERM);
    for (int i = 0; i < 500; ++i) {  // up to 5 s, then kill it
        int status = 0;
        // A successful waitpid also reaps the process; only then is m_pid cleared.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(m_pid, SIGKILL);
    ::waitpid(m_pid, nullptr, 0);
    m_pid = -1;
}

std::vector<NginxRequest> Nginx::requests() const {
    std::vector<NginxRequest> entries;
    std::ifstream in(access_log_path());
    std::string line;
    while (std::getline(in, line)) {
        NginxRequest entry;
        std::istringstream parts(line);
        long serial_requests = 0;
        parts >> entry.connection >> serial_requests;
        auto open = line.find('"');
        auto close = line.rfind('"');
        // A line without two separate quotes, such as one only partly written, is skipped.
        if (open == std::string::npos || close == open) continue;
        entry.request = line.substr(open + 1, close - open - 1);
        std::istringstream tail(line.substr(close + 1));
        tail >> entry.status >> entry.bytes >> entry.range;
        if (entry.range == "-") entry.range.clear();
        entries.push_back(entry);
    }
    return entries;
}

int Nginx::connections() const {
    std::set<long> seen;
    // The set keeps each connection number once: requests on 7, 7 and 9 count as two connections.
    // A connection that carried no logged request is not counted.
    for (const auto& entry : requests()) seen.insert(entry.connection);
    return static_cast<int>(seen.size());
}

}  // namespace testing_support
