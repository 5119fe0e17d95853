/*
 * Gives host tests one fixed JSON profile and a way to run the same test body against the desktop
 * and the Java host. A test parses the text into a HostProfile and passes it with a HostKind to
 * make_host, which returns null plus a reason when the Java host cannot start. Messages for a
 * Listener in the scene pile up in its got list in arrival order, ready to be compared.
 */
#pragma once
// Shared by the host tests: a profile that scripts every answer, both hosts by kind, and a
// listener that keeps the messages it gets.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/core/Engine.h"
#include "engine/scene/Component.h"
#include "host/HostFactory.h"

namespace host_tests {

inline constexpr const char* kCipherKey = "3f1c9a7e5b2d4c6e8a0b1d3f5e7c9a2b4d6f8e0a1c3e5b7d9f2a4c6e8b0d1f3a";
inline constexpr const char* kNgisterSecret = "contract-signing-secret";

inline std::string contract_profile() {
    // The raw string is closed and reopened around the two constants, so a test can compare with
    // the same constants instead of with copies. Both are spliced between JSON quotes without
    // escaping, so their values must not contain a quote or a backslash.
    return std::string(R"({
  "_about": "every answer scripted",
  "privacy": {"answer": "onAgreeAndEnter", "when": {"after": "splash", "frames": 3}},
  "config": {"get_config": "",
             "on_get_config": {"text": {"forbid_pai": true}, "when": {"after": "splash", "seconds": 0.5}}},
  "client_info": {"channel_name": "xiaomi", "version_name": "1.2.3"},
  "device_id": "dev-42",
  "cipher_key": ")") +
           kCipherKey + R"(",
  "ngister_secret": ")" +
           kNgisterSecret + R"(",
  "reward_video": [{"name": "onVideoOpensuccess", "text": "open"}, {"name": "onVideoFinish", "text": "done"},
                   {"name": "onVideoClose", "text": "closed"}],
  "wechat_code": "wx-code-1",
  "ysdk_login": "ok",
  "sm_id": "sm-9",
  "td_id": "td-7",
  "hs_token": null,
  "screen": {"width": 720, "height": 1280, "safe_area": true},
  "network": 2,
  "country": {"current": "US", "real": "CN"},
  "version": {"name": "2.0.1", "code": 21},
  "channel_name": "honor",
  "activity_numbers": {"2024-05-01": 3},
  "failures": {"showShortcutInfo": "shortcut service down"}
})";
}

enum class HostKind { Desktop, Java };

inline std::string kind_name(const ::testing::TestParamInfo<HostKind>& info) {
    return info.param == HostKind::Desktop ? "desktop" : "java";
}

// The Java variant needs a JVM; when none can start the reason is returned in `skip`.
inline std::shared_ptr<engine::JavaBridge> make_host(HostKind kind, const host::HostProfile& profile,
                                                     std::string& skip) {
    if (kind == HostKind::Desktop) return host::make_desktop_host(profile);
    try {
        return host::make_java_host(profile);
    } catch (const engine::JavaError& error) {
        // Only a JavaError counts as a missing JVM; another exception leaves this function and
        // fails the test. On success skip keeps whatever the caller had in it.
        skip = std::string("no Java host: ") + error.what();
        return nullptr;
    }
}

// The host's listener object "KWTorvaManager" in a test scene.
struct Listener : engine::Component {
    struct Got {
        std::string name;
        std::string text;
        // The thread that ran the handler, so a test can check where a message was delivered.
        std::thread::id thread;
    };
    std::vector<Got> got;

    Listener() {
        // The handler copies the pointer, not the text. That is enough because each name is a
        // string literal and outlives the loop.
        for (const char* name : {"onAgreeAlready", "onAgreeAndEnter", "onRefuseAndExist", "onGetConfig",
                                 "onVideoOpensuccess", "onVideoFinish", "onVideoClose", "onVideoError", "onGetAdInfo",
                                 "onGetWechatCode", "getSMId", "onYSDKLoginSuccess", "onGetHSToken"})
            expose_message(name, [this, name](const std::string& text) {
                got.push_back({name, text, std::this_thread::get_id()});
            });
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& g : got) out.push_back(g.name);
        return out;
    }
};

}  // namespace host_tests
