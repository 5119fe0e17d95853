/*
 * Starts one JVM for the process and runs Java constructors and static methods in it through JNI.
 * The constructor must have succeeded before anything else works, since env() throws without a
 * JVM. A call gets the thread's environment, opens a local frame, looks up class and method
 * through shared caches, converts the arguments, makes the call and turns a pending Java exception
 * into a JavaError. All bridges share a single state, whose mutex guards the start and both caches
 * but is not held while Java code is called. Text crosses as UTF-16 and is converted by hand in
 * both directions.
 */
#include "engine/java/jni/JniBridge.h"

#include <dlfcn.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

#include "engine/java/JvmLibrary.h"

namespace engine {

namespace {

struct Vm {
    std::mutex mutex;
    JavaVM* vm = nullptr;
    std::string class_path;
    std::string failure;                                    // a JVM cannot be started twice in one process
    // Global, because local references end with their frame and belong to one thread. They stay
    // for the life of the process, which also keeps the classes loaded and so the cached method
    // IDs valid.
    std::map<std::string, jclass, std::less<>> classes;     // global references
    // Static methods use '.' in the key and constructors '#': "a.B.run(I)V" against
    // "a.B#<init>(I)V".
    std::map<std::string, jmethodID, std::less<>> methods;  // "class.name(sig)"
    jmethodID to_string = nullptr;                          // Object.toString
};

using CreateJavaVm = jint(JNICALL*)(JavaVM**, void**, void*);

// Loads libjvm and finds its entry point; JavaError naming where it looked otherwise. Called
// once, under the state's lock; the library stays loaded (a JVM cannot be unloaded).
CreateJavaVm load_jvm() {
    const char* java_home = std::getenv("JAVA_HOME");
    auto path = locate_jvm_library(java_home ? java_home : "", usual_jvm_libraries());
    if (!path)
        throw JavaError(std::string("cannot find the JVM library (libjvm.so): ") +
                        (java_home && *java_home ? "JAVA_HOME (" + std::string(java_home) + ") has none"
                                                 : std::string("JAVA_HOME is not set")) +
                        ", and it is in none of the usual places below /usr/lib/jvm; set JAVA_HOME to a Java "
                        "installation");
    // RTLD_NOW resolves all symbols here, so an incomplete library fails with a loader message
    // instead of in the middle of a later call.
    void* library = ::dlopen(path->c_str(), RTLD_NOW | RTLD_GLOBAL);
    if (!library) {
        const char* reason = ::dlerror();
        throw JavaError("cannot load the JVM library " + *path + ": " + (reason ? reason : "unknown loader error"));
    }
    auto create = reinterpret_cast<CreateJavaVm>(::dlsym(library, "JNI_CreateJavaVM"));
    if (!create) throw JavaError("the JVM library " + *path + " has no JNI_CreateJavaVM");
    return create;
}

Vm& vm_state() {
    static Vm* state = new Vm();  // never destroyed: Java threads may outlive static destructors
    return *state;
}

// Detaches the threads this bridge attached when they end.
struct ThreadAttachment {
    // Set only by env() when it attached the thread itself. The thread that started the JVM and
    // Java's own threads keep false, so they are not detached here.
    bool attached = false;
    ~ThreadAttachment() {
        if (attached) vm_state().vm->DetachCurrentThread();
    }
};
thread_local ThreadAttachment t_attachment;

// Frees the local references a call makes.
class LocalFrame {
public:
    // When the push fails the constructor throws, so the destructor does not run and no frame is
    // popped that was never pushed. The OutOfMemoryError is cleared first, because a pending
    // exception would spoil the next JNI call.
    explicit LocalFrame(JNIEnv* env, jint capacity = 16) : m_env(env) {
        if (m_env->PushLocalFrame(capacity) != 0) {
            m_env->ExceptionClear();
            throw JavaError("out of Java memory for local references");
        }
    }
    // Popping is allowed while a Java exception is pending, so this holds on every way out of a
    // call.
    ~LocalFrame() { m_env->PopLocalFrame(nullptr); }
    LocalFrame(const LocalFrame&) = delete;
    LocalFrame& operator=(const LocalFrame&) = delete;

private:
    JNIEnv* m_env;
};

const char* descriptor(JavaResultKind kind) {
    switch (kind) {
        case JavaResultKind::Text:
            return "Ljava/lang/String;";
        case JavaResultKind::Int:
            return "I";
        case JavaResultKind::Bool:
            return "Z";
        case JavaResultKind::None:
            break;
    }
    return "V";
}

// FindClass wants slashes between packages; a '$' before a nested class stays, so "a.B$C" becomes
// "a/B$C".
std::string slashed(std::string_view class_name) {
    std::string name(class_name);
    for (auto& c : name)
        if (c == '.') c = '/';
    return name;
}

// The pending exception's toString(), cleared; empty when none is pending.
std::string take_exception(JNIEnv* env) {
    jthrowable thrown = env->ExceptionOccurred();
    if (!thrown) return {};
    // Must come before toString() is called: JNI forbids most calls while an exception is pending.
    env->ExceptionClear();
    std::string text = "a Java exception";
    if (auto to_string = vm_state().to_string) {
        auto described = static_cast<jstring>(env->CallObjectMethod(thrown, to_string));
        // The exception's own toString() may throw; that second exception is dropped and the
        // general text stays. The same text stands when toString() returns null.
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
        } else if (described) {
            text = JniBridge::to_utf8(env, described);
            env->DeleteLocalRef(described);
        }
    }
    env->DeleteLocalRef(thrown);
    return text;
}

void throw_pending(JNIEnv* env, const std::string& context) {
    std::string text = take_exception(env);
    if (!text.empty()) throw JavaError(context.empty() ? text : context + ": " + text);
}

jclass find_class(JNIEnv* env, std::string_view class_name) {
    auto& state = vm_state();
    {
        std::lock_guard lock(state.mutex);
        if (auto it = state.classes.find(class_name); it != state.classes.end()) return it->second;
    }
    // Looked up without the lock, since loading a class can take long and the mutex is not
    // recursive. Two threads may therefore both get here for the same name.
    jclass local = env->FindClass(slashed(class_name).c_str());
    if (!local) {
        take_exception(env);
        throw JavaError("class not found: " + std::string(class_name));
    }
    auto global = static_cast<jclass>(env->NewGlobalRef(local));
    env->DeleteLocalRef(local);
    std::lock_guard lock(state.mutex);
    // The first thread to store a class wins. A later one deletes its own global reference and
    // returns the stored one, so each name keeps exactly one.
    auto [it, inserted] = state.classes.emplace(std::string(class_name), global);
    if (!inserted) env->DeleteGlobalRef(global);
    return it->second;
}

jmethodID find_method(JNIEnv* env, jclass cls, std::string_view class_name, std::string_view name,
                      const std::string& sig, bool is_static) {
    std::string key = std::string(class_name) + (is_static ? "." : "#") + std::string(name) + sig;
    auto& state = vm_state();
    {
        std::lock_guard lock(state.mutex);
        if (auto it = state.methods.find(key); it != state.methods.end()) return it->second;
    }
    std::string method_name(name);
    // GetStaticMethodID may run the class's static initialiser, which is Java code that can come
    // back into this bridge. Holding the mutex here would then deadlock.
    jmethodID id = is_static ? env->GetStaticMethodID(cls, method_name.c_str(), sig.c_str())
                             : env->GetMethodID(cls, method_name.c_str(), sig.c_str());
    if (!id) {
        // The lookup leaves a NoSuchMethodError pending; it is cleared and replaced by a message
        // with the class, name and signature that were tried.
        take_exception(env);
        if (name == "<init>") throw JavaError("no constructor " + std::string(class_name) + sig);
        throw JavaError("no static method " + std::string(class_name) + "." + method_name + sig);
    }
    std::lock_guard lock(state.mutex);
    state.methods.emplace(std::move(key), id);
    return id;
}

// The strings made here are local references, so the caller must have a LocalFrame open until the
// Java call is done. Positions in the error count from 1.
std::vector<jvalue> java_arguments(JNIEnv* env, std::span<const JavaValue> args, std::string_view method) {
    std::vector<jvalue> out(args.size());
    for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& arg = args[i];
        if (auto* text = std::get_if<std::string>(&arg)) out[i].l = JniBridge::to_java(env, *text);
        else if (auto* number = std::get_if<std::int32_t>(&arg)) out[i].i = *number;
        else if (auto* flag = std::get_if<bool>(&arg)) out[i].z = *flag ? JNI_TRUE : JNI_FALSE;
        else throw JavaError("argument " + std::to_string(i + 1) + " of " + std::string(method) + " has no value");
    }
    return out;
}

