// "publish keygen" and "publish sign": the code-signing key pair and signed module envelopes.
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/cli/CommandLine.h"
#include "engine/fs/Files.h"
#include "tools/Subcommands.h"
#include "tools/sign/ModuleSigner.h"

namespace {

// The values of a command's options by name; every one of `required` must be given.
using Values = std::map<std::string, std::string>;

// The returned setter holds a reference to the map and the bare name pointer, so the map must
// outlive the command line and the name must be a string literal. Setting a name again replaces
// its value.
std::function<void(const std::string&)> into(Values& values, const char* name) {
    return [&values, name](const std::string& value) { values[name] = value; };
}

// Reports the first absent name in the order of `required`. Only presence counts: an option given
// with an empty value is not missing.
std::optional<std::string> missing(const Values& values, const std::vector<std::string>& required) {
    for (const auto& name : required)
        if (!values.count(name)) return "missing option " + name;
    return std::nullopt;
}

// An empty parent leaves nothing to create, so the call is skipped.
void create_parent(const std::string& path) {
    auto parent = engine::files::parent_of(path);
    if (!parent.empty()) engine::files::create_directories(parent);
}

// Every check comes before the key is generated, so a refused command leaves the disk untouched.
// Failures while generating or writing are thrown to the caller.
int run_keygen(const std::vector<std::string>& args) {
    Values values;
    engine::cli::CommandLine line(
        "publish keygen", "--out-private FILE --out-public FILE [--purpose modules|lists] [--force]",
        "Makes an Ed25519 signing key pair for one purpose (default modules). The private key\n"
        "(PEM after a \"purpose:\" line, mode 0600) stays with the publisher; the public key (64 hex\n"
        "digits) goes into the deployment settings: code_signing_public_key for modules\n"
        "(publish sign), list_signing_public_keys for lists (publish lists --list-key). A key\n"
        "signs only for its purpose. An existing private key file is kept unless --force is given.");
    line.option("--out-private", "FILE", "where the private key goes", into(values, "--out-private"))
        .option("--out-public", "FILE", "where the public key goes", into(values, "--out-public"))
        .option("--purpose", "modules|lists", "what the key signs (default modules)", into(values, "--purpose"))
        // Not a literal: GCC 12 at -O2 misreads the assignment and warns.
        .flag("--force", "replace an existing private key file",
              [&values] { values["--force"] = std::string(1, '1'); });
    // A status here means the run is already decided, and it becomes the exit code.
    if (auto status = line.parse_or_exit(args)) return *status;
    if (auto error = missing(values, {"--out-private", "--out-public"})) return line.usage_error(*error);
    // Tested with count first, since operator[] would add an empty entry and hide that the option
    // was not given.
    const std::string purpose_text = values.count("--purpose") ? values["--purpose"] : "modules";
    if (purpose_text != "modules" && purpose_text != "lists")
        return line.usage_error("--purpose must be modules or lists");
    const auto purpose = purpose_text == "lists" ? tools::KeyPurpose::Lists : tools::KeyPurpose::Modules;
    // References into a std::map stay valid when other entries are added, so they can be kept for
    // the rest of the function.
    const auto& private_path = values["--out-private"];
    const auto& public_path = values["--out-public"];
    // With one path for both, the public key, written second, would replace the private key.
    if (private_path == public_path) return line.usage_error("--out-private and --out-public name the same file");
    // The flag's presence is what counts, not the value stored for it. Replacing a key loses the
    // old one, so modules or lists could no longer be signed to match the public key already
    // deployed.
    if (engine::files::exists(private_path) && !values.count("--force")) {
        std::fprintf(stderr, "publish keygen: %s exists; pass --force to replace the key\n", private_path.c_str());
        return 1;
    }
    auto pair = tools::generate_signing_key(purpose);
    create_parent(private_path);
    create_parent(public_path);
    // The private key goes first: if this write fails, no public key is left behind that nothing
    // can sign for. If only the public write fails, public_key_hex_of can still derive it from the
    // private key.
    tools::write_private_key_file(private_path, pair.private_pem);
    engine::files::write_atomic(public_path, pair.public_hex + "\n");
    std::printf("wrote the %s-signing private key %s (mode 0600) and public key %s\n",
                purpose == tools::KeyPurpose::Lists ? "list" : "module", private_path.c_str(), public_path.c_str());
    return 0;
}

// Options are checked before any file is read, and the envelope is written only after signing has
// succeeded, so a bad option or key leaves an existing envelope as it was.
int run_sign(const std::vector<std::string>& args) {
    Values values;
    engine::cli::CommandLine line("publish sign",
                                  "--key FILE --name NAME --version V --kind game|metadata --in LIB --out ENVELOPE",
                                  "Wraps a module (a shared library, or a metadata file) in a signed envelope.");
    line.option("--key", "FILE", "the code-signing private key (publish keygen)", into(values, "--key"))
        .option("--name", "NAME", "the module's name: letters, digits, '.', '_', '-'", into(values, "--name"))
        .option("--version", "V", "its version: the same characters and '+'", into(values, "--version"))
        .option("--kind", "game|metadata", "what the module is", into(values, "--kind"))
        .option("--in", "LIB", "the module (a shared library, or a metadata file)", into(values, "--in"))
        .option("--out", "ENVELOPE", "where the signed envelope goes", into(values, "--out"));
    if (auto status = line.parse_or_exit(args)) return *status;
    if (auto error = missing(values, {"--key", "--name", "--version", "--kind", "--in", "--out"}))
        return line.usage_error(*error);
    // The kind is parsed into an optional, so an unknown word ends as a usage error instead of
    // reaching the header.
    auto kind = engine::parse_module_kind(values["--kind"]);
    if (!kind) return line.usage_error("--kind must be game or metadata");
    engine::EnvelopeHeader header{*kind, values["--name"], values["--version"]};
    if (!engine::is_valid_module_name(header.name))
        return line.usage_error("--name \"" + header.name + "\" has characters outside the allowed set");
    if (!engine::is_valid_module_version(header.version))
        return line.usage_error("--version \"" + header.version + "\" has characters outside the allowed set");

    // From here on failures are exceptions, not usage errors.
    auto private_pem = tools::read_private_key_file(values["--key"]);
    auto payload = engine::files::read_bytes(values["--in"]);
    // A key made with --purpose lists is refused here with "the private key signs lists, not
    // modules".
    auto envelope = tools::sign_module(private_pem, header, payload);
    const auto& out = values["--out"];
    create_parent(out);
    engine::files::write_atomic(out, envelope);
    // The size printed is the module's own, without the envelope's head and signature.
    std::printf("signed %s %s (%s, %zu bytes) -> %s\n", header.name.c_str(), header.version.c_str(),
                engine::module_kind_name(header.kind), payload.size(), out.c_str());
    return 0;
}

}  // namespace

// The run functions stay local to this unit; these two give them the external names declared for
// the command table.
int tools::keygen_command(const std::vector<std::string>& args) { return run_keygen(args); }
int tools::sign_command(const std::vector<std::string>& args) { return run_sign(args); }
