/*
 * Answers the game's Java calls inside the process, using the profile and a table of method
 * signatures and handlers. A call is checked against the table and the scripted failures before
 * its handler runs; handlers return profile values, record effects or start messages back to the
 * listener. Messages take two routes: the privacy answer and the configuration are posted with a
 * delay when their trigger first fires, while ad and login answers go through a queue that one
 * worker thread empties. The queue, its busy flag and the stop flag share one mutex and one
 * condition variable.
 */
#include "host/desktop/DesktopHost.h"

#include <chrono>
#include <cstdio>

#include "engine/core/Errors.h"
#include "host/HostMessages.h"

namespace host {

using engine::JavaError;
using engine::JavaResultKind;
using engine::JavaValue;
using Args = std::span<const JavaValue>;

namespace {

constexpr auto Text = JavaResultKind::Text;
constexpr auto Int = JavaResultKind::Int;
constexpr auto Bool = JavaResultKind::Bool;
constexpr auto None = JavaResultKind::None;

// Gives the JNI type descriptor, used here to make error messages show signatures in the form Java
// tools use. None becomes "V", void.
const char* descriptor(JavaResultKind kind) {
    switch (kind) {
        case Text:
            return "Ljava/lang/String;";
        case Int:
            return "I";
        case Bool:
            return "Z";
        case None:
            break;
    }
    return "V";
}

// A null value carries no type of its own, so it gives nullopt and the callers have to deal with
// that case.
std::optional<JavaResultKind> kind_of(const JavaValue& value) {
    if (std::holds_alternative<std::string>(value)) return Text;
    if (std::holds_alternative<std::int32_t>(value)) return Int;
    if (std::holds_alternative<bool>(value)) return Bool;
    return std::nullopt;
}

// Does no checking of its own: run_static has already matched the number and kinds of the
// arguments with the table row, so the index and the type hold inside a handler.
const std::string& text(Args args, std::size_t i) { return std::get<std::string>(args[i]); }

JavaValue text_or_null(const std::optional<std::string>& value) {
    if (value) return *value;
    return std::monostate{};
}

class HelperObject : public engine::JavaObject {
public:
    explicit HelperObject(int number) : m_number(number) {}
    std::string class_name() const override { return kHelperClass; }
    // Imitates Java's default toString, class name, "@" and a hex hash. The hash comes from the
    // object number, so it repeats from run to run: number 1 ends in "@5eed0001".
    std::string to_string() const override {
        char hash[16];
        std::snprintf(hash, sizeof hash, "%x", 0x5eed0000u + static_cast<unsigned>(m_number));
        std::string out(kHelperClass);
        out.append("@").append(hash);
        return out;
    }

private:
    int m_number;
};

}  // namespace

// One table row: the exact parameter and result kinds a caller must ask for, and the handler to
// run once they match.
struct DesktopHost::Method {
    std::vector<JavaResultKind> params;
    JavaResultKind result;
    std::function<JavaValue(DesktopHost&, Args)> run;

