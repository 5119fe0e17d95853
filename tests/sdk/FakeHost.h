/*
 * Stands in for the host behind the Java bridge, so bridge code runs without a JVM. A static call
 * is logged first, then runs its hook, then meets the failure table, the requested result kind and
 * the results table, in that order. Tests fill the public tables before the call and read the log
 * afterwards. The tables are keyed by method name alone, so an entry applies whatever class the
 * call names.
 */
#pragma once
// A scripted host for bridge tests: records every call, answers from a table of results by
// method name, and can run a hook inside a call (to look at state the call must already see).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "engine/java/JavaBridge.h"

namespace testing_support {

struct HostCall {
    std::string class_name;
    std::string method;
    std::vector<engine::JavaValue> args;
    engine::JavaResultKind kind = engine::JavaResultKind::None;
};

class FakeHost : public engine::JavaBridge {
public:
    static constexpr const char* kHelperClass = "com.android.TorvaInteractHelper";

    class Helper : public engine::JavaObject {
    public:
        std::string class_name() const override { return kHelperClass; }
        std::string to_string() const override { return "com.android.TorvaInteractHelper@fake"; }
    };

    std::shared_ptr<engine::JavaObject> create_object(std::string_view class_name,
                                                      std::span<const engine::JavaValue> args) override {
        if (class_name != kHelperClass) throw engine::JavaError("class not found: " + std::string(class_name));
        if (!args.empty()) throw engine::JavaError("no constructor with arguments");
        ++objects_created;
        return std::make_shared<Helper>();
    }

    engine::JavaValue call_static(std::string_view class_name, std::string_view method,
                                  std::span<const engine::JavaValue> args, engine::JavaResultKind kind) override {
        calls.push_back({std::string(class_name), std::string(method), {args.begin(), args.end()}, kind});
        // The call is already in `calls` when its hook runs, and the hook runs even if the method
        // then fails. A hook must not erase its own entry, which would destroy the function while
        // it executes.
        if (auto hook = hooks.find(std::string(method)); hook != hooks.end()) hook->second();
        if (failing.count(std::string(method))) throw engine::JavaError("no such method: " + std::string(method));
        // Comes after the failure check, so calls without a result can fail too; a scripted result
        // is ignored here.
        if (kind == engine::JavaResultKind::None) return std::monostate{};
        // The stored value is returned without comparing its type to `kind`, so the test must
        // script the matching one.
        if (auto it = results.find(std::string(method)); it != results.end()) return it->second;
        switch (kind) {
            case engine::JavaResultKind::Text:
                return std::string();
            case engine::JavaResultKind::Int:
                return std::int32_t{0};
            case engine::JavaResultKind::Bool:
                return false;
            default:
                return std::monostate{};
        }
    }

    // Calls of one method, in order.
    std::vector<HostCall> calls_of(const std::string& method) const {
        std::vector<HostCall> out;
        for (const auto& call : calls)
            if (call.method == method) out.push_back(call);
        return out;
    }

    int objects_created = 0;
    std::vector<HostCall> calls;
    std::map<std::string, engine::JavaValue> results;
    std::map<std::string, std::function<void()>> hooks;
    // Only the presence of the key counts: an entry set to false still makes the method fail.
    std::map<std::string, bool> failing;
};

}  // namespace testing_support
