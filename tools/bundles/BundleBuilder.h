#pragma once
// Builds one encrypted bundle per resource of a folder, and the manifest bundle "Android".
// A resource is named by its path below the folder, suffix kept ("AppRes/Hybrid/Game.dll.bytes");
// its bundle file is that name lower-cased, and its asset the text between the last "/" and the
// last "." (case kept). By file name:
//   *.tpl.json    object template "*.tpl" (JSON, see engine/scene/ObjectTemplate.h); every
//                 {"$asset": "AppRes/..."} inside names a resource the template depends on
//   *.atlas.json  sprite atlas "*.atlas": {"sprites": ["a.png", ...]} or
//                 {"sprites": [{"name": "a", "file": "a.png"}]}, files relative to the JSON
//   *.png, *.ppm  sprite; an optional "<file>.meta.json" {"atlas": "Tag"} binds it late to the
//                 atlas of that tag
//   anything else text asset, bytes unchanged
// Files and folders whose names start with "." are skipped.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace tools::bundles {

struct BuildError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class ResourceKind { ObjectTemplate, SpriteAtlas, Sprite, Text };

struct Resource {
    std::string path;    // project path with suffix
    std::string bundle;  // lower-cased path: the bundle's name and relative file
    std::string asset;   // asset name inside the bundle
    ResourceKind kind;
    std::string source;                     // the file it is built from
    std::vector<std::string> dependencies;  // bundle names, in order of first reference
};

// The resources of a folder with their dependencies; BuildError naming the file on a fault
// (malformed JSON, a reference to no resource, two paths that differ only in case).
std::vector<Resource> scan_resources(const std::string& folder);

struct BuiltBundle {
    std::string name;  // bundle name ("appres/entry/gameentry.tpl", "Android")
    std::string file;  // full path written
};

// Writes every bundle and the manifest bundle below `out`; the manifest comes last.
std::vector<BuiltBundle> build_bundles(const std::vector<Resource>& resources, const std::string& out,
                                       const std::string& key);

// The bundle key from a key file (its first line, white space around it dropped); BuildError
// when it is not 16 letters and digits. The message never shows the key.
std::string read_key_file(const std::string& path);

}  // namespace tools::bundles
