// Attacks on the resource lists with list signing on, through the real runner, the
// development server as game server and as resource server or nginx as resource server. Each
// row serves what an attacker on the network path or on the server could serve, and checks
// what the client asked for, what it stored and recorded, and the line it logged; then the
// genuine next version is served and must be taken. The settings hold two list keys, the
// second one new (a rotation). Without list keys, the pinning list is still taken.
#include "Harness.h"

#include <chrono>

#include "engine/prefs/Prefs.h"
#include "game/update/AcceptedListVersions.h"
#include "game/update/ListMetadata.h"

namespace reliability {
namespace {

constexpr const char* kGame = "appres/hybrid/game.dll.bytes";
constexpr const char* kMarker = "appres/marker.bytes";  // differs in every version
constexpr std::int64_t kDay = 24 * 3600;

std::int64_t now_utc() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string replace_line(std::string list, const std::string& path, const std::string& line) {
    const auto at = list.find("\n" + path + ",") + 1;
    return list.replace(at, list.find('\n', at) - at, line);
}

std::string first_line_of(const fs::path& file) {
    const std::string text = read_text(file);
    return text.substr(0, text.find('\n'));
}

// No list or file of the start-up update was refused.
bool nothing_refused(const RunResult& run) {
    return !run.events.logged_containing("Update: resource list ") &&
           !run.events.logged_containing("Update: download refused");
}

std::string line_of(const std::string& list, const std::string& path) {
    const auto at = list.find("\n" + path + ",") + 1;
    return list.substr(at, list.find('\n', at) - at);
}

enum class Server { DevServer, Nginx };

class ListAttacks;

// What the client does with what a row served.
enum class After {
    Waits,         // stays on the loading screen, asking again
    RunsPackaged,  // hands over to the packaged game, nothing downloaded
    RunsUpdated,   // updates and hands over to version 2
};

struct Attack {
    const char* name;
    void (*serve)(ListAttacks& test);  // fills the served folder
    const char* line;                  // the game log's line for it (its start)
    const char* engine_line;           // the engine log's line (its start)
    After after;
    bool metadata_passes;         // then the list itself is checked (it is asked for with the metadata)
    bool module_fetched;          // the game module was asked for
    const char* accepted;         // the highest accepted version afterwards ("": none)
    bool updated_before = false;  // the install took 1.0.3.3 before the attack
};

std::ostream& operator<<(std::ostream& out, const Attack& attack) { return out << attack.name; }

class ListAttacks : public ReliabilityTest, public ::testing::WithParamInterface<std::tuple<Attack, Server>> {
public:
    fs::path served() const { return work() / "www" / "server"; }
    fs::path keys() const { return work() / "keys"; }
    static fs::path list_key() { return examples() / "keys" / "list-signing.pem"; }

    // publish lists of the sample's version-2 bundles with a marker naming the version, into
    // the served folder (emptied first), signed with `key` as at `published` (0: now).
    void publish(const std::string& version, const fs::path& key, std::int64_t published = 0,
                 const std::string& expires_in = "7d") {
        const fs::path resources = work() / ("resources-" + version);
        if (!fs::exists(resources)) {
            copy_sample_bundles(resources);
            write_text(resources / kMarker, "marker of " + version);
        }
        fs::remove_all(served());
        std::vector<std::string> argv = {publish_program(), "lists",      "--resources",  resources.string(),
                                         "--version",       version,      "--server-out", served().string(),
                                         "--list-key",      key.string(), "--expires-in", expires_in};
        if (published) argv.insert(argv.end(), {"--published-at", std::to_string(published)});
        std::string output;
        ASSERT_TRUE(run_tool(argv, 120, &output)) << output;
    }
    void publish_genuine(const std::string& version) { publish(version, list_key()); }
    // A list-signing key pair of this test's own; returns the private key file.
    fs::path make_key(const std::string& name) {
        std::string output;
        EXPECT_TRUE(run_tool({publish_program(), "keygen", "--purpose", "lists", "--out-private",
                              (keys() / (name + ".pem")).string(), "--out-public", (keys() / (name + ".pub")).string()},
                             60, &output))
            << output;
        return keys() / (name + ".pem");
    }
    // The pinning list: version 999.0.0.0 with one real file, no metadata.
    void pin() {
        set_list("version,999.0.0.0\n" + line_of_game() + "\n");
        fs::remove(served() / "Version.txt.sig");
    }
    std::string line_of_game() const;
    std::string list() const { return read_text(served() / "Version.txt"); }
    void set_list(const std::string& text) { write_text(served() / "Version.txt", text); }

