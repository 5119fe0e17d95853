#pragma once
// The WebDAV remote "publish upload" writes to in tests, on 127.0.0.1, with a configuration
// file naming it "dav" for rclone and a log of every request. nginx takes the uploads, the
// removals and the downloads: it writes an upload to a temporary file and renames it into
// place, so a reader sees a file whole or not at all, as on a production remote. The folder
// listings nginx does not give come from rclone serving the same folder read-only.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace testing_support {

class WebdavRemote {
public:
    // False, with error() saying why, when nginx or rclone is missing or does not come up.
    bool start(const std::filesystem::path& work);
    void stop();
    ~WebdavRemote() { stop(); }

    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    std::filesystem::path served() const { return m_work / "served"; }
    std::filesystem::path config() const { return m_work / "rclone.conf"; }
    // The paths of the answered requests with this method ("PUT", "DELETE"), in the order
    // answered.
    std::vector<std::string> requests(const std::string& method) const;

private:
    // Starts `argv` (its port filled in by `with_port`) on free ports until one accepts.
    bool start_listening(ChildProcess& process, const std::string& name, int& port,
                         const std::function<std::vector<std::string>(int)>& with_port);
    std::filesystem::path m_work;
    ChildProcess m_nginx;
    ChildProcess m_lister;
    int m_port = 0;
    int m_lister_port = 0;
    std::string m_error;
};

}  // namespace testing_support
