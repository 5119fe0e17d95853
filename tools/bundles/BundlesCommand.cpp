// "publish bundles": encrypted bundles and the manifest bundle from a resource folder; then, by
// "publish lists", the packaged data, the resource server's folder and the on-demand folder with
// their lists.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/cli/CommandLine.h"
#include "engine/fs/Files.h"
#include "game/launch/DeploymentSettings.h"
#include "tools/Subcommands.h"
#include "tools/bundles/BundleBuilder.h"

namespace {

// Shown by the command line parser; the nested brackets mirror the checks in run(), where the list
// options depend on --version and the signing options on a served folder.
constexpr const char* kSynopsis =
    "--resources DIR --out DIR (--key-file FILE | --settings FILE)\n"
    "[--version V [--server-out DIR] [--packaged-out DIR] [--on-demand-out DIR]\n"
    " [--list-key FILE [--expires-in N(s|m|h|d)]]]";

constexpr const char* kDescription =
    "Builds one encrypted bundle per resource of DIR below OUT, named by its lower-cased path\n"
    "with its suffix (AppRes/Entry/GameEntry.tpl.json -> appres/entry/gameentry.tpl), and the\n"
    "manifest bundle \"Android\" with the dependencies that templates name by\n"
    "{\"$asset\": \"AppRes/...\"}. Use a fresh OUT: the lists take every file below it.\n"
    "Resources: *.tpl.json object templates, *.atlas.json sprite atlases ({\"sprites\": [...]}),\n"
    "*.png and *.ppm sprites (optional <file>.meta.json {\"atlas\": \"Tag\"}), anything else as\n"
    "text assets (code modules: AppRes/Hybrid/<name>.dll.bytes).";

// Runs "publish lists" on the built folder: one lister for every layout keeps the lists alike.
int run_lists(const std::vector<std::string>& args) {
    // Goes through the table rather than calling lists_command directly, so the lists are made by
    // the same entry that "publish lists" uses. Its exit status is handed back unchanged.
    for (const auto& command : tools::subcommands())
        if (command.name == "lists") return command.run(args);
    std::fprintf(stderr, "publish bundles: the \"lists\" command is not available\n");
    return 1;
}

// Works in three stages: check the options, build the bundles, then hand the built folder to
// "publish lists" up to twice. Usage errors return 2 before anything is written; a failed build
// returns 1 and no lists are made.
int run(const std::vector<std::string>& args) {
    std::map<std::string, std::string> values;
    engine::cli::CommandLine line("publish bundles", kSynopsis, kDescription);
    // Makes a setter for one option. An option that was not given leaves no entry in values, which
    // is why the checks below use count(); a repeated option keeps its last value.
    auto into = [&values](const char* name) {
        return [name, &values](const std::string& value) { values[name] = value; };
    };
    line.option("--resources", "DIR", "the resource folder", into("--resources"))
        .option("--out", "DIR", "where the bundles go", into("--out"))
        .option("--key-file", "FILE", "the 16-character bundle key, alone on the first line", into("--key-file"))
        .option("--settings", "FILE",
                "or the bundle_key of a deployment settings file\n"
                "(never on the command line: process listings would show it)",
                into("--settings"))
        .heading("Then, through \"publish lists\", with the lists' version V:")
        .option("--version", "V", "the lists' version", into("--version"))
        .option("--server-out", "DIR", "the resource server's folder and its Version.txt", into("--server-out"))
        .option("--packaged-out", "DIR", "the packaged data: DIR/Android/... and DIR/VersionFile/Version.txt",
                into("--packaged-out"))
        .option("--on-demand-out", "DIR", "the on-demand server's folder and its Version_async.txt",
                into("--on-demand-out"))
        .option("--list-key", "FILE",
                "a list-signing private key: the server's and the on-demand list get\n"
                "their signed metadata beside them (Version.txt.sig,\n"
                "Version_async.txt.sig); see publish lists --help",
                into("--list-key"))
        .option("--expires-in", "N", "how long that metadata stays valid (default 7d)", into("--expires-in"))
        .option("--previous", "DIR",
                "an earlier server or packaged folder: delta patches from its files\n"
                "to the server's, bundle patches sealed under the bundle key (see\n"
                "publish lists --help)",
                into("--previous"));
    auto usage_error = [&line](const std::string& error) { return line.usage_error(error); };
    // Runs on the raw arguments, ahead of the parser, so that a key typed by mistake gets this
    // explanation. "--key-file" is not caught, since only "--key" itself or the prefix "--key="
    // matches. Skipped when help is asked for, so that help still appears.
    if (!engine::cli::wants_help(args))
        for (const auto& arg : args)
            if (arg == "--key" || arg.rfind("--key=", 0) == 0)
                return usage_error("the key is not taken from the command line; use --key-file or --settings");
    // A value here means the run is already decided, by help or by a usage error.
    if (auto status = line.parse_or_exit(args)) return *status;
    for (const char* needed : {"--resources", "--out"})
        if (!values.count(needed)) return usage_error(std::string("missing option ") + needed);
    // Equal counts mean both were given or neither was; each count is 0 or 1.
    if (values.count("--key-file") == values.count("--settings"))
        return usage_error("give exactly one of --key-file and --settings");
    // Any output folder for lists turns the second stage on. Without one, only bundles are built
    // and --version is not needed.
    bool lists = values.count("--server-out") || values.count("--packaged-out") || values.count("--on-demand-out");
    if (lists && !values.count("--version")) return usage_error("the lists need --version");
    // The packaged folder does not count as served, so signing options beside --packaged-out alone
    // are refused rather than silently dropped.
    bool served = values.count("--server-out") || values.count("--on-demand-out");
    if ((values.count("--list-key") || values.count("--expires-in")) && !served)
        return usage_error("--list-key and --expires-in sign the server's lists: give --server-out or --on-demand-out");
    if (values.count("--expires-in") && !values.count("--list-key"))
        return usage_error("--expires-in needs --list-key");
    // Compare without operator[]: it would insert an empty --server-out and make later checks lie.
    auto same_as = [&](const char* other) {
        // at() cannot throw here: the test below calls this only after finding --on-demand-out.
        auto it = values.find(other);
        return it != values.end() && it->second == values.at("--on-demand-out");
    };
    if (values.count("--on-demand-out") && (same_as("--server-out") || same_as("--out")))
        return usage_error("--on-demand-out needs a folder of its own");

    try {
        // Exactly one of the two options is present, as checked above, so the other branch's entry
        // is never touched.
        std::string key = values.count("--key-file") ? tools::bundles::read_key_file(values["--key-file"])
                                                     : DeploymentSettings::load(values["--settings"]).bundle_key;
        // Concerns the settings file, as read_key_file accepts only keys of 16 characters.
        if (key.empty()) throw tools::bundles::BuildError("the settings give no bundle key");
        // The whole folder is scanned before the first bundle is written, so a bad reference or a
        // name clash leaves the output folder untouched.
        auto resources = tools::bundles::scan_resources(values["--resources"]);
        const std::string out = values["--out"];
        auto built = tools::bundles::build_bundles(resources, out, key);
        for (const auto& bundle : built)
            std::printf("bundle %s (%lld bytes)\n", bundle.name.c_str(),
                        static_cast<long long>(engine::files::file_size(bundle.file)));
        std::printf("%zu bundles written to %s\n", built.size(), out.c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "publish bundles: %s\n", error.what());
        return 1;
    }

    // "publish lists" signs the server's lists only: the packaged list arrives inside the app.
    std::vector<std::string> signing;
    // Collected once because both list runs below may need them; it stays empty when neither
    // option was given.
    for (const char* option : {"--list-key", "--expires-in"})
        if (values.count(option)) signing.insert(signing.end(), {option, values[option]});
    if (values.count("--server-out") || values.count("--packaged-out")) {
        // The lister's --resources is this command's --out: it lists the built bundles, not their
        // sources.
        std::vector<std::string> list_args = {"--resources", values["--out"], "--version", values["--version"]};
        // Server and packaged folder share one run, and so the same version and the same input.
        for (const char* folder : {"--server-out", "--packaged-out"})
            if (values.count(folder)) list_args.insert(list_args.end(), {folder, values[folder]});
        // When only the packaged folder is asked for, signing may still have been given for the
        // on-demand folder and must not be passed on here.
        if (values.count("--server-out")) list_args.insert(list_args.end(), signing.begin(), signing.end());
        // Patches lead to the server's files, so --previous is passed on only together with
        // --server-out.
        if (values.count("--server-out") && values.count("--previous")) {
            list_args.insert(list_args.end(), {"--previous", values["--previous"]});
            // Bundle patches are made over the bundles' plain contents: the lister reads the
            // key from where this command read it.
            if (values.count("--key-file"))
                list_args.insert(list_args.end(), {"--bundle-key-file", values["--key-file"]});
            else list_args.insert(list_args.end(), {"--settings", values["--settings"]});
        }
        // A failed run ends the command with the lister's status, and the on-demand folder is not
        // written.
        if (int status = run_lists(list_args)) return status;
    }
    // A run of its own, because the on-demand folder takes the place of --server-out and its list
    // has another name. It gets no --previous, so no patches are asked for here.
    if (values.count("--on-demand-out")) {
        // Same lines as the server's list; the client reads path and MD5 and ignores the size.
        std::vector<std::string> list_args = {"--resources",        values["--out"],    "--version",
                                              values["--version"],  "--server-out",     values["--on-demand-out"],
                                              "--server-list-name", "Version_async.txt"};
        list_args.insert(list_args.end(), signing.begin(), signing.end());
        if (int status = run_lists(list_args)) return status;
    }
    return 0;
}

}  // namespace

// Keeps run() and its helpers local to this file; the table in Subcommands.cpp refers to this
// function.
int tools::bundles_command(const std::vector<std::string>& args) { return run(args); }
