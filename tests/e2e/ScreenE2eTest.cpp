// The loading screen as a person sees it: the runner in a terminal (tmux), keys pressed on it.
#include "E2e.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

namespace e2e {
namespace {

std::string find_program(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::istringstream folders(path ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':'))
        if (!folder.empty() && access((folder + "/" + name).c_str(), X_OK) == 0) return folder + "/" + name;
    return "";
}

// One tmux server of our own (its own socket), one session, killed at the end.
class Tmux {
public:
    Tmux(std::string program, const fs::path& folder)
        : m_program(std::move(program)), m_socket("e2e-" + std::to_string(getpid())), m_folder(folder) {}
    ~Tmux() { tmux({"kill-server"}); }

    bool start(const std::string& command) {
        return tmux({"-f", "/dev/null", "new-session", "-d", "-s", "e2e", "-x", "110", "-y", "48", command}) == 0;
    }
    std::string capture() {
        const fs::path out = m_folder / "pane.txt";
        tmux({"capture-pane", "-p", "-t", "e2e"}, out);
        return read_text(out);
    }
    void keys(const std::string& keys) { tmux({"send-keys", "-t", "e2e", "-l", keys}); }

    // Waits (bounded) until the pane shows every text; the last capture when it does not.
    bool wait_for(const std::vector<std::string>& texts, const std::vector<std::string>& absent, double seconds,
                  std::string& pane) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            pane = capture();
            bool all = true;
            for (const auto& text : texts) all = all && pane.find(text) != std::string::npos;
            for (const auto& text : absent) all = all && pane.find(text) == std::string::npos;
            if (all) return true;
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

private:
    int tmux(std::vector<std::string> args, const fs::path& out = {}) {
        args.insert(args.begin(), {m_program, "-u", "-L", m_socket});
        Process process;
        process.start(args, out.empty() ? m_folder / "tmux.out" : out, m_folder / "tmux.err",
                      {"TERM=xterm-256color", "LC_ALL=C.UTF-8"});
        return process.wait(20).value_or(-1);
    }

    std::string m_program;
    std::string m_socket;
    fs::path m_folder;
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

TEST_F(E2eTest, TheTerminalScreenShowsTheLoadingStateAndItsKeysWork) {
    const std::string program = find_program("tmux");
    if (program.empty()) GTEST_SKIP() << "tmux is not installed";
    start_game_server("", (examples() / "server").string());
    write_settings();
    // The game module's download takes a while, so the bar is on screen long enough to see.
    devserver::FaultRule slow;
    slow.path = "/res/appres/hybrid/game.dll.bytes";
    slow.first_attempt = slow.last_attempt = 1;
    slow.delay_ms = 2500;
    m_game_server->faults().add(slow);

    const fs::path status = m_dir.path() / "status";
    const fs::path stty = m_dir.path() / "stty.txt";
    std::string command;
    for (const auto& arg : std::vector<std::string>{runner(), "--settings", settings_file().string(), "--data-dir",
                                                    data().string(), "--events", events_file().string(),
                                                    "--host-profile", profile("agree-and-enter.json").string(),
                                                    "--show-login", "--timeout", "60", "--exit-after-entry", "60"})
        command += quoted(arg) + " ";
    command += "2>" + quoted(err_file().string()) + "; echo $? >" + quoted(status.string()) + "; stty -a >" +
               quoted(stty.string()) + "; sleep 60";

    Tmux tmux(program, m_dir.path());
    ASSERT_TRUE(tmux.start(command)) << read_text(m_dir.path() / "tmux.err");
    std::string pane;
    ASSERT_TRUE(tmux.wait_for({"Background   [x] Type1   [ ] Type2", "Progress     [", "%", "正在加载中",
                               "[w] WeChat login", "[t] [ ] I have read and agree"},
                              {}, 60, pane))
        << pane;

    tmux.keys("w");
    ASSERT_TRUE(tmux.wait_for({"[y] OK", "[n] No", "Last key     WeChat login"}, {}, 60, pane)) << pane;
    tmux.keys("y");
    ASSERT_TRUE(tmux.wait_for({"[t] [x] I have read and agree", "Last key     agreement OK"}, {"[y] OK"}, 60, pane))
        << pane;
    ASSERT_TRUE(tmux.wait_for({"handed over to the game", "Progress     (hidden)"}, {}, 60, pane)) << pane;

    tmux.keys("q");
    std::string exit_status;
    for (int i = 0; i < 1200 && exit_status.empty(); ++i) {
        exit_status = read_text(status);
        if (exit_status.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(exit_status, "0\n") << read_text(err_file());
    // The terminal is back as it was: the normal screen, line editing and echo.
    ASSERT_TRUE(tmux.wait_for({}, {"[q] quit", "game-runner   frame"}, 60, pane)) << pane;
    EXPECT_NE(read_text(err_file()).find("game-runner: stopped after the hand-over"), std::string::npos);
    std::string modes;
    for (int i = 0; i < 1200 && modes.empty(); ++i) {
        modes = read_text(stty);
        if (modes.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_NE(modes.find(" icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-icanon"), std::string::npos) << modes;
    EXPECT_EQ(modes.find("-echo "), std::string::npos) << modes;

    const Events events{read_events(events_file())};
    EXPECT_EQ(events.count_report("u_agreePage_page_show"), 1u);
    EXPECT_EQ(events.count_report("u_click_doAgree"), 1u);
    EXPECT_EQ(events.count_report("start_registration"), 1u);
    EXPECT_EQ(events.count_report("start_registration (core)"), 1u);
    ASSERT_EQ(events.of_kind("login_callback").size(), 1u);
    EXPECT_EQ(events.of_kind("login_callback")[0].value("name", ""), "wx");
    EXPECT_TRUE(events.logged("sample game version 2 running"));
}

}  // namespace
}  // namespace e2e