// Owns one global reference, which keeps the Java object alive as long as this wrapper. The text
// is the one taken at creation, so to_string() makes no Java call and does not follow later
// changes of the object.
class JniObject : public JavaObject {
public:
    JniObject(std::string class_name, jobject global, std::string text)
        : m_class_name(std::move(class_name)), m_object(global), m_text(std::move(text)) {}
    ~JniObject() override {
        try {
            // The last owner may let go on any thread, so the environment is fetched anew and the
            // thread attached if needed. A JavaError must not leave a destructor, as that would
            // end the program.
            JniBridge::env()->DeleteGlobalRef(m_object);
        } catch (const JavaError&) {
            // a thread that cannot attach any more: the reference dies with the JVM
        }
    }
    std::string class_name() const override { return m_class_name; }
    std::string to_string() const override { return m_text; }

private:
    std::string m_class_name;
    jobject m_object;
    std::string m_text;
};

// Expects a code point that is no surrogate; to_utf8 replaces those first. U+20AC takes the
// three-byte branch: 0xE0|2, 0x80|2, 0x80|0x2C, giving E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | (c >> 6));
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | (c >> 12));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | (c >> 18));
        out += char(0x80 | ((c >> 12) & 0x3F));
        out += char(0x80 | ((c >> 6) & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

}  // namespace

JniBridge::JniBridge(std::string class_path) {
    if (class_path.empty())
        if (const char* path = std::getenv("TORVA_JAVA_CLASS_PATH")) class_path = path;
    auto& state = vm_state();
    // Held until the JVM is up, so of two threads constructing bridges at once one starts it and
    // the other waits, then finds it running.
    std::lock_guard lock(state.mutex);
    if (state.vm) {
        // An empty path accepts whatever JVM is running; a path that is given must equal the first
        // one, since this code sets the class path only at the start.
        if (!class_path.empty() && class_path != state.class_path)
            throw JavaError("the JVM already runs with the class path " + state.class_path);
        return;
    }
    // A failed load or start is final: later constructors repeat the first message without trying
    // again. A missing class path is not recorded, so a later constructor that has one can still
    // start the JVM.
    if (!state.failure.empty()) throw JavaError(state.failure);
    if (class_path.empty()) throw JavaError("no class path for the JVM");

    std::vector<std::string> texts{"-Djava.class.path=" + class_path, "-Xrs", "-Djava.awt.headless=true",
                                   "-XX:+UseSerialGC", "-Xmx256m"};
    // Added after the fixed options, so a second -Xmx here takes the place of the one above.
    // Splitting is at white space only; quotes do not hold words together.
    if (const char* extra = std::getenv("TORVA_JVM_OPTIONS")) {
        std::istringstream words(extra);
        for (std::string word; words >> word;) texts.push_back(word);
    }
    std::vector<JavaVMOption> options(texts.size());
    // The options point into the strings, so the list must be complete before this loop: a later
    // push_back could move the strings and leave the pointers dangling. Both vectors must also
    // live until the JVM is created.
    for (std::size_t i = 0; i < texts.size(); ++i) options[i].optionString = texts[i].data();
    JavaVMInitArgs init{};
    init.version = JNI_VERSION_10;
    init.nOptions = static_cast<jint>(options.size());
    init.options = options.data();
    // An option the JVM does not know makes the start fail instead of being ignored, and that
    // failure is then kept.
    init.ignoreUnrecognized = JNI_FALSE;

    CreateJavaVm create = nullptr;
    try {
        create = load_jvm();
    } catch (const JavaError& error) {
        state.failure = error.what();
        throw;
    }
    JavaVM* vm = nullptr;
    JNIEnv* env = nullptr;
    jint rc = create(&vm, reinterpret_cast<void**>(&env), &init);
    if (rc != JNI_OK) {
        state.failure = "the JVM could not start (JNI error " + std::to_string(rc) + ")";
        throw JavaError(state.failure);
    }
    state.vm = vm;
    state.class_path = class_path;
    jclass object_class = env->FindClass("java/lang/Object");
    // An ID taken from Object works for every object, because CallObjectMethod picks the override
    // of the object's real class.
    state.to_string = env->GetMethodID(object_class, "toString", "()Ljava/lang/String;");
    env->DeleteLocalRef(object_class);
}

// Waits for the lock, so during a start it answers only once that start has succeeded or failed.
bool JniBridge::jvm_running() {
    auto& state = vm_state();
    std::lock_guard lock(state.mutex);
    return state.vm != nullptr;
}

JNIEnv* JniBridge::env() {
    JavaVM* vm = vm_state().vm;
    if (!vm) throw JavaError("the JVM is not running");
    JNIEnv* env = nullptr;
    // Tells an attached thread from a detached one. The thread that started the JVM is already
    // attached, so it gets JNI_OK.
    jint rc = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_10);
    if (rc == JNI_EDETACHED) {
        // Attached as a daemon, so a thread of the engine does not hold up a JVM shutdown that
        // waits for the ordinary threads.
        if (vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr) != JNI_OK)
            throw JavaError("cannot attach this thread to the JVM");
        // The first touch of this thread_local also arranges for its destructor to run, which
        // detaches the thread when it ends.
        t_attachment.attached = true;
    } else if (rc != JNI_OK) {
        throw JavaError("no JNI environment on this thread");
    }
    return env;
}

