// "publish bundles": encrypted bundles and the manifest bundle from a resource folder, laid out
// as the packaged data, the resource server or the on-demand server expects, with their list.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/fs/Files.h"
#include "engine/settings/Settings.h"
#include "tools/Subcommands.h"
#include "tools/bundles/BundleBuilder.h"

namespace {

constexpr const char* kUsage =
    "usage: publish bundles --resources DIR --out DIR (--key-file FILE | --settings FILE)\n"
    "                       [--layout bare|packaged|server|on-demand] [--version V]\n"
    "  Builds one encrypted bundle per resource of DIR, named by its lower-cased path with its\n"
    "  suffix (AppRes/Entry/GameEntry.tpl.json -> appres/entry/gameentry.tpl), and the manifest\n"
    "  bundle \"Android\" with the dependencies that templates name by {\"$asset\": \"AppRes/...\"}.\n"
    "  Resources: *.tpl.json object templates, *.atlas.json sprite atlases ({\"sprites\": [...]}),\n"
    "  *.png and *.ppm sprites (optional <file>.meta.json {\"atlas\": \"Tag\"}), anything else as\n"
    "  text assets (code modules: AppRes/Hybrid/<name>.dll.bytes).\n"
    "  --key-file FILE      the 16-character bundle key, alone on the first line\n"
    "  --settings FILE      or the bundle_key of a deployment settings file\n"
    "                       (never on the command line: process listings would show it)\n"
    "  --layout bare        bundles below OUT, no list (the default)\n"
    "  --layout packaged    bundles below OUT/Android, list OUT/VersionFile/Version.txt\n"
    "  --layout server      bundles below OUT, list OUT/Version.txt (path,md5,size)\n"
    "  --layout on-demand   bundles below OUT, list OUT/Version_async.txt\n"
    "  --version V          the list's version line (needed with a list; e.g. 1.0.3.1)\n";

int usage_error(const std::string& error) {
    std::fprintf(stderr, "publish bundles: %s\n%s", error.c_str(), kUsage);
    return 2;
}

struct Layout {
    std::string bundle_folder;          // below OUT
    std::optional<std::string> list;    // below OUT
    bool sizes = false;
};

std::optional<Layout> layout_named(const std::string& name) {
    if (name == "bare") return Layout{"", std::nullopt, false};
    if (name == "packaged") return Layout{"/Android", "/VersionFile/Version.txt", false};
    if (name == "server") return Layout{"", "/Version.txt", true};
    if (name == "on-demand") return Layout{"", "/Version_async.txt", false};
    return std::nullopt;
}

// One "path,md5" (or "path,md5,size") line per bundle after the version line, as the client
// reads resource lists; written whole.
void write_list(const std::string& file, const std::string& version, const std::vector<tools::bundles::BuiltBundle>& built,
                bool sizes) {
    std::string text = "version," + version + "\n";
    for (const auto& bundle : built) {
        text += bundle.name + "," + engine::files::md5_file_hex(bundle.file);
        if (sizes) text += "," + std::to_string(engine::files::file_size(bundle.file));
        text += "\n";
    }
    engine::files::create_directories(engine::files::parent_of(file));
    engine::files::write_atomic(file, text);
}

int run(const std::vector<std::string>& args) {
    std::map<std::string, std::string> values;
    const std::vector<std::string> known = {"--resources", "--out", "--key-file", "--settings", "--layout", "--version"};
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string arg = args[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--key" || arg.rfind("--key=", 0) == 0)
            return usage_error("the key is not taken from the command line; use --key-file or --settings");
        std::optional<std::string> value;
        if (auto equals = arg.find('='); arg.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
        }
        if (std::find(known.begin(), known.end(), arg) == known.end()) return usage_error("unknown option \"" + arg + "\"");
        if (!value) {
            if (i + 1 >= args.size()) return usage_error("option " + arg + " needs a value");
            value = args[++i];
        }
        values[arg] = *value;
    }
    for (const char* needed : {"--resources", "--out"})
        if (!values.count(needed)) return usage_error(std::string("missing option ") + needed);
    if (values.count("--key-file") == values.count("--settings"))
        return usage_error("give exactly one of --key-file and --settings");
    auto layout = layout_named(values.count("--layout") ? values["--layout"] : "bare");
    if (!layout) return usage_error("unknown layout \"" + values["--layout"] + "\"");
    if (layout->list && !values.count("--version")) return usage_error("the layout's list needs --version");

    try {
        std::string key = values.count("--key-file") ? tools::bundles::read_key_file(values["--key-file"])
                                                     : engine::Settings::load(values["--settings"]).bundle_key;
        if (key.empty()) throw tools::bundles::BuildError("the settings give no bundle key");
        auto resources = tools::bundles::scan_resources(values["--resources"]);
        std::string out = values["--out"];
        auto built = tools::bundles::build_bundles(resources, out + layout->bundle_folder, key);
        for (const auto& bundle : built)
            std::printf("bundle %s (%lld bytes)\n", bundle.name.c_str(), static_cast<long long>(engine::files::file_size(bundle.file)));
        if (layout->list) {
            write_list(out + *layout->list, values["--version"], built, layout->sizes);
            std::printf("list %s\n", (out + *layout->list).c_str());
        }
        std::printf("%zu bundles written to %s\n", built.size(), (out + layout->bundle_folder).c_str());
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "publish bundles: %s\n", error.what());
        return 1;
    }
}

const bool registered = tools::register_subcommand({"bundles", "build encrypted bundles and their manifest", run});

}  // namespace
