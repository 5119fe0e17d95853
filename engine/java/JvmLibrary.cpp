/*
 * Finds libjvm.so by testing candidate paths in order and returning the first that is a regular
 * file; nothing is loaded here. Paths below a Java home come before the caller's list, which
 * usual_jvm_libraries() can supply.
 */
#include "engine/java/JvmLibrary.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#ifndef TORVA_JVM_LIBRARY
#define TORVA_JVM_LIBRARY ""
#endif

namespace engine {

namespace {

bool is_file(const std::string& path) {
    // stat follows symbolic links, so a link to a library counts as a file.
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

std::optional<std::string> locate_jvm_library(std::string_view java_home, std::span<const std::string> usual) {
    if (!java_home.empty()) {
        // Trailing slashes are dropped: "/opt/jdk//" leads to "/opt/jdk/lib/server/libjvm.so".
        std::string home(java_home);
        while (home.size() > 1 && home.back() == '/') home.pop_back();
        for (const char* below : {"/lib/server/libjvm.so", "/jre/lib/server/libjvm.so"})
            if (is_file(home + below)) return home + below;
    }
    for (const auto& path : usual)
        if (!path.empty() && is_file(path)) return path;
    return std::nullopt;
}

std::vector<std::string> usual_jvm_libraries() {
    std::vector<std::string> out = {TORVA_JVM_LIBRARY, "/usr/lib/jvm/default-java/lib/server/libjvm.so"};
    std::vector<std::string> installed;
    if (DIR* folder = ::opendir("/usr/lib/jvm")) {
        while (const dirent* entry = ::readdir(folder))
            if (entry->d_name[0] != '.')
                installed.push_back(std::string("/usr/lib/jvm/") + entry->d_name + "/lib/server/libjvm.so");
        ::closedir(folder);
    }
    // readdir promises no order; sorting makes the choice the same on every run.
    std::sort(installed.begin(), installed.end());
    out.insert(out.end(), installed.begin(), installed.end());
    return out;
}

}  // namespace engine
