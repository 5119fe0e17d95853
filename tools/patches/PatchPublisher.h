#pragma once
// "publish lists --previous DIR...": delta patches from the copies earlier publications gave
// out to the files of this one, and the patch index beside the list. For every file of this
// publication that is large enough and that an earlier folder holds with other bytes, one
// patch per distinct earlier copy, kept when it saves enough. With the bundle key, a file whose
// copies are both bundles under it gets a bundle patch (made over their plain images and
// sealed, engine/patch/BundlePatch.h) instead. Layout below the server folder:
//   <list>.patches                                   the index (game/update/PatchIndex.h)
//   patches/<path>/<base-md5>-<result-md5>.zst       one patch (.sealed: a bundle patch)
// Every patch is applied once with the client's applier before it is kept.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "engine/cli/CommandLine.h"
#include "tools/patches/PatchMaker.h"

namespace tools::patches {

struct PublishOptions {
    // Earlier server folders (DIR/Version.txt, files at DIR/<path>) and packaged folders
    // (DIR/VersionFile/Version.txt, files at DIR/Android/<path>).
    std::vector<std::string> previous;
    std::int64_t min_size = 32 * 1024;
    int min_saving_percent = 20;  // a patch must be at most (100 - this) % of the file
    PatchSettings settings;
    // The bundle key (from --bundle-key-file or --settings, never the command line); empty:
    // bundles get plain patches, which save nothing.
    std::string bundle_key;
};

// The patch options (--previous, --patch-min-size, ...) of a command, into `options`; a bad
// value is a usage error naming the option.
void add_options(engine::cli::CommandLine& line, PublishOptions& options);

struct PublishedFile {
    std::string path;  // as listed
    std::string file;  // where its bytes are
    std::string md5;
    std::int64_t size = 0;
};

struct Summary {
    std::size_t patches = 0;
    std::int64_t patch_bytes = 0;  // all patches written
    std::int64_t whole_bytes = 0;  // the files they stand for, once per patch
};

// Writes the patches and the index into `server_out` (before the list is written, so the list
// never names a patch that is not there). std::runtime_error naming the folder or file when an
// earlier folder cannot be read.
Summary publish_patches(const std::vector<PublishedFile>& files, const std::string& server_out,
                        const std::string& list_name, const std::string& version, const PublishOptions& options);

}  // namespace tools::patches
