#pragma once
// The Java bridge over JNI: one embedded JVM per process, started on first use with the class
// path of the host classes. libjvm is loaded then too (dlopen), not when the program starts, so
// a program that never uses the Java host never maps it (engine/java/JvmLibrary.h finds it). Objects are created by class name ("com.android.X" is looked up as
// "com/android/X"); static methods are found by name and the JNI signature built from the
// argument kinds and the result kind, cached per class, name and signature. A Java exception
// becomes a JavaError carrying its toString(). Any thread may call; threads are attached to
// the JVM when they first call and detached when they end.
#include <jni.h>

#include <span>
#include <string>
#include <string_view>

#include "engine/java/JavaBridge.h"

namespace engine {

class JniBridge : public JavaBridge {
public:
    // Starts the JVM unless it runs already. An empty class path means the environment variable
    // "TORVA_JAVA_CLASS_PATH". Extra JVM options may be given, space-separated, in
    // "TORVA_JVM_OPTIONS". Throws JavaError when the JVM cannot start, or when it already runs
    // with another class path.
    explicit JniBridge(std::string class_path = {});

    std::shared_ptr<JavaObject> create_object(std::string_view class_name, std::span<const JavaValue> args) override;
    JavaValue call_static(std::string_view class_name, std::string_view method, std::span<const JavaValue> args,
                          JavaResultKind result) override;

    // Binds the native methods a Java class declares to C++ functions.
    void register_natives(std::string_view class_name, std::span<const JNINativeMethod> methods);

    // The JNI environment of the calling thread, attaching the thread when needed.
    static JNIEnv* env();
    static bool jvm_running();

    // Java strings are UTF-16; these convert exactly (invalid sequences become U+FFFD).
    static std::string to_utf8(JNIEnv* env, jstring text);
    static jstring to_java(JNIEnv* env, std::string_view text);

    // "(Ljava/lang/String;IZ)Ljava/lang/String;"
    static std::string signature(std::span<const JavaValue> args, JavaResultKind result);
};

}  // namespace engine
