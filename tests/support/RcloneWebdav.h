#pragma once
// rclone serving a folder over WebDAV on a free 127.0.0.1 port, the remote "publish upload"
// writes to in tests, with a configuration file naming it "dav" and a log of every request.
#include <filesystem>
#include <string>
#include <vector>

#include "support/ChildProcess.h"

namespace testing_support {

class RcloneWebdav {
public:
    // False, with error() saying why, when rclone is missing or does not come up.
    bool start(const std::filesystem::path& work);
    void stop();
    ~RcloneWebdav() { stop(); }

    const std::string& error() const { return m_error; }
    int port() const { return m_port; }
    std::filesystem::path served() const { return m_work / "served"; }
    std::filesystem::path config() const { return m_work / "rclone.conf"; }
    // The paths of the requests with this method ("PUT", "DELETE"), in the order served.
    std::vector<std::string> requests(const std::string& method) const;

private:
    std::filesystem::path m_work;
    ChildProcess m_process;
    int m_port = 0;
    std::string m_error;
};

}  // namespace testing_support
