#pragma once
// Where the JVM library (libjvm.so) is, for the Java bridge that loads it at run time: below
// JAVA_HOME when that names a Java installation, else in the usual places of this machine.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace engine {

// Below `java_home` (lib/server, or jre/lib/server of older layouts) when it is set and has
// one, else the first of `usual` that is a file; nothing when no place has it.
std::optional<std::string> locate_jvm_library(std::string_view java_home, std::span<const std::string> usual);

// The JVM the project was built with, /usr/lib/jvm/default-java, then every JVM below
// /usr/lib/jvm in name order.
std::vector<std::string> usual_jvm_libraries();

}  // namespace engine
