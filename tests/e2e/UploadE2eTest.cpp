// The sample game uploaded with "publish upload" to a WebDAV remote on 127.0.0.1, then a
// cold start of the real runner updating from that remote.
#include "E2e.h"

#include "engine/fs/Files.h"
#include "support/WebdavRemote.h"

namespace e2e {
namespace {

TEST_F(E2eTest, AClientUpdatesFromWhatPublishUploadSent) {
    testing_support::WebdavRemote remote;
    if (!remote.start(m_dir.path() / "webdav")) GTEST_SKIP() << remote.error();
    // Side by side, as the client derives the on-demand address: "pub/" gives "pub_async/".
    for (const auto& [folder, target] : {std::pair{"server", "dav:pub"}, std::pair{"server_async", "dav:pub_async"}}) {
        int status = -1;
        auto out = run_to_end({E2E_PUBLISH_TOOL, "upload", "--from", (examples() / folder).string(), "--remote", target,
                               "--rclone-config", remote.config().string()},
                              120, &status);
        ASSERT_TRUE(out.has_value()) << "publish upload did not finish";
        ASSERT_EQ(status, 0) << *out;
    }
    const std::string resource_url = "http://127.0.0.1:" + std::to_string(remote.port()) + "/pub/";
    start_game_server(resource_url);
    write_settings();
    std::vector<std::string> args = base_args("agree-and-enter.json");
    // On after the hand-over until the game's on-demand piece came.
    args.insert(args.end(), {"--exit-after-entry", "60", "--timeout", "60"});
    auto result = run_until_logged(args, "sample game: on-demand note: ");
    ASSERT_EQ(result.status, 0) << result.err;
    EXPECT_TRUE(result.events.logged("sample game version 2 running")) << result.err;
    EXPECT_TRUE(result.events.logged_containing("sample game: on-demand note: ")) << result.err;
    const std::string game = "appres/hybrid/game.dll.bytes";
    // The module came as the patch the upload sent, not whole.
    EXPECT_EQ(result.events.http_count_containing(resource_url + "patches/" + game + "/"), 1u);
    EXPECT_EQ(result.events.http_count_containing(resource_url + game), 0u);
    EXPECT_EQ(engine::files::md5_file_hex((data() / game).string()),
              engine::files::md5_file_hex((examples() / "server" / game).string()));
}

}  // namespace
}  // namespace e2e