// A text and an integer with a bool result give "(Ljava/lang/String;I)Z". An argument without a
// value adds "?", which is no JNI type, so such a signature matches no method.
std::string JniBridge::signature(std::span<const JavaValue> args, JavaResultKind result) {
    std::string sig = "(";
    for (const auto& arg : args) {
        if (std::holds_alternative<std::string>(arg)) sig += descriptor(JavaResultKind::Text);
        else if (std::holds_alternative<std::int32_t>(arg)) sig += descriptor(JavaResultKind::Int);
        else if (std::holds_alternative<bool>(arg)) sig += descriptor(JavaResultKind::Bool);
        else sig += "?";
    }
    return sig + ")" + descriptor(result);
}

std::shared_ptr<JavaObject> JniBridge::create_object(std::string_view class_name, std::span<const JavaValue> args) {
    JNIEnv* e = env();
    // Room for one string per argument plus 16 for the class, the object, its text and an
    // exception.
    LocalFrame frame(e, static_cast<jint>(16 + args.size()));
    jclass cls = find_class(e, class_name);
    jmethodID constructor = find_method(e, cls, class_name, "<init>", signature(args, JavaResultKind::None), false);
    auto values = java_arguments(e, args, "<init>");
    jobject local = e->NewObjectA(cls, constructor, values.data());
    // Checked before the null test, so an exception from the constructor is reported with its own
    // text and not as the general "cannot create".
    throw_pending(e, "");
    if (!local) throw JavaError("cannot create " + std::string(class_name));
    std::string text;
    // If toString() throws, the result is null and the conversion is skipped; the check below then
    // raises the exception.
    if (auto described = static_cast<jstring>(e->CallObjectMethod(local, vm_state().to_string)))
        text = to_utf8(e, described);
    throw_pending(e, "");
    // The global reference is taken while the frame is still open. The frame is popped after the
    // return value is built, and by then the object no longer depends on the local reference.
    return std::make_shared<JniObject>(std::string(class_name), e->NewGlobalRef(local), std::move(text));
}