    // For openWebViewDialog this gives
    // "(Ljava/lang/String;Ljava/lang/String;ILjava/lang/String;)V".
    std::string signature() const {
        std::string out = "(";
        for (auto kind : params) out += descriptor(kind);
        return out + ")" + descriptor(result);
    }
};

// Builds the signature the caller asked for from the actual values, to set beside the declared one
// in errors. A null argument shows as "?".
std::string DesktopHost::signature(Args args, JavaResultKind result) {
    std::string out = "(";
    for (const auto& arg : args) out += kind_of(arg) ? descriptor(*kind_of(arg)) : "?";
    return out + ")" + descriptor(result);
}

const std::map<std::string, DesktopHost::Method, std::less<>>& DesktopHost::methods() {
    // Records the call as an effect with its arguments as texts and returns nothing.
    auto effect_of = [](const char* kind) {
        return [kind](DesktopHost& host, Args args) -> JavaValue {
            std::vector<std::string> values;
            for (const auto& arg : args) values.push_back(engine::java_value_text(arg));
            host.effect(kind, std::move(values));
            return std::monostate{};
        };
    };
    using H = DesktopHost;
    // Built once, on first use, and shared by every host; handlers therefore get the host as a
    // parameter and capture none. std::less<> lets run_static look up a string_view without making
    // a string.
    static const std::map<std::string, Method, std::less<>> table{
        {"getScreenWidth", {{}, Int, [](H& h, Args) -> JavaValue { return h.profile().screen_width; }}},
        {"getScreenHeight", {{}, Int, [](H& h, Args) -> JavaValue { return h.profile().screen_height; }}},
        {"isNetworkAvailable", {{}, Int, [](H& h, Args) -> JavaValue { return h.profile().network; }}},
        {"hasSafeArea", {{}, Bool, [](H& h, Args) -> JavaValue { return h.profile().safe_area; }}},
        {"getCurrentCountry", {{}, Text, [](H& h, Args) -> JavaValue { return h.profile().current_country; }}},
        {"setServerIpCountry", {{Text}, None, effect_of("server_ip_country")}},
        {"getRealCountry", {{}, Text, [](H& h, Args) -> JavaValue { return h.profile().real_country; }}},
        {"torvaLog", {{Text, Text, Text}, None, effect_of("torva_log")}},
        {"onJump", {{Text}, None, effect_of("jump")}},
        {"getNgister",
         {{Text, Text, Text},
          Text,
          [](H& h, Args a) -> JavaValue {
              // Thrown as JavaError, so the call is recorded as failed and the caller sees what
              // looks like a Java exception.
              if (h.profile().ngister_secret.empty())
                  throw JavaError("java.lang.IllegalStateException: host profile has no ngister_secret");
              return ngister(h.profile(), text(a, 0), text(a, 1), text(a, 2));
          }}},
        {"getAesEncrypData",
         {{Text},
          Text,
          [](H& h, Args a) -> JavaValue {
              if (!h.m_cipher) throw JavaError("java.lang.IllegalStateException: host profile has no cipher_key");
              return h.m_cipher->encipher(text(a, 0));
          }}},
        {"getAesDncrypData",
         {{Text},
          Text,
          [](H& h, Args a) -> JavaValue {
              if (!h.m_cipher) throw JavaError("java.lang.IllegalStateException: host profile has no cipher_key");
              // Bad input surfaces as FormatError, which call_static does not catch for recording;
              // turning it into JavaError keeps the failed call in the record.
              try {
                  return h.m_cipher->decipher(text(a, 0));
              } catch (const engine::FormatError& error) {
                  throw JavaError(std::string("java.lang.IllegalArgumentException: ") + error.what());
              }
          }}},
        {"getConfig", {{}, Text, [](H& h, Args) -> JavaValue { return h.profile().get_config; }}},
        {"getClientInfo", {{}, Text, [](H& h, Args) -> JavaValue { return h.profile().client_info; }}},
        {"FinishCustomSplash",
         {{},
          None,
          [](H& h, Args) -> JavaValue {
              h.effect("splash_finished");
              // Only the first call starts the messages timed from the splash; later calls still
              // record the effect.
              h.trigger(When::After::Splash);
              return std::monostate{};
          }}},
        {"getChannelName", {{}, Text, [](H& h, Args) -> JavaValue { return h.profile().channel_name; }}},
        {"getVersionName", {{}, Text, [](H& h, Args) -> JavaValue { return h.profile().version_name; }}},
        {"getVersionCode", {{}, Int, [](H& h, Args) -> JavaValue { return h.profile().version_code; }}},
        {"reportData", {{Text}, None, effect_of("report")}},
        {"reportCoreData", {{Text}, None, effect_of("core_report")}},
        {"reportKeyBehavior", {{}, None, effect_of("key_behavior")}},
        {"showRewardVideoAd",
         {{Text},
          None,
          [](H& h, Args a) -> JavaValue {
              h.effect("reward_video", {text(a, 0)});
              // Sent in profile order by the worker thread, so the call returns without waiting
              // for them. An empty list sends nothing.
              h.answer(h.profile().reward_video);
              return std::monostate{};
          }}},
        {"wxLogin",
         {{},
          None,
          [](H& h, Args) -> JavaValue {
              h.effect("wx_login");
              // Without a scripted code the login stays unanswered, though the effect is recorded
              // all the same.
              if (h.profile().wechat_code) h.answer({{"onGetWechatCode", *h.profile().wechat_code}});
              return std::monostate{};
          }}},
        {"ysdkLogin",
         {{},
          None,
          [](H& h, Args) -> JavaValue {
              h.effect("ysdk_login");
              if (h.profile().ysdk_login) h.answer({{"onYSDKLoginSuccess", *h.profile().ysdk_login}});
              return std::monostate{};
          }}},
        {"requestSMId",
         {{},
          None,
          [](H& h, Args) -> JavaValue {
              h.effect("sm_id_request");
              if (h.profile().sm_id) h.answer({{"getSMId", *h.profile().sm_id}});
              return std::monostate{};
          }}},
        {"requestTDId", {{}, Text, [](H& h, Args) -> JavaValue { return text_or_null(h.profile().td_id); }}},
        {"getHSToken", {{}, Text, [](H& h, Args) -> JavaValue { return text_or_null(h.profile().hs_token); }}},
        {"setUserInfo", {{Text}, None, effect_of("user_info")}},
        {"openWebViewDialog", {{Text, Text, Int, Text}, None, effect_of("web_dialog")}},
        {"showToast", {{Text}, None, effect_of("toast")}},
        {"showCustomToast", {{Text}, None, effect_of("custom_toast")}},
        {"setVibrator", {{Int}, None, effect_of("vibrate")}},
        {"cancelVibrator", {{}, None, effect_of("vibrate_cancel")}},
        {"getActivityNumByDate",
         {{Text},
          Int,
          [](H& h, Args a) -> JavaValue {
              auto it = h.profile().activity_numbers.find(text(a, 0));
              // A date the profile doesn't list counts as 0 and is not an error.
              return it == h.profile().activity_numbers.end() ? 0 : it->second;
          }}},
        {"showShortcutInfo", {{Text}, None, effect_of("shortcut")}},
        {"finishActivity", {{}, None, effect_of("finish_activity")}},
    };
    return table;
}

DesktopHost::DesktopHost(HostProfile profile) : RecordingHost(std::move(profile)) {
    // The parameter hides the profile() method and has already been moved from, hence
    // this->profile(). Without a key the cipher stays empty and the two cipher methods throw.
    if (!this->profile().cipher_key.empty()) m_cipher.emplace(this->profile());
    // Started last, when the members the loop uses exist.
    m_worker = std::thread([this] { worker_loop(); });
}

// Answers still queued are sent before the thread ends, because the loop leaves only once the
// queue is empty. The flag is set under the mutex so that the worker can't miss it between testing
// its condition and going to sleep.
DesktopHost::~DesktopHost() {
    {
        std::lock_guard lock(m_work_mutex);
        m_stopping = true;
    }
    m_work_changed.notify_all();
    // The loop uses this object's members, so it has to be over before they are destroyed.
    m_worker.join();
}

std::shared_ptr<engine::JavaObject> DesktopHost::make_object(std::string_view class_name, Args args) {
    if (class_name != kHelperClass) throw JavaError("class not found: " + std::string(class_name));
    if (!args.empty()) throw JavaError("no constructor " + std::string(class_name) + signature(args, None));
    auto object = std::make_shared<HelperObject>(++m_objects);
    trigger(When::After::Create);
    return object;
}

// Checks run from general to specific: class, null arguments, method name, full signature,
// scripted failure. The first that fails throws a JavaError, and the handler doesn't run.
JavaValue DesktopHost::run_static(std::string_view class_name, std::string_view method, Args args,
                                  JavaResultKind result) {
    if (class_name != kHelperClass) throw JavaError("class not found: " + std::string(class_name));
    for (std::size_t i = 0; i < args.size(); ++i)
        if (!kind_of(args[i]))
            throw JavaError("argument " + std::to_string(i + 1) + " of " + std::string(method) + " has no value");
    std::string wanted(class_name);
    wanted.append(".").append(method).append(signature(args, result));
    auto it = methods().find(method);
    if (it == methods().end()) throw JavaError("no static method " + wanted);
    const Method& declared = it->second;
    // The match is exact, result included, with no conversions: showToast asked for with an Int
    // result is refused, and the error shows both signatures. Testing same in the loop condition
    // keeps the index within params when the counts differ.
    bool same = declared.result == result && declared.params.size() == args.size();
    for (std::size_t i = 0; same && i < args.size(); ++i) same = declared.params[i] == kind_of(args[i]);
    if (!same) throw JavaError("no static method " + wanted + "; it is " + std::string(method) + declared.signature());
    // Comes after the signature check, so a scripted failure can't hide a wrong call. The handler
    // is skipped, so a failing method leaves no effect and triggers no messages.
    if (auto failure = profile().failures.find(method); failure != profile().failures.end())
        throw JavaError("java.lang.RuntimeException: " + failure->second);
    return declared.run(*this, args);
}

void DesktopHost::effect(std::string kind, std::vector<std::string> values) {
    std::lock_guard lock(m_effects_mutex);
    m_effects.push_back({std::move(kind), std::move(values)});
}

std::vector<HostEffect> DesktopHost::effects() const {
    std::lock_guard lock(m_effects_mutex);
    return m_effects;
}

// Both timed messages are offered at each event, and send_later drops the one that waits for the
// other event.
void DesktopHost::trigger(When::After after) {
    bool& seen = after == When::After::Splash ? m_splash_seen : m_created;
    if (seen) return;  // the privacy dialog and the configuration come once per run
    seen = true;
    send_later(profile().privacy, after);
    send_later(profile().on_get_config, after);
}

void DesktopHost::send_later(const std::optional<TimedMessage>& message, When::After after) {
    // With "when" set to 30 frames after "create", the splash trigger stops here and the create
    // trigger posts the message with a delay of 30 frames.
    if (!message || message->when.after != after) return;
    post_message_after({kListenerObject, message->message.name, message->message.text}, message->when.frames,
                       message->when.seconds, m_life);
}

// Queues the whole list as one job that owns its texts. With a single worker, the messages of one
// answer keep their order and are not mixed with those of another answer.
void DesktopHost::answer(std::vector<ScriptedMessage> messages) {
    if (messages.empty()) return;
    {
        std::lock_guard lock(m_work_mutex);
        m_work.push_back([messages = std::move(messages)] {
            for (const auto& message : messages) post_message({kListenerObject, message.name, message.text});
        });
    }
    // The worker and drain() wait on the same condition variable, so waking just one waiter could
    // wake drain() and leave the worker asleep.
    m_work_changed.notify_all();
}

void DesktopHost::worker_loop() {
    std::unique_lock lock(m_work_mutex);
    for (;;) {
        m_work_changed.wait(lock, [&] { return m_stopping || !m_work.empty(); });
        if (m_work.empty()) return;  // stopping, and nothing left to send
        auto job = std::move(m_work.front());
        m_work.pop_front();
        // Set under the same lock as the pop, so drain() can't find the queue empty and the host
        // idle while a job is still being sent.
        m_busy = true;
        // The job runs unlocked, so other threads can queue answers in the meantime.
        lock.unlock();
        job();
        lock.lock();
        m_busy = false;
        // Wakes drain(), which may be waiting for this job to finish.
        m_work_changed.notify_all();
    }
}

// Covers queued answers only; messages delayed by send_later don't pass through this queue. Gives
// up after five seconds without reporting it.
void DesktopHost::drain() {
    std::unique_lock lock(m_work_mutex);
    m_work_changed.wait_for(lock, std::chrono::seconds(5), [&] { return m_work.empty() && !m_busy; });
}

}  // namespace host
