// The development server's life: a stop that comes at once after the start still ends it
// (a test that finds its runner gone at start-up stops the server that soon).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

#include "tools/devserver/DevServer.h"

namespace {

TEST(DevServer, AStopRightAfterTheStartEndsIt) {
    std::promise<void> ended;
    auto done = ended.get_future();
    // Detached: a stop that never returns must fail this test, not hang the suite.
    std::thread([ended = std::move(ended)]() mutable {
        for (int i = 0; i < 50; ++i) {
            devserver::DevServer server(devserver::Options{});
            server.start();
            server.stop();
        }
        ended.set_value();
    }).detach();
    if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
        ADD_FAILURE() << "a stop right after the start did not return";
        std::_Exit(1);
    }
}

}  // namespace