JavaValue JniBridge::call_static(std::string_view class_name, std::string_view method, std::span<const JavaValue> args,
                                 JavaResultKind result) {
    JNIEnv* e = env();
    LocalFrame frame(e, static_cast<jint>(16 + args.size()));
    jclass cls = find_class(e, class_name);
    // Done before the lookup: otherwise the "?" in the signature would be reported as a missing
    // method instead of naming the argument.
    for (std::size_t i = 0; i < args.size(); ++i)
        if (std::holds_alternative<std::monostate>(args[i]))
            throw JavaError("argument " + std::to_string(i + 1) + " of " + std::string(method) + " has no value");
    jmethodID id = find_method(e, cls, class_name, method, signature(args, result), true);
    auto values = java_arguments(e, args, method);
    JavaValue out;
    switch (result) {
        case JavaResultKind::None:
            e->CallStaticVoidMethodA(cls, id, values.data());
            break;
        case JavaResultKind::Int:
            out = static_cast<std::int32_t>(e->CallStaticIntMethodA(cls, id, values.data()));
            break;
        case JavaResultKind::Bool:
            out = e->CallStaticBooleanMethodA(cls, id, values.data()) == JNI_TRUE;
            break;
        case JavaResultKind::Text: {
            auto text = static_cast<jstring>(e->CallStaticObjectMethodA(cls, id, values.data()));
            // A null text leaves `out` as std::monostate, which keeps it apart from an empty
            // string. After an exception the result is not looked at.
            if (!e->ExceptionCheck() && text) out = to_utf8(e, text);
            break;
        }
    }
    // After an exception the integer or bool read above has no meaning; throwing here drops it.
    throw_pending(e, "");
    return out;
}

