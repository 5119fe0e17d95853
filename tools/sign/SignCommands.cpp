// "publish keygen" and "publish sign": the code-signing key pair and signed module envelopes.
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/fs/Files.h"
#include "tools/Subcommands.h"
#include "tools/sign/ModuleSigner.h"

namespace {

constexpr const char* kKeygenUsage =
    "usage: publish keygen --out-private FILE --out-public FILE [--purpose modules|lists] [--force]\n"
    "  Makes an Ed25519 signing key pair for one purpose (default modules). The private key\n"
    "  (PEM after a \"purpose:\" line, mode 0600) stays with the publisher; the public key (64 hex\n"
    "  digits) goes into the deployment settings: code_signing_public_key for modules\n"
    "  (publish sign), list_signing_public_keys for lists (publish lists --list-key). A key\n"
    "  signs only for its purpose. An existing private key file is kept unless --force is given.\n";

constexpr const char* kSignUsage =
    "usage: publish sign --key FILE --name NAME --version V --kind game|metadata --in LIB --out ENVELOPE\n"
    "  Wraps a module (a shared library, or a metadata file) in a signed envelope.\n"
    "  NAME and V: letters, digits, '.', '_', '-' (V also '+').\n";

// "--name value" and "--name=value" pairs: every one of `known` is required, those of `optional`
// may be left out; flags listed in `flags` take no value.
struct Options {
    std::map<std::string, std::string> values;
    std::string error;
    bool help = false;
};

Options parse_options(const std::vector<std::string>& args, const std::vector<std::string>& known,
                      const std::vector<std::string>& flags = {}, const std::vector<std::string>& optional = {}) {
    Options out;
    auto is_in = [](const std::vector<std::string>& list, const std::string& item) {
        for (const auto& entry : list)
            if (entry == item) return true;
        return false;
    };
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "--help" || arg == "-h") {
            out.help = true;
            return out;
        }
        std::optional<std::string> value;
        if (auto equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        if (is_in(flags, arg) && !value) {
            out.values[arg] = std::string("1");  // a moved string: GCC 12 misreads assign(const char*) at -O2
            continue;
        }
        if (!is_in(known, arg) && !is_in(optional, arg)) {
            out.error = "unknown option \"" + arg + "\"";
            return out;
        }
        if (!value) {
            if (i + 1 >= args.size()) {
                out.error = "option " + arg + " needs a value";
                return out;
            }
            value = args[++i];
        }
        out.values[arg] = *value;
    }
    for (const auto& name : known)
        if (!out.values.count(name)) {
            out.error = "missing option " + name;
            return out;
        }
    return out;
}

int usage_error(const char* command, const std::string& error, const char* usage) {
    std::fprintf(stderr, "publish %s: %s\n%s", command, error.c_str(), usage);
    return 2;
}

void create_parent(const std::string& path) {
    auto parent = engine::files::parent_of(path);
    if (!parent.empty()) engine::files::create_directories(parent);
}

int run_keygen(const std::vector<std::string>& args) {
    auto options = parse_options(args, {"--out-private", "--out-public"}, {"--force"}, {"--purpose"});
    if (options.help) {
        std::fputs(kKeygenUsage, stdout);
        return 0;
    }
    if (!options.error.empty()) return usage_error("keygen", options.error, kKeygenUsage);
    const std::string purpose_text = options.values.count("--purpose") ? options.values["--purpose"] : "modules";
    if (purpose_text != "modules" && purpose_text != "lists")
        return usage_error("keygen", "--purpose must be modules or lists", kKeygenUsage);
    const auto purpose = purpose_text == "lists" ? tools::KeyPurpose::Lists : tools::KeyPurpose::Modules;
    const auto& private_path = options.values["--out-private"];
    const auto& public_path = options.values["--out-public"];
    if (private_path == public_path)
        return usage_error("keygen", "--out-private and --out-public name the same file", kKeygenUsage);
    if (engine::files::exists(private_path) && !options.values.count("--force")) {
        std::fprintf(stderr, "publish keygen: %s exists; pass --force to replace the key\n", private_path.c_str());
        return 1;
    }
    auto pair = tools::generate_signing_key(purpose);
    create_parent(private_path);
    create_parent(public_path);
    tools::write_private_key_file(private_path, pair.private_pem);
    engine::files::write_atomic(public_path, pair.public_hex + "\n");
    std::printf("wrote the %s-signing private key %s (mode 0600) and public key %s\n",
                purpose == tools::KeyPurpose::Lists ? "list" : "module", private_path.c_str(), public_path.c_str());
    return 0;
}

int run_sign(const std::vector<std::string>& args) {
    auto options = parse_options(args, {"--key", "--name", "--version", "--kind", "--in", "--out"});
    if (options.help) {
        std::fputs(kSignUsage, stdout);
        return 0;
    }
    if (!options.error.empty()) return usage_error("sign", options.error, kSignUsage);
    auto kind = engine::parse_module_kind(options.values["--kind"]);
    if (!kind) return usage_error("sign", "--kind must be game or metadata", kSignUsage);
    engine::EnvelopeHeader header{*kind, options.values["--name"], options.values["--version"]};
    if (!engine::is_valid_module_name(header.name))
        return usage_error("sign", "--name \"" + header.name + "\" has characters outside the allowed set", kSignUsage);
    if (!engine::is_valid_module_version(header.version))
        return usage_error("sign", "--version \"" + header.version + "\" has characters outside the allowed set",
                           kSignUsage);

    auto private_pem = tools::read_private_key_file(options.values["--key"]);
    auto payload = engine::files::read_bytes(options.values["--in"]);
    auto envelope = tools::sign_module(private_pem, header, payload);
    const auto& out = options.values["--out"];
    create_parent(out);
    engine::files::write_atomic(out, envelope);
    std::printf("signed %s %s (%s, %zu bytes) -> %s\n", header.name.c_str(), header.version.c_str(),
                engine::module_kind_name(header.kind), payload.size(), out.c_str());
    return 0;
}

const bool registered_keygen =
    tools::register_subcommand({"keygen", "make an Ed25519 signing key pair (modules or lists)", run_keygen});
const bool registered_sign = tools::register_subcommand({"sign", "wrap a code module in a signed envelope", run_sign});

}  // namespace
