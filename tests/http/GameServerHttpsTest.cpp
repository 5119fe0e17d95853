// A game server named by an https:// address in the deployment settings: its certificate is
// verified like any other server's, so a server the client cannot trust gets no request.
#include <gtest/gtest.h>

#include "game/launch/DeploymentSettings.h"
#include "game/launch/GameDefine.h"
#include "game/net/NetUrl.h"
#include "tests/http/HttpClientFixture.h"

namespace {

using testing_support::TestHttpServer;

class GameServerHttpsTest : public testing_support::HttpClientTest {};

TEST_F(GameServerHttpsTest, AnHttpsGameServerIsAcceptedAndAnUntrustedCertificateRefused) {
    const auto tls = testing_support::make_test_certificate(dir.path() / "tls");
    TestHttpServer secure(tls);
    secure.route("/tv3update", R"({"code":0,"ecp":0,"data":{"status":"1","url":"https://127.0.0.1/res/"}})");

    const std::string file =
        dir.write("deploy/settings.json", "{\"server_release_url\": \"" + secure.base_url() +
                                              "\", \"server_test_url\": \"" + secure.base_url() + "/qvx\"}");
    DeploymentSettings settings = DeploymentSettings::load(file);
    GameDefine::configure(settings);
    const std::string address = NetUrl().GetUrl("/tv3update", false);
    ASSERT_EQ(address, secure.url("/tv3update"));

    auto refused = fetch(address);
    expect_failed_without_body(*refused, engine::HttpResult::ConnectionError);
    EXPECT_NE(refused->error().find("certificate"), std::string::npos) << refused->error();
    EXPECT_EQ(secure.requests("/tv3update"), 0);

    start_engine({tls.certificate_file});  // the same server, now under a trusted authority
    auto trusted = fetch(address);
    ASSERT_EQ(trusted->result(), engine::HttpResult::Success) << trusted->error();
    EXPECT_EQ(secure.requests("/tv3update"), 1);
    m_engine.reset();  // close its connection before the server stops
}

}  // namespace