void JniBridge::register_natives(std::string_view class_name, std::span<const JNINativeMethod> methods) {
    JNIEnv* e = env();
    jclass cls = find_class(e, class_name);
    if (e->RegisterNatives(cls, methods.data(), static_cast<jint>(methods.size())) != 0) {
        // Throws with Java's reason when there is one; the next line covers a failure that left no
        // exception pending.
        throw_pending(e, "cannot bind the native methods of " + std::string(class_name));
        throw JavaError("cannot bind the native methods of " + std::string(class_name));
    }
}

std::string JniBridge::to_utf8(JNIEnv* env, jstring text) {
    if (!text) return {};
    // Reads UTF-16 units instead of GetStringUTFChars, whose modified UTF-8 writes characters
    // above U+FFFF as two three-byte surrogates and NUL as two bytes.
    jsize length = env->GetStringLength(text);
    std::u16string units(static_cast<std::size_t>(length), u'\0');
    env->GetStringRegion(text, 0, length, reinterpret_cast<jchar*>(units.data()));
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            // The extra step of `i` skips the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // A surrogate without its partner has no UTF-8 form.
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

jstring JniBridge::to_java(JNIEnv* env, std::string_view text) {
    std::u16string units;
    units.reserve(text.size());
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    for (std::size_t i = 0; i < text.size();) {
        unsigned char lead = byte(i);
        // The number of continuation bytes, read from the top bits of the lead: 0xE2 >> 4 is 14,
        // so 2 follow. A continuation byte in lead position, or 0xF8 and up, gives -1.
        int extra = lead < 0x80 ? 0 : (lead >> 5) == 6 ? 1 : (lead >> 4) == 14 ? 2 : (lead >> 3) == 30 ? 3 : -1;
        char32_t c = extra == 0 ? lead : extra == 1 ? lead & 0x1F : extra == 2 ? lead & 0x0F : lead & 0x07;
        // The last byte of the sequence must lie inside the text, so the loop below cannot read
        // past the end.
        bool valid = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
        for (int k = 1; valid && k <= extra; ++k) {
            if ((byte(i + k) & 0xC0) != 0x80) valid = false;
            else c = (c << 6) | (byte(i + k) & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // Refuses overlong forms, surrogates and values above U+10FFFF: C0 80 decodes to 0, below
        // the 0x80 that two bytes must reach. `valid` is tested first, so kMin is not indexed with
        // -1.
        if (valid && (c < kMin[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))) valid = false;
        if (!valid) {
            units += u'\uFFFD';
            // Moves on by one byte only, so a good character right after a bad lead is not lost. A
            // cut-off E2 82 at the end gives two U+FFFD.
            ++i;
            continue;
        }
        i += static_cast<std::size_t>(extra) + 1;
        if (c >= 0x10000) {
            c -= 0x10000;
            // The reverse of the join in to_utf8: 0x1F600 less 0x10000 is 0xF600, which splits
            // into D83D and DE00.
            units += static_cast<char16_t>(0xD800 + (c >> 10));
            units += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            units += static_cast<char16_t>(c);
        }
    }
    // The length is passed along, so a NUL inside the text does not end the Java string.
    return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

}  // namespace engine

// The JVM keeps its allocations until the process ends and is never destroyed; under the leak
// checker of sanitizer builds those are not ours to report. Unused in ordinary builds.
extern "C" __attribute__((visibility("default"))) const char* __lsan_default_suppressions() {
    // The leak checker finds this function by its exact name, hence the C linkage and default
    // visibility.
    return "leak:libjvm.so\nleak:libjava.so\nleak:libjli.so\nleak:libzip.so\nleak:libnio.so\nleak:libnet.so\n";
}
