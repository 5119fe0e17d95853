// What "publish upload" sends, in which group, and what pruning may delete.
#include <gtest/gtest.h>

#include "tools/upload/UploadPlan.h"

namespace patch_tests {
namespace {

using namespace tools::upload;

// Plans uploads from plain values, with no remote and no files on disk. publication() is what is
// to be sent and remote() is what a remote holds and names; plan_upload compares the two and
// returns the groups to send, the paths to purge, the next manifest and the paths to prune. The
// file names say how each one differs between the two sides. The last test reads manifests back
// and gives the parser texts it must refuse.
Publication publication() {
    Publication made;
    made.list_name = "Version.txt";
    made.version = "1.2";
    made.payload = {{"same", "11111111111111111111111111111111", 10},
                    {"changed", "22222222222222222222222222222222", 10},
                    {"resized", "33333333333333333333333333333333", 12},
                    {"unnamed", "44444444444444444444444444444444", 10},
                    {"new", "55555555555555555555555555555555", 10}};
    made.top = {{"Version.txt.patches", "66666666666666666666666666666666", 5},
                {"Version.txt", "77777777777777777777777777777777", 5}};
    return made;
}

// "changed" has the same size but another MD5, "resized" the same MD5 but size 10 instead of 12,
// and "unnamed" is stored but absent from the served list. "old" stands in that list and in
// manifest 7, "older" in manifest 6 alone.
RemoteState remote() {
    RemoteState state;
    state.files = {{"same", 10},
                   {"changed", 10},
                   {"resized", 10},
                   {"unnamed", 10},
                   {"old", 3},
                   {"older", 3},
                   {"Version.txt", 5},
                   {"Version.txt.sig", 5},
                   {".upload-history/00000006.txt", 50},
                   {".upload-history/00000007.txt", 50}};
    state.named = {{"same", "11111111111111111111111111111111"},
                   {"changed", "99999999999999999999999999999999"},
                   {"resized", "33333333333333333333333333333333"},
                   {"old", "88888888888888888888888888888888"}};
    state.manifests = {6, 7};
    state.manifest_files = {{7, {"old", "same"}}, {6, {"older", "same"}}};
    return state;
}

std::vector<std::string> paths(const std::vector<LocalFile>& files) {
    std::vector<std::string> found;
    for (const auto& file : files) found.push_back(file.path);
    return found;
}

TEST(UploadPlan, SendsWhatTheRemoteLacksFirstThenWhatChangedThenTheTopFilesInOrder) {
    // A keep count of 0 turns pruning off, so "old" and "older" stay although the new publication
    // names neither.
    Plan plan = plan_upload(publication(), remote(), 0);
    EXPECT_EQ(paths(plan.new_files), std::vector<std::string>({"new"}));
    // A file the remote's list does not name (or names with other bytes, or another size) is
    // sent again: nothing proves the remote holds these bytes.
    EXPECT_EQ(paths(plan.changed_files), std::vector<std::string>({"changed", "resized", "unnamed"}));
    EXPECT_EQ(paths(plan.top), std::vector<std::string>({"Version.txt.patches", "Version.txt"}));
    // The remote has a signature file that this publication does not bring, so it would no longer
    // belong to the new list.
    EXPECT_EQ(plan.stale_top, std::vector<std::string>({"Version.txt.sig"}));
    // "new" is left out because the remote had no such file before. The top files are listed in
    // any case, even Version.txt.patches, which remote() does not hold.
    EXPECT_EQ(plan.purge, std::vector<std::string>({"changed", "resized", "unnamed", "Version.txt.patches",
                                                    "Version.txt", "Version.txt.sig"}));
    // One more than the highest manifest, 7, padded to eight digits.
    EXPECT_EQ(plan.manifest_path, ".upload-history/00000008.txt");
    EXPECT_TRUE(plan.prune.empty());
    auto named = read_manifest(plan.manifest_text);
    // Five payload files and two top files: the manifest names both groups.
    EXPECT_EQ(named.size(), 7u);
    EXPECT_TRUE(named.count("new") && named.count("Version.txt"));
}

TEST(UploadPlan, PruningKeepsTheLastPublicationsAndWhatTheServedListNames) {
    struct Case {
        int keep;
        std::vector<std::string> pruned;
    };
    // K = 2: this publication and the newest manifest (7); "old" is also named by the list the
    // remote serves. K = 3 keeps manifest 6 and "older" too.
    const std::vector<Case> cases = {
        {2, {".upload-history/00000006.txt", "older"}},
        {3, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(plan_upload(publication(), remote(), c.keep).prune, c.pruned) << c.keep;

    RemoteState unread = remote();
    unread.manifest_files.erase(7);
    // With manifest 7 kept but its contents unknown, the files it names cannot be spared, so
    // planning stops instead of deleting on a guess.
    EXPECT_THROW(plan_upload(publication(), unread, 2), std::logic_error);
    // Keeping one would drop the publication served until now, whose list clients may still be
    // working through. The smallest count that prunes is 2.
    EXPECT_THROW(plan_upload(publication(), remote(), 1), std::invalid_argument);
}

TEST(UploadPlan, ManifestsReadBackAndRefuseOtherTexts) {
    EXPECT_EQ(manifest_number(".upload-history/00000042.txt"), 42);
    for (const char* other : {".upload-history/42.txt", "upload-history/00000042.txt", ".upload-history/0000004x.txt"})
        EXPECT_FALSE(manifest_number(other)) << other;
    // Two files are counted and one is given, as in a manifest that was cut short. The next text
    // has the right count but a path that leaves the folder.
    EXPECT_THROW(read_manifest("tv-upload-manifest 1\nlist Version.txt\nversion 1.0\nfiles 2\na\n"),
                 std::runtime_error);
    EXPECT_THROW(read_manifest("tv-upload-manifest 1\nlist Version.txt\nversion 1.0\nfiles 1\n../a\n"),
                 std::runtime_error);
    EXPECT_THROW(read_manifest("something else\n"), std::runtime_error);
}

}  // namespace
}  // namespace patch_tests
