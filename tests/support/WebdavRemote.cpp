/*
 * Runs two child servers on loopback over one work folder. rclone comes up first, because its port
 * is written into the nginx configuration that forwards PROPFIND to it; nginx follows, and its own
 * port goes into the client configuration. Both pass through start_listening, which picks a port,
 * lets a callback write whatever depends on it and build the arguments, then polls until the port
 * accepts. requests() reads back the access log nginx keeps in the same folder, so it finds
 * nothing before start() has run.
 */
#include "support/WebdavRemote.h"

#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

#include "support/Loopback.h"
#include "support/Nginx.h"

namespace testing_support {

namespace {

// Steady time, so a change of the wall clock can neither cut a deadline short nor stretch it.
double now_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Looks at two fixed paths and not at PATH; an empty result makes start() fail with a message.
std::string rclone_program() {
    for (const char* candidate : {"/usr/bin/rclone", "/usr/local/bin/rclone"})
        if (::access(candidate, X_OK) == 0) return candidate;
    return {};
}

// Asks with SIGTERM first and kills only if the process outlasts the wait. A process that is not
// running is left alone, so stop() may be called twice or after a failed start.
void end(ChildProcess& process) {
    if (!process.running()) return;
    process.kill(SIGTERM);
    if (!process.wait(30)) {
        process.kill(SIGKILL);
        process.wait(10);
    }
}

}  // namespace

// `with_port` runs once per attempt, so files it writes always carry the port being tried.
bool WebdavRemote::start_listening(ChildProcess& process, const std::string& name, int& port,
                                   const std::function<std::vector<std::string>(int)>& with_port) {
    // The port is free when picked but could be taken before the server binds it: try a few.
    for (int attempt = 0; attempt < 5; ++attempt) {
        port = free_loopback_port();
        process.start(with_port(port), m_work / (name + ".out"), m_work / (name + ".log"));
        // Bounded for a hang only: a loaded machine may take a while to start it.
        const double deadline = now_seconds() + 60;
        while (now_seconds() < deadline) {
            if (loopback_accepts(port)) return true;
            // This short wait also paces the loop between connection attempts.
            if (process.wait(0.01)) break;  // it ended: the port was taken
        }
        // After a timeout the process may still be alive; it has to end before the next attempt
        // starts another in the same object.
        end(process);
    }
    m_error = name + " did not accept connections on 127.0.0.1";
    return false;
}

bool WebdavRemote::start(const std::filesystem::path& work) {
    const std::string nginx = Nginx::program();
    const std::string rclone = rclone_program();
    if (nginx.empty() || rclone.empty()) {
        m_error =
            nginx.empty() ? "nginx is not installed (the nginx-light package provides it)" : "rclone is not installed";
        return false;
    }
    // served() and config() derive from m_work, so it is set first. It is absolute because nginx
    // resolves relative paths against its own prefix.
    m_work = std::filesystem::absolute(work);
    std::filesystem::create_directories(served());
    // nginx creates the last folder of each temporary path below, but not this parent.
    std::filesystem::create_directories(m_work / "tmp");
    // Listings only, read afresh each time (nothing cached: nginx changes the folder).
    if (!start_listening(m_lister, "rclone", m_lister_port, [&](int port) {
            return std::vector<std::string>{rclone,        "serve",
                                            "webdav",      served().string(),
                                            "--addr",      "127.0.0.1:" + std::to_string(port),
                                            "--config",    "/dev/null",
                                            "--read-only", "--dir-cache-time",
                                            "0s"};
        }))
        return false;
    const std::string prefix = m_work.string();
    return start_listening(m_nginx, "nginx", m_port, [&](int port) {
        // This unnamed stream closes at the end of the statement; `conf` closes when the callback
        // returns. Both files are therefore complete before the process starts.
        std::ofstream(config(), std::ios::trunc)
            << "[dav]\ntype = webdav\nurl = http://127.0.0.1:" << port << "/\nvendor = other\n";
        std::ofstream conf(m_work / "nginx.conf", std::ios::trunc);
        // Workers of a root master run as root: the served folder is a private temporary folder.
        if (::geteuid() == 0) conf << "user root root;\n";
        // With "daemon off" nginx stays the direct child, so the signals and waits in end() reach
        // it.
        conf << "worker_processes 1;\n"
             << "daemon off;\n"
             << "pid " << prefix << "/nginx.pid;\n"
             << "error_log " << prefix << "/error.log warn;\n"
             << "events { worker_connections 512; }\n"
             << "http {\n"
             << "  log_format remote '$request_method $uri $status';\n"
             << "  access_log " << prefix
             << "/access.log remote;\n"
             // Uploads land here first; on the served folder's file system, the rename is atomic.
             << "  client_body_temp_path " << prefix << "/tmp/body;\n"
             << "  proxy_temp_path " << prefix << "/tmp/proxy;\n"
             << "  fastcgi_temp_path " << prefix << "/tmp/fastcgi;\n"
             << "  uwsgi_temp_path " << prefix << "/tmp/uwsgi;\n"
             << "  scgi_temp_path " << prefix << "/tmp/scgi;\n"
             << "  client_max_body_size 0;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port << ";\n"
             << "    root " << served().string() << ";\n"
             << "    location / {\n"
             << "      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
             << "      create_full_put_path on;\n"
             << "      dav_access user:rw;\n"
             << "      if ($request_method = PROPFIND) { proxy_pass http://127.0.0.1:" << m_lister_port << "; }\n"
             << "    }\n"
             << "  }\n"
             << "}\n";
        // Empties a log left by an earlier run in this folder, which requests() would otherwise
        // count.
        std::ofstream(m_work / "access.log", std::ios::trunc).close();
        return std::vector<std::string>{
            nginx, "-p", prefix + "/", "-c", (m_work / "nginx.conf").string(), "-e", (m_work / "error.log").string()};
    });
}

void WebdavRemote::stop() {
    // nginx ends first, so it never forwards a listing to an rclone that is already gone.
    end(m_nginx);
    end(m_lister);
}

std::vector<std::string> WebdavRemote::requests(const std::string& method) const {
    // "PUT /pub/a.bin 201"
    std::ifstream log(m_work / "access.log");
    std::vector<std::string> found;
    for (std::string line; std::getline(log, line);) {
        std::istringstream fields(line);
        std::string logged_method, path;
        // For "PUT /pub/a.bin 201" this keeps "/pub/a.bin" when asked for "PUT". The status is not
        // read, so refused requests are listed too.
        if (fields >> logged_method >> path && logged_method == method) found.push_back(path);
    }
    return found;
}

}  // namespace testing_support
