/*
 * Turns signed envelopes held in memory into recorded metadata names and running game modules.
 * Metadata leaves just a name and version behind; a game module is mapped, asked to register into
 * a ModuleContext, and reaches the ComponentRegistry after its required metadata has been found.
 * Metadata therefore has to be supplemented before the modules that need it. Libraries that were
 * replaced, reset or refused after loading move to m_retired instead of being destroyed, because
 * destroying a MemoryLibrary closes it while factories or objects may still point into its code.
 */
#include "engine/hot/HotRuntime.h"

#include <algorithm>
#include <thread>

#include "engine/core/Errors.h"
#include "engine/hot/ModuleContext.h"
#include "engine/scene/ComponentRegistry.h"

namespace engine {

namespace {

// Puts ", " between items, so {"a", "b"} gives "a, b" and an empty list gives an empty string.
std::string join(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

constexpr const char* kWrongPayload = "payload does not match its signed digest";

}  // namespace

MemoryLibrary load_signed_library(const SignedHead& head, std::string_view label) {
    // The digest is taken on a second core while this one copies the payload into the memory
    // file; the loader opens that file only once the digest matches. Both halves are plain
    // computation over memory the caller holds, so the wait for the other is bounded by it.
    bool matches = false;
    // Declared after `matches`, so it is destroyed, and thereby joined, first: if the load throws
    // before the callback runs, the thread still cannot write to a dead variable.
    std::jthread digest([&] { matches = payload_matches(head.payload, head.digest); });
    const std::string name(label);
    try {
        // The join inside the callback makes the plain bool readable here without a lock. The
        // HotLoadError thrown on a mismatch is not a MemoryLibraryError, so it passes the catch
        // below unchanged.
        return MemoryLibrary::load(head.payload, head.header.name, [&] {
            digest.join();
            if (!matches) throw HotLoadError("code module " + name + " refused: " + kWrongPayload);
        });
    } catch (const MemoryLibraryError& error) {
        throw HotLoadError("code module " + name + " (" + head.header.name + ") refused: " + error.what());
    }
}

// The switch has no default, so a compiler can warn about an enumerator without a name; a value
// outside the enum falls through to "Unknown".
const char* metadata_mode_name(MetadataMode mode) {
    switch (mode) {
        case MetadataMode::SuperSet:
            return "SuperSet";
    }
    return "Unknown";
}

const char* load_result_name(LoadResult result) {
    switch (result) {
        case LoadResult::OK:
            return "OK";
        case LoadResult::Malformed:
            return "Malformed";
        case LoadResult::BadSignature:
            return "BadSignature";
        case LoadResult::WrongKind:
            return "WrongKind";
        case LoadResult::AlreadyLoaded:
            return "AlreadyLoaded";
        case LoadResult::WrongName:
            return "WrongName";
    }
    return "Unknown";
}

HotRuntime& HotRuntime::instance() {
    // Never destroyed: registered factories and live components point into loaded libraries,
    // which must not be unmapped at exit before the registry is gone.
    static HotRuntime* runtime = new HotRuntime();
    return *runtime;
}

// Checks run in the order envelope, kind, name, duplicate, and each refusal returns before
// m_metadata is touched, so a failed call changes nothing but the stored reason.
LoadResult HotRuntime::supplement_metadata(std::span<const std::uint8_t> envelope, MetadataMode mode,
                                           std::string_view public_key_hex, std::string_view name) {
    m_thread.check();
    (void)mode;  // super-set is the only mode: any well-formed signed metadata is accepted
    auto opened = open_envelope(envelope, public_key_hex);
    if (!opened.ok()) {
        m_last_supplement_reason = opened.reason;
        // BadSignature also covers an empty or unreadable key and a payload that differs from its
        // signed size or digest; other envelope failures become Malformed.
        return opened.check == EnvelopeCheck::BadSignature ? LoadResult::BadSignature : LoadResult::Malformed;
    }
    if (opened.header.kind != ModuleKind::Metadata) {
        m_last_supplement_reason =
            "module " + opened.header.name + " is a " + module_kind_name(opened.header.kind) + " module, not metadata";
        return LoadResult::WrongKind;
    }
    if (opened.header.name != name) {
        m_last_supplement_reason =
            "metadata " + std::string(name) + " refused: the envelope is signed for " + opened.header.name;
        return LoadResult::WrongName;
    }
    // The name alone decides: a second envelope for the same name is refused even when its version
    // differs.
    if (m_metadata.count(opened.header.name)) {
        m_last_supplement_reason = "metadata " + opened.header.name + " was already supplemented";
        return LoadResult::AlreadyLoaded;
    }
    // The payload is not kept, so the caller's envelope memory is not needed after this call.
    m_metadata.emplace(opened.header.name, opened.header.version);
    m_last_supplement_reason.clear();
    return LoadResult::OK;
}

std::string HotRuntime::last_supplement_reason() const {
    m_thread.check();
    return m_last_supplement_reason;
}

// Works in stages: check the head, map the library, let it register into a local context, then
// publish to the registry and m_modules. A refusal at any check before publishing leaves both as
// they were.
LoadedModule HotRuntime::load_module(std::span<const std::uint8_t> envelope, std::string_view public_key_hex,
                                     std::string_view name) {
    m_thread.check();
    const std::string label(name);
    // Checks the head but not the payload digest, which is computed later beside the copy. The
    // result views the caller's envelope, which must stay alive during this call.
    auto opened = open_envelope_head(envelope, public_key_hex);
    if (!opened.ok()) throw HotLoadError("code module " + label + " refused: " + opened.reason);
    const auto& header = opened.header;
    if (header.kind != ModuleKind::Game)
        throw HotLoadError("code module " + label + " refused: it is a " + module_kind_name(header.kind) +
                           " module, not a game module");
    if (header.name != name)
        throw HotLoadError("code module " + label + " refused: the envelope is signed for " + header.name);

    // The signature covers the head, and the head holds the payload digest, so equal signatures
    // under one name mean the same signed build. A different signature goes on to replace the
    // loaded module.
    if (auto found = m_modules.find(header.name);
        found != m_modules.end() && std::equal(found->second.signature.begin(), found->second.signature.end(),
                                               opened.signature.begin(), opened.signature.end())) {
        // A genuine head can arrive with altered payload bytes, so the digest is checked even
        // though nothing would be loaded.
        if (!payload_matches(opened.payload, opened.digest))
            throw HotLoadError("code module " + label + " refused: " + kWrongPayload);
        return found->second.info;
    }

    // Only verified bytes reach the loader.
    MemoryLibrary library = load_signed_library(opened, label);
    // Past this point the module's initialisers have run; a library that fails is kept mapped,
    // since it may already have handed out pointers into itself.
    auto refuse = [&](const std::string& reason) {
        // Moves the library away, so this can serve one refusal per call; it returns the exception
        // for the caller to throw.
        m_retired.push_back(std::move(library));
        return HotLoadError("code module " + label + " (" + header.name + ") " + reason);
    };
    auto* abi = static_cast<const int*>(library.symbol(kModuleAbiSymbol));
    auto* register_module = reinterpret_cast<ModuleRegisterFunction>(library.symbol(kModuleRegisterSymbol));
    if (!abi || !register_module) throw refuse(std::string("refused: it exports no ") + kModuleRegisterSymbol);
    // Must come before register_module is called, since a module built against another
    // ModuleContext layout could misread the object it is given.
    if (*abi != kModuleAbiVersion)
        throw refuse("refused: built for module ABI " + std::to_string(*abi) + ", this engine has " +
                     std::to_string(kModuleAbiVersion));

    ModuleContext context(header.name, header.version);
    try {
        register_module(context);
    } catch (...) {
        // The caught exception may have its type and destructor inside the library, which is
        // another reason the library must remain mapped after this handler.
        throw refuse("failed to register: " + describe_current_exception());
    }

    // Requirements are known only once the module has registered. Each missing name is listed
    // once, in the order asked for: a, b, a gives "a, b".
    std::vector<std::string> missing;
    for (const auto& required : context.required_metadata())
        if (!m_metadata.count(required) && std::find(missing.begin(), missing.end(), required) == missing.end())
            missing.push_back(required);
    if (!missing.empty()) throw refuse("needs metadata that was not supplemented: " + join(missing));

    Module module;
    module.info.name = header.name;
    module.info.version = header.version;
    module.info.required_metadata = context.required_metadata();
    auto& registry = ComponentRegistry::instance();
    for (const auto& [type_name, factory] : context.components()) {
        registry.add(type_name, factory);
        // Recorded so that reset_for_tests can remove exactly these types later.
        module.info.component_types.push_back(type_name);
    }
    module.signature.assign(opened.signature.begin(), opened.signature.end());
    // `library` is empty from here on, so `refuse` must not be used below this line.
    module.library = std::move(library);

    if (auto found = m_modules.find(header.name); found != m_modules.end()) {
        // A newer build of the same module: its types have replaced the old ones; components made
        // from the old build may still be alive, so its library stays mapped.
        m_retired.push_back(std::move(found->second.library));
        m_modules.erase(found);
    }
    // Copied before the move below empties `module`. The erase above matters too, because emplace
    // keeps an existing entry rather than replacing it.
    LoadedModule info = module.info;
    m_modules.emplace(header.name, std::move(module));
    return info;
}

bool HotRuntime::has_metadata(std::string_view name) const {
    m_thread.check();
    // The map's std::less<> comparator lets a string_view be looked up without building a
    // std::string.
    return m_metadata.find(name) != m_metadata.end();
}

// Names come out in sorted order, as the map keeps them, not in the order they were supplemented.
std::vector<std::string> HotRuntime::metadata_names() const {
    m_thread.check();
    std::vector<std::string> out;
    for (const auto& [name, version] : m_metadata) out.push_back(name);
    return out;
}

std::vector<std::string> HotRuntime::module_names() const {
    m_thread.check();
    std::vector<std::string> out;
    for (const auto& [name, module] : m_modules) out.push_back(name);
    return out;
}

void HotRuntime::reset_for_tests() {
    m_thread.check();
    auto& registry = ComponentRegistry::instance();
    for (auto& [name, module] : m_modules) {
        for (const auto& type_name : module.info.component_types) registry.remove(type_name);
        // Moved out before the clear below, which would otherwise destroy the library objects and
        // close them. With the entries gone, loading the same envelope again maps and registers it
        // afresh.
        m_retired.push_back(std::move(module.library));
    }
    m_modules.clear();
    m_metadata.clear();
    m_last_supplement_reason.clear();
}

}  // namespace engine
