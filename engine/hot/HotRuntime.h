#pragma once
// The hot-code runtime: supplements the metadata modules and loads game modules, both from
// signed envelopes held in memory (engine/hot/ModuleEnvelope.h).
//  - supplement_metadata: checks a metadata envelope and records its name; returns a result
//    code, never throws. Metadata modules are data; nothing in them runs.
//  - load_module: checks a game envelope, loads its library from memory (MemoryLibrary), calls
//    its registration function (engine/hot/ModuleContext.h) and, when the metadata it requires
//    has been supplemented, adds its component types to the ComponentRegistry. Any refusal is a
//    HotLoadError naming the module and the reason.
// Signatures are checked before a single byte reaches the loader: an envelope that is unsigned,
// signed with another key or changed after signing never runs; an empty key trusts nothing.
// Both take the name the caller asked for: an envelope signed for another module (or of the
// other kind) is refused, so a signed module cannot stand in for a different one.
// Loaded libraries stay loaded for the life of the process.
// Main thread only (checked in debug builds): the loading stage runs on the frame thread, and a
// module's initialisers and registration run inside load_module, on the same thread.
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/ThreadCheck.h"
#include "engine/hot/MemoryLibrary.h"
#include "engine/hot/ModuleEnvelope.h"

namespace engine {

struct HotLoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// How supplemented metadata relates to the code built ahead of time: in super-set mode it may
// describe more than that code uses.
enum class MetadataMode { SuperSet };

// Result of a metadata supplement; OK is 0.
enum class LoadResult { OK = 0, Malformed, BadSignature, WrongKind, AlreadyLoaded, WrongName };

// The library of a game module whose head verified (open_envelope_head): the payload is copied
// into a memory file while its digest is checked beside it, and the loader opens the file only
// when the digest matches. `label` names the module in errors. Throws HotLoadError.
MemoryLibrary load_signed_library(const SignedHead& head, std::string_view label);

// "SuperSet"
const char* metadata_mode_name(MetadataMode mode);
// "OK", "Malformed", "BadSignature", "WrongKind", "AlreadyLoaded", "WrongName"
const char* load_result_name(LoadResult result);

struct LoadedModule {
    std::string name;
    std::string version;
    std::vector<std::string> component_types;
    std::vector<std::string> required_metadata;
};

class HotRuntime {
public:
    static HotRuntime& instance();

    // `name`: the metadata module asked for ("corelib.dll").
    LoadResult supplement_metadata(std::span<const std::uint8_t> envelope, MetadataMode mode,
                                   std::string_view public_key_hex, std::string_view name);
    // Why the last supplement was refused (empty after a success); never holds key material.
    std::string last_supplement_reason() const;

    // Loads the game module called `name` ("game.dll"), which the envelope must be signed for.
    // Loading the same signed module again returns the module already loaded.
    LoadedModule load_module(std::span<const std::uint8_t> envelope, std::string_view public_key_hex,
                             std::string_view name);

    bool has_metadata(std::string_view name) const;
    std::vector<std::string> metadata_names() const;
    std::vector<std::string> module_names() const;

private:
    friend struct TestAccess;
    // Forgets the supplemented metadata and the loaded modules and removes their component
    // types from the registry. The libraries themselves stay mapped (objects may still use them).
    void reset_for_tests();

    struct Module {
        LoadedModule info;
        std::vector<std::uint8_t> signature;
        MemoryLibrary library;
    };
    ThreadCheck m_thread{"HotRuntime"};
    std::map<std::string, std::string, std::less<>> m_metadata;  // name -> version
    std::string m_last_supplement_reason;
    std::map<std::string, Module, std::less<>> m_modules;
    std::vector<MemoryLibrary> m_retired;  // replaced or reset modules, kept mapped
};

}  // namespace engine
