#pragma once
// The error vocabulary of the system. Each kind of failure that the system's own rules name
// (a missing reference, an index or range outside its bounds, a duplicate or missing key, a
// malformed text) is its own exception type, so callers and logs can tell them apart.
#include <stdexcept>
#include <string>
#include <exception>

namespace engine {

struct NullReferenceError : std::logic_error {
    using std::logic_error::logic_error;
};
struct ArgumentOutOfRangeError : std::out_of_range {
    using std::out_of_range::out_of_range;
};
struct IndexOutOfRangeError : std::out_of_range {
    using std::out_of_range::out_of_range;
};
struct DuplicateKeyError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
struct KeyNotFoundError : std::out_of_range {
    using std::out_of_range::out_of_range;
};
struct FormatError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};
struct IoError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "Type: message" for an exception, with the type name demangled.
std::string describe_exception(const std::exception& error);
// The same for whatever std::current_exception() holds (also non-std exceptions).
std::string describe_current_exception();
// Demangled name of a type as the compiler spells it.
std::string demangle(const char* mangled);

}  // namespace engine

#include <functional>
namespace engine {
// Runs a callable; an exception escaping it is written to the engine log at error severity as
// "Type: message" (prefixed by `what` when given) and swallowed, so the frame loop goes on.
void run_guarded(const char* what, const std::function<void()>& call);
}  // namespace engine
