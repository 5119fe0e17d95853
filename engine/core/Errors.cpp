/*
 * Turns exceptions into log text and keeps them from leaving guarded calls; both describers share
 * one demangler.
 */
#include "engine/core/Errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace engine {

std::string demangle(const char* mangled) {
    int status = 0;
    // __cxa_demangle allocates with malloc, hence free as the deleter; a name it cannot demangle
    // comes back unchanged.
    std::unique_ptr<char, void (*)(void*)> text(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    return status == 0 && text ? std::string(text.get()) : std::string(mangled);
}

std::string describe_exception(const std::exception& error) {
    return demangle(typeid(error).name()) + ": " + error.what();
}

std::string describe_current_exception() {
    try {
        // Rethrowing recovers the type of the exception being handled, so call this only while
        // handling one: otherwise throw ends in std::terminate.
        throw;
    } catch (const std::exception& error) {
        return describe_exception(error);
    } catch (...) {
        auto* type = abi::__cxa_current_exception_type();
        // A thrown int gives "int: (no message)".
        return type ? demangle(type->name()) + ": (no message)" : std::string("unknown exception");
    }
}

}  // namespace engine

#include "engine/log/Log.h"
namespace engine {
void run_guarded(const char* what, const std::function<void()>& call) {
    try {
        call();
    } catch (...) {
        std::string text = describe_current_exception();
        if (what && *what) text = std::string(what) + ": " + text;
        Log::error(text);
    }
}
}  // namespace engine