    std::optional<std::string> accepted_version() {
        auto store = engine::open_sqlite_preferences((data() / engine::Prefs::kFileName).string());
        return store->get(AcceptedListVersions::key_of("Version.txt"));
    }
    // Requests of the last run for exactly this path below the resource address.
    std::size_t requests(const RunResult& run, const std::string& path) const { return requests(run.events, path); }
    std::size_t requests(const Events& events, const std::string& path) const {
        const auto urls = events.http_urls();
        return static_cast<std::size_t>(std::count(urls.begin(), urls.end(), m_resource_url + path));
    }

    std::string m_resource_url;
};

std::string ListAttacks::line_of_game() const { return line_of(list(), kGame); }

// Rows that alter a genuine publication on the server or on the way.
void flip_byte(const fs::path& file) {
    std::string bytes = read_text(file);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
    write_text(file, bytes);
}

const Attack kAttacks[] = {
    {"FileBytesChanged",
     [](ListAttacks& t) {
         t.publish_genuine("1.0.3.2");
         flip_byte(t.served() / kGame);
     },
     "Download MD5 mismatch ", "Update: download refused, MD5 mismatch ", After::Waits, true, true, "1.0.3.2"},
    {"FileAndItsMd5ChangedInTheList",
     [](ListAttacks& t) {
         t.publish_genuine("1.0.3.2");
         flip_byte(t.served() / kGame);
         const std::string bytes = read_text(t.served() / kGame);
         t.set_list(replace_line(t.list(), kGame,
                                 std::string(kGame) + "," + md5_hex(bytes) + "," + std::to_string(bytes.size())));
     },
     "Resource list refused (list changed): ", "Update: resource list Version.txt refused (list changed): ",
     After::Waits, true, false, ""},
    {"RollbackToAnOlderSignedList", [](ListAttacks& t) { t.publish_genuine("1.0.3.2"); },
     "Resource list refused (rollback): version 1.0.3.2 is lower than the accepted 1.0.3.3",
     "Update: resource list Version.txt refused (rollback): ", After::Waits, false, false, "1.0.3.3", true},
    {"RollbackBelowThePackage", [](ListAttacks& t) { t.publish_genuine("1.0.3.0"); },
     "Resource list refused (rollback): version 1.0.3.0 is lower than the accepted 1.0.3.1",
     "Update: resource list Version.txt refused (rollback): ", After::RunsPackaged, false, false, ""},
    {"FreezeWithExpiredMetadata",
     [](ListAttacks& t) { t.publish("1.0.3.2", ListAttacks::list_key(), now_utc() - 10 * kDay, "7d"); },
     "Resource list refused (expired): ", "Update: resource list Version.txt refused (expired): ", After::Waits, false,
     false, ""},
    {"MixAndMatchOfTwoVersions",
     [](ListAttacks& t) {
         t.publish_genuine("1.0.3.2");
         const std::string older = t.list();
         const std::string older_marker = read_text(t.served() / kMarker);
         t.publish_genuine("1.0.3.3");
         t.set_list(replace_line(t.list(), kMarker, line_of(older, kMarker)));
         write_text(t.served() / kMarker, older_marker);
     },
     "Resource list refused (list changed): ", "Update: resource list Version.txt refused (list changed): ",
     After::Waits, true, false, ""},
    {"ListWithoutMetadata",
     [](ListAttacks& t) {
         t.publish_genuine("1.0.3.2");
         fs::remove(t.served() / "Version.txt.sig");
     },
     "Resource list refused (no metadata): ", "Update: resource list Version.txt refused (no metadata): ", After::Waits,
     false, false, ""},
    {"SignedWithAnotherKey", [](ListAttacks& t) { t.publish("1.0.3.2", t.make_key("other")); },
     "Resource list refused (unknown key): ", "Update: resource list Version.txt refused (unknown key): ", After::Waits,
     false, false, ""},
    {"SignedWithTheModuleKey",
     [](ListAttacks& t) {
         // The publisher refuses a module key for lists: relabelled, as a thief of it would.
         std::string pem = read_text(examples() / "keys" / "signing.pem");
         // Keys made before key purposes existed have no purpose line: they are module keys.
         if (pem.rfind("purpose:", 0) == 0) pem.replace(0, pem.find('\n'), "purpose: lists");
         else pem.insert(0, "purpose: lists\n");
         write_text(t.keys() / "module-as-list.pem", pem);
         fs::permissions(t.keys() / "module-as-list.pem", fs::perms::owner_read | fs::perms::owner_write);
         t.publish("1.0.3.2", t.keys() / "module-as-list.pem");
     },
     "Resource list refused (unknown key): ", "Update: resource list Version.txt refused (unknown key): ", After::Waits,
     false, false, ""},
    {"VersionPinning999Unsigned",
     [](ListAttacks& t) {
         t.publish_genuine("1.0.3.2");
         t.pin();
     },
     "Resource list refused (no metadata): ", "Update: resource list Version.txt refused (no metadata): ", After::Waits,
     false, false, ""},
    {"EndlessMetadata",
     [](ListAttacks& t) {
         t.publish_genuine("1.0.3.2");
         write_text(t.served() / "Version.txt.sig", std::string(list_metadata::kMaxFileBytes + 1, 'x'));
     },
     "Resource list refused (malformed metadata): the metadata is larger than 33554432 bytes",
     "Update: resource list Version.txt refused (malformed metadata): ", After::Waits, false, false, ""},
    {"SignedWithTheSecondConfiguredKey", [](ListAttacks& t) { t.publish("1.0.3.2", t.keys() / "rotation.pem"); }, "",
     "", After::RunsUpdated, true, true, "1.0.3.2"},
};

TEST_P(ListAttacks, IsRefusedAndTheGenuineNextVersionIsTakenAfterIt) {
    const auto& [attack, server] = GetParam();
    make_key("rotation");
    if (server == Server::Nginx) {
        fs::create_directories(served());
        if (!m_nginx.start(work() / "www")) GTEST_SKIP() << m_nginx.error();
        start_game_server(m_nginx.url("/server/"));
    } else {
        start_game_server("", served());
    }
    m_resource_url = res_url();
    write_settings("settings.template.json", {}, ListSigning::On);
    Json settings = Json::parse(read_text(settings_file()));
    settings["list_signing_public_keys"].push_back(first_line_of(keys() / "rotation.pub"));
    write_text(settings_file(), settings.dump(2));

    if (attack.updated_before) {
        publish_genuine("1.0.3.3");
        auto before = run_to_hand_over();
        ASSERT_EQ(before.status, 0) << before.err;
        expect_update_complete(served());
    }
    attack.serve(*this);
    const std::string record_before = read_record(data()).version;

    // Refused, and asked again.
    auto refused_and_asked_again = [&, &attack = attack](const Events& events) {
        return events.logged_containing(attack.line) && events.logged_containing(attack.engine_line) &&
               std::max(requests(events, "Version.txt.sig"), requests(events, kGame)) >= 2;
    };
    auto result = attack.after == After::Waits ? run_until(runner_args("agree-and-enter.json", {}, true),
                                                           "the refusal and a second request", refused_and_asked_again)
                                               : run_to_hand_over();
    switch (attack.after) {
        case After::Waits:
            EXPECT_TRUE(result.stopped_while_waiting()) << result.err;
            break;
        case After::RunsPackaged:
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(result.events.logged_containing("sample game version 1 running"));
            EXPECT_EQ(requests(result, "Version.txt.sig"), 1u);
            break;
        case After::RunsUpdated:
            ASSERT_EQ(result.status, 0) << result.err;
            EXPECT_TRUE(result.events.logged_containing("sample game version 2 running"));
            expect_update_complete(served());
            break;
    }
    // What was asked for, stored and recorded, and said.
    EXPECT_GE(requests(result, "Version.txt.sig"), 1u);
    // The list goes out with each metadata request (the last one's may still have been on its
    // way when the runner stopped).
    EXPECT_LE(requests(result, "Version.txt"), requests(result, "Version.txt.sig") + 1);
    if (attack.metadata_passes) {
        EXPECT_GT(requests(result, "Version.txt"), 0u);
    }
    EXPECT_EQ(requests(result, kGame) > 0, attack.module_fetched);
    if (attack.after != After::RunsUpdated) {
        EXPECT_EQ(read_record(data()).version, record_before) << "the record is as it was";
        for (const auto& file : files_below(data()))
            EXPECT_TRUE(attack.updated_before || is_client_own(file)) << file << " stored";
    }
    EXPECT_EQ(accepted_version().value_or(""), attack.accepted);
    if (*attack.line) {
        EXPECT_TRUE(result.events.logged_containing(attack.line)) << attack.line;
        EXPECT_TRUE(result.events.logged_containing(attack.engine_line)) << attack.engine_line;
    } else {
        EXPECT_TRUE(nothing_refused(result));
    }

    // The genuine next version is taken.
    const std::string next = attack.updated_before ? "1.0.3.4" : "1.0.3.3";
    publish_genuine(next);
    auto genuine = run_to_hand_over();
    ASSERT_EQ(genuine.status, 0) << genuine.err;
    EXPECT_TRUE(genuine.events.logged_containing("sample game version 2 running"));
    EXPECT_TRUE(nothing_refused(genuine));
    expect_update_complete(served());
    EXPECT_EQ(read_record(data()).version, next);
    EXPECT_EQ(accepted_version(), next);
}

// Without list keys the client does as it always did: the same pinning list is taken, and every
// genuine version after it is passed over until the data folder is wiped.
using WithoutListKeys = ListAttacks;

TEST_F(WithoutListKeys, APinningListIsTakenAndHoldsBackTheGenuineNextVersion) {
    start_game_server("", served());
    m_resource_url = res_url();
    write_settings();
    publish_genuine("1.0.3.2");
    pin();
    auto pinned = run_to_hand_over();
    ASSERT_EQ(pinned.status, 0) << pinned.err;
    EXPECT_EQ(requests(pinned, "Version.txt.sig"), 0u) << "no metadata is asked for";
    EXPECT_EQ(read_record(data()).version, "999.0.0.0");

    publish_genuine("1.0.3.3");
    auto after = run_to_hand_over();
    ASSERT_EQ(after.status, 0) << after.err;
    EXPECT_TRUE(after.events.logged("VersionCompare version1:1.0.3.3 version2:999.0.0.0"));
    EXPECT_EQ(requests(after, kMarker), 0u);
    EXPECT_EQ(read_record(data()).version, "999.0.0.0");
}

INSTANTIATE_TEST_SUITE_P(Table, ListAttacks,
                         ::testing::Combine(::testing::ValuesIn(kAttacks),
                                            ::testing::Values(Server::DevServer, Server::Nginx)),
                         [](const auto& test) {
                             return std::string(std::get<0>(test.param).name) +
                                    (std::get<1>(test.param) == Server::Nginx ? "_Nginx" : "_DevServer");
                         });

}  // namespace
}  // namespace reliability
