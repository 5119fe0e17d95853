/*
 * Turns a folder of source files into encrypted bundles in two passes. scan_resources walks the
 * folder, sorts files into kinds by suffix, orders them by bundle name and resolves the templates'
 * references into dependencies; build_bundles then reads the sources again, writes one bundle for
 * each and collects the manifest's entries as it goes. The scan has to come first, since name
 * clashes and references are checked only there. Images and atlases are opened only while
 * building, so a fault in one shows up after earlier bundles are already on disk. Faults detected
 * here are thrown as BuildError.
 */
#include "tools/bundles/BundleBuilder.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "engine/bundle/BundleManifest.h"
#include "engine/bundle/BundleWriter.h"
#include "engine/bundle/Sprite.h"
#include "engine/bundle/SpriteAtlas.h"
#include "engine/fs/Files.h"
#include "engine/json/Json.h"
#include "engine/scene/ObjectTemplate.h"

namespace tools::bundles {

namespace fs = std::filesystem;

namespace {

const std::string kManifestBundle = "Android";

// Only the text is lower-cased, so the suffix must be passed in lower case or it can never match.
bool ends_with_ci(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && engine::lower_ascii(text.substr(text.size() - suffix.size())) == suffix;
}

// "AppRes/Hybrid/Game.dll.bytes" gives "Game.dll": the last dot ends the name, earlier ones stay.
// A dot that belongs to a folder ("a.b/readme") lies before start and gives "", which
// scan_resources rejects.
std::string asset_name_of(const std::string& path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    std::size_t start = slash == std::string::npos ? 0 : slash + 1;
    if (dot == std::string::npos || dot < start) return "";
    return path.substr(start, dot - start);
}

// Only parse errors are turned into BuildError with the file's name; an error from reading the
// file passes through as it is.
nlohmann::json read_json(const std::string& file) {
    try {
        return engine::json::parse_unordered(engine::files::read_text(file), {},
                                             {engine::bundle_format::kMaxJsonPayload, engine::json::kDefaultMaxDepth});
    } catch (const engine::json::JsonParseError& error) {
        throw BuildError(file + ": not valid JSON (" + error.what() + ")");
    }
}

// Walks the whole tree, so a reference counts at any depth. Repeats are kept, and the caller drops
// them. Objects are visited in key order, because nlohmann::json sorts its keys, so the order does
// not depend on how the template is laid out.
void collect_references(const nlohmann::json& node, std::vector<std::string>& out) {
    if (node.is_object()) {
        if (auto found = node.find("$asset"); found != node.end() && found->is_string())
            out.push_back(found->get<std::string>());
        for (const auto& [key, value] : node.items()) collect_references(value, out);
    } else if (node.is_array()) {
        for (const auto& value : node) collect_references(value, out);
    }
}

std::vector<std::uint8_t> bytes_of(const std::string& file) { return engine::files::read_bytes(file); }

engine::ImageInfo image_info(const std::string& file, const std::vector<std::uint8_t>& bytes) {
    auto info = engine::Sprite::probe(bytes);
    if (!info) throw BuildError(file + ": not a PNG or binary PPM image");
    return *info;
}

// Serves both single sprites and the members of an atlas; the caller picks the name, and the
// sidecar is looked up beside the image in either case.
std::shared_ptr<engine::Sprite> load_sprite(const std::string& file, std::string name) {
    auto bytes = bytes_of(file);
    auto info = image_info(file, bytes);
    std::optional<std::string> tag;
    std::string meta = file + ".meta.json";
    if (engine::files::is_file(meta)) {
        auto tree = read_json(meta);
        // A sidecar without "atlas" is accepted and leaves the sprite untagged; only a value that
        // is not a string is refused.
        if (!tree.is_object() || (tree.contains("atlas") && !tree["atlas"].is_string()))
            throw BuildError(meta + ": expected {\"atlas\": \"Tag\"}");
        if (tree.contains("atlas")) tag = tree["atlas"].get<std::string>();
    }
    return std::make_shared<engine::Sprite>(std::move(name), info, std::move(bytes), std::move(tag));
}

std::shared_ptr<engine::SpriteAtlas> load_atlas(const std::string& file, const std::string& name) {
    auto tree = read_json(file);
    if (!tree.is_object() || !tree.contains("sprites") || !tree["sprites"].is_array())
        throw BuildError(file + ": expected {\"sprites\": [...]}");
    std::string folder = fs::path(file).parent_path().string();
    std::vector<std::shared_ptr<engine::Sprite>> sprites;
    std::set<std::string> names;
    for (const auto& entry : tree["sprites"]) {
        std::string image;
        std::string sprite_name;
        if (entry.is_string()) {
            image = entry.get<std::string>();
        } else if (entry.is_object() && entry.contains("file") && entry["file"].is_string()) {
            image = entry["file"].get<std::string>();
            if (entry.contains("name") && entry["name"].is_string()) sprite_name = entry["name"].get<std::string>();
        } else {
            throw BuildError(file + ": a sprite entry is a file name or {\"name\": ..., \"file\": ...}");
        }
        // An empty "name" is treated like a missing one: "icons/a.png" becomes "a".
        if (sprite_name.empty()) sprite_name = fs::path(image).stem().string();
        // Checked after the default name is filled in, so "x/a.png" and "y/a.png" clash unless one
        // of them is given a name.
        if (!names.insert(sprite_name).second) throw BuildError(file + ": sprite \"" + sprite_name + "\" listed twice");
        std::string image_file = folder + "/" + image;
        if (!engine::files::is_file(image_file))
            throw BuildError(file + ": sprite file " + image_file + " does not exist");
        sprites.push_back(load_sprite(image_file, sprite_name));
    }
    return std::make_shared<engine::SpriteAtlas>(name, std::move(sprites));
}

}  // namespace

std::vector<Resource> scan_resources(const std::string& folder) {
    if (!engine::files::is_directory(folder)) throw BuildError(folder + ": no such folder");
    std::vector<Resource> resources;
    std::error_code error;
    fs::recursive_directory_iterator it(folder, error), end;
    if (error) throw BuildError(folder + ": " + error.message());
    for (; it != end; it.increment(error)) {
        if (error) throw BuildError(folder + ": " + error.message());
        std::string file_name = it->path().filename().string();
        if (!file_name.empty() && file_name.front() == '.') {
            // Skipping the entry alone would still let the iterator descend into the hidden
            // folder.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // Folders are passed over here, yet the iterator still goes into them.
        if (!it->is_regular_file()) continue;
        std::string relative = fs::relative(it->path(), folder).generic_string();
        // Must come before the suffix tests below, or sidecars would end up as text assets.
        if (ends_with_ci(relative, ".meta.json")) continue;  // sidecar of an image
        Resource resource;
        resource.source = it->path().string();
        if (ends_with_ci(relative, ".tpl.json")) {
            resource.kind = ResourceKind::ObjectTemplate;
            // Drops the five characters of ".json": "Entry/GameEntry.tpl.json" becomes
            // "Entry/GameEntry.tpl", the form that "$asset" references use.
            resource.path = relative.substr(0, relative.size() - 5);
        } else if (ends_with_ci(relative, ".atlas.json")) {
            resource.kind = ResourceKind::SpriteAtlas;
            resource.path = relative.substr(0, relative.size() - 5);
        } else if (ends_with_ci(relative, ".png") || ends_with_ci(relative, ".ppm")) {
            resource.kind = ResourceKind::Sprite;
            resource.path = relative;
        } else {
            resource.kind = ResourceKind::Text;
            resource.path = relative;
        }
        resource.bundle = engine::lower_ascii(resource.path);
        resource.asset = asset_name_of(resource.path);
        // Also keeps every resource clear of the manifest bundle's name, which has no suffix.
        if (resource.asset.empty())
            throw BuildError(resource.source + ": the resource name needs a suffix (a \".\" after its last \"/\")");
        resources.push_back(std::move(resource));
    }
    // Directory iteration has no defined order; sorting makes the bundle and manifest order the
    // same on every run.
    std::sort(resources.begin(), resources.end(),
              [](const Resource& a, const Resource& b) { return a.bundle < b.bundle; });

    // Holds pointers into resources, so the vector must not grow or be reordered from here on; the
    // loop below changes only the dependencies.
    std::map<std::string, const Resource*> by_bundle;
    for (const auto& resource : resources) {
        auto [found, added] = by_bundle.emplace(resource.bundle, &resource);
        if (!added)
            throw BuildError(resource.source + " and " + found->second->source + " name the same bundle " +
                             resource.bundle);
    }
    for (auto& resource : resources) {
        if (resource.kind != ResourceKind::ObjectTemplate) continue;
        auto tree = read_json(resource.source);
        if (!tree.is_object()) throw BuildError(resource.source + ": an object template is a JSON object");
        std::vector<std::string> references;
        collect_references(tree, references);
        for (const auto& reference : references) {
            // References are matched without regard to case, just as bundle names are formed.
            std::string bundle = engine::lower_ascii(reference);
            if (!by_bundle.count(bundle))
                throw BuildError(resource.source + ": {\"$asset\": \"" + reference + "\"} names no resource of " +
                                 folder);
            // A template may name itself, but a bundle is not listed as its own dependency.
            if (bundle == resource.bundle) continue;
            if (std::find(resource.dependencies.begin(), resource.dependencies.end(), bundle) ==
                resource.dependencies.end())
                resource.dependencies.push_back(bundle);
        }
    }
    return resources;
}

std::vector<BuiltBundle> build_bundles(const std::vector<Resource>& resources, const std::string& out,
                                       const std::string& key) {
    std::vector<BuiltBundle> built;
    std::vector<engine::BundleManifest::Entry> entries;
    for (const auto& resource : resources) {
        // A new writer for each resource keeps every bundle to a single resource.
        engine::BundleWriter writer;
        switch (resource.kind) {
            case ResourceKind::ObjectTemplate:
                writer.add_object_template(engine::ObjectTemplate(resource.asset, read_json(resource.source)));
                break;
            case ResourceKind::SpriteAtlas:
                writer.add_atlas(*load_atlas(resource.source, resource.asset));
                break;
            case ResourceKind::Sprite:
                writer.add_sprite(*load_sprite(resource.source, resource.asset));
                break;
            case ResourceKind::Text:
                writer.add_text(resource.asset, bytes_of(resource.source));
                break;
        }
        // The bundle name holds slashes, so its parent folders are made first.
        std::string file = out + "/" + resource.bundle;
        engine::files::create_directories(engine::files::parent_of(file));
        writer.write(file, key);
        built.push_back({resource.bundle, file});
        // Every resource gets an entry, also one with no dependencies.
        entries.emplace_back(resource.bundle, resource.dependencies);
    }
    engine::BundleWriter manifest;
    manifest.add_manifest(engine::BundleManifest(std::move(entries)));
    std::string file = out + "/" + kManifestBundle;
    // With no resources the loop above has made no folder, and the manifest is still written.
    engine::files::create_directories(out);
    manifest.write(file, key);
    built.push_back({kManifestBundle, file});
    return built;
}

std::string read_key_file(const std::string& path) {
    std::string text;
    try {
        text = engine::files::read_text(path);
    } catch (const std::exception& error) {
        throw BuildError("cannot read the key file: " + std::string(error.what()));
    }
    auto line_end = text.find('\n');
    // Without a line break line_end is npos and substr takes the whole text. The trimming below
    // also removes the carriage return of a CRLF file.
    std::string key = text.substr(0, line_end);
    // The classification functions of <cctype> need a value in unsigned char range; a negative
    // char would be undefined behaviour.
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!key.empty() && is_space(static_cast<unsigned char>(key.back()))) key.pop_back();
    std::size_t start = 0;
    while (start < key.size() && is_space(static_cast<unsigned char>(key[start]))) ++start;
    key = key.substr(start);
    bool sound =
        key.size() == 16 && std::all_of(key.begin(), key.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    // Names the file but not its content, so the key cannot end up in a log.
    if (!sound) throw BuildError(path + ": the bundle key must be 16 letters and digits");
    return key;
}

}  // namespace tools::bundles
