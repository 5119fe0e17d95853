// The Java host: TorvaInteractHelper inside the embedded JVM, configured with the resolved host
// profile through TorvaHost.configure; its callback messages come back through TorvaHost's
// native methods into the engine's queue.
#include "host/HostFactory.h"

#ifdef TORVA_HAVE_JNI

#include "engine/java/jni/JniBridge.h"
#include "engine/json/Json.h"
#include "engine/log/Log.h"
#include "host/HostMessages.h"

namespace host {

namespace {

// Carries host calls into Java through the JNI bridge and lets Java post messages back through two
// registered native functions. The constructor registers those natives, passes the profile to
// configure as JSON text, then publishes m_life as the current token. Delayed messages carry that
// token weakly, which ties them to the host that was configured when they were sent. Recorded
// effects and the idle state live on the Java side and are fetched by static calls.
constexpr const char* kControlClass = "com.android.TorvaHost";

// The token of the host the Java side is configured for: delayed messages of an earlier host
// are dropped.
std::weak_ptr<void>& configured_host() {
    static std::weak_ptr<void> token;
    return token;
}

// ThrowNew only marks the exception as pending; Java sees it once the native function returns. If
// FindClass fails, it has already left its own exception pending, so nothing more is thrown.
void throw_into_java(JNIEnv* env, const std::exception& error) {
    if (jclass failure = env->FindClass("java/lang/IllegalStateException")) env->ThrowNew(failure, error.what());
}

engine::CallbackMessage message_of(JNIEnv* env, jstring object, jstring name, jstring text) {
    return {engine::JniBridge::to_utf8(env, object), engine::JniBridge::to_utf8(env, name),
            engine::JniBridge::to_utf8(env, text)};
}

void JNICALL send_message(JNIEnv* env, jclass, jstring object, jstring name, jstring text) {
    // A C++ exception must not unwind through JVM frames, so it is turned into a Java one here.
    try {
        post_message(message_of(env, object, name, text));
    } catch (const std::exception& error) {
        throw_into_java(env, error);
    }
}

void JNICALL send_message_after(JNIEnv* env, jclass, jstring object, jstring name, jstring text, jint frames,
                                jdouble seconds) {
    try {
        post_message_after(message_of(env, object, name, text), frames, seconds, configured_host());
    } catch (const std::exception& error) {
        throw_into_java(env, error);
    }
}

class JavaHost : public RecordingHost {
public:
    explicit JavaHost(const HostProfile& profile) : RecordingHost(profile), m_jni(java_class_path()) {
        // Each signature must match its function's parameters after the class: "ID" stands for the
        // jint frames and jdouble seconds.
        static const JNINativeMethod natives[] = {
            {const_cast<char*>("sendMessage"),
             const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;)V"),
             reinterpret_cast<void*>(&send_message)},
            {const_cast<char*>("sendMessageAfter"),
             const_cast<char*>("(Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;ID)V"),
             reinterpret_cast<void*>(&send_message_after)},
        };
        // Natives come first: Java code that calls an unregistered one gets an
        // UnsatisfiedLinkError, and configure may already send.
        m_jni.register_natives(kControlClass, natives);
        engine::JavaValue resolved = profile.resolved().dump();
        m_jni.call_static(kControlClass, "configure", std::span(&resolved, 1), engine::JavaResultKind::None);
        configured_host() = m_life;
    }

    std::vector<HostEffect> effects() const override {
        auto text = m_jni.call_static(kControlClass, "recordedEffects", {}, engine::JavaResultKind::Text);
        std::vector<HostEffect> out;
        // Each item is an array of texts with the kind first: ["a","b","c"] gives kind "a" and
        // values "b", "c". An empty array makes at(0) throw.
        for (const auto& item :
             engine::json::parse_unordered(std::get<std::string>(text), "the Java host's effects", {64u << 20, 64})) {
            HostEffect effect{item.at(0).get<std::string>(), {}};
            for (std::size_t i = 1; i < item.size(); ++i) effect.values.push_back(item.at(i).get<std::string>());
            out.push_back(std::move(effect));
        }
        return out;
    }

    void drain() override {
        engine::JavaValue millis = std::int32_t{5000};
        auto idle = m_jni.call_static(kControlClass, "awaitIdle", std::span(&millis, 1), engine::JavaResultKind::Bool);
        // A timeout only warns, so drain() can return with answers still to come.
        if (!std::get<bool>(idle)) engine::Log::warning("the Java host's answers are still queued");
    }

protected:
    std::shared_ptr<engine::JavaObject> make_object(std::string_view class_name,
                                                    std::span<const engine::JavaValue> args) override {
        return m_jni.create_object(class_name, args);
    }
    engine::JavaValue run_static(std::string_view class_name, std::string_view method,
                                 std::span<const engine::JavaValue> args, engine::JavaResultKind result) override {
        return m_jni.call_static(class_name, method, args, result);
    }

private:
    mutable engine::JniBridge m_jni;
    // Declared after m_jni, so it is destroyed first and the token expires before the bridge goes.
    std::shared_ptr<void> m_life = std::make_shared<char>(0);
};

}  // namespace

std::shared_ptr<engine::JavaBridge> make_java_host(const HostProfile& profile) {
    observe_messages_into_events();
    return std::make_shared<JavaHost>(profile);
}

}  // namespace host

#else

namespace host {

std::shared_ptr<engine::JavaBridge> make_java_host(const HostProfile&) {
    throw engine::JavaError("this build has no Java host (JNI or javac was not found)");
}

}  // namespace host

#endif
