// Whether a signed resource list may be used: the attacks a network in the middle or a changed
// server can make, each refused with its own verdict, and the genuine next version accepted
// after every one of them; key rotation; the per-file check of downloaded bytes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/core/Errors.h"
#include "engine/prefs/Prefs.h"
#include "game/update/AcceptedListVersions.h"
#include "game/update/ListTrust.h"
#include "tests/update/SignedListFixture.h"

namespace update_tests {
namespace {

using list_trust::Verdict;

// The time reaches the checks through the context, not from the clock, so the verdicts on expiry
// do not depend on when the tests run.
constexpr std::int64_t kNow = 1766480185;
constexpr std::int64_t kDay = 24 * 3600;

const std::vector<TestFile> kV1 = {{"Android", "manifest 1"}, {"appres/hybrid/game.dll.bytes", "game 1"}};
// Both shared files differ from the older version and a third is added. The tests pick entries by
// index, and "game 3" with its 6 bytes is the size that the last file check expects to read in a
// message.
const std::vector<TestFile> kV3 = {
    {"Android", "manifest 3"}, {"appres/hybrid/game.dll.bytes", "game 3"}, {"appres/text/welcome.txt", "hello"}};

class ListTrustTest : public ::testing::Test {
protected:
    // The first two keys are the configured ones; the other two sign correctly but are absent from
    // the configured list.
    const TestSigningKey first{1}, second{2}, other{3}, module_key{4};
    // Members are initialised in the order of their declaration, so this list has to stay below
    // the keys it reads.
    const std::vector<list_metadata::PublicKey> keys{first.public_key(), second.public_key()};

    // The argument is the lowest version that may still be accepted; an empty optional sets no
    // lower bound.
    list_trust::Context context(std::optional<std::string> lowest) const {
        return {keys, "Version.txt", kNow, std::move(lowest)};
    }
    // Published a day before the fixed time and expiring seven days after it, so neither time
    // gives a reason for refusal and a case's verdict comes from its own change.
    static Publication genuine(const TestSigningKey& key, const std::string& version,
                               const std::vector<TestFile>& files) {
        return publish(key, version, files, kNow - kDay, kNow + 7 * kDay);
    }
};

TEST_F(ListTrustTest, EveryAttackIsRefusedAndTheGenuineNextVersionIsAcceptedAfterIt) {
    const Publication v1 = genuine(first, "1.0.3.1", kV1);
    const Publication v3 = genuine(first, "1.0.3.3", kV3);

    std::string list_byte_changed = v3.list;
    // One byte replaces another, so the length stays as signed and the digest has to show the
    // change.
    list_byte_changed[list_byte_changed.find("hybrid")] = 'H';
    std::vector<TestFile> tampered = kV3;
    tampered[1].content = "evil game";  // the attacker's file, MD5 and size written into the list
    std::vector<TestFile> mixed = {kV1[0], kV3[1], kV3[2]};
    // metadata_of() is given no key, so this text names none of the configured ones. The copy
    // below names the first key, which lets a case pair a known key with a wrong signature.
    const std::string unsigned_part =
        list_metadata::signed_part(metadata_of("Version.txt", "1.0.3.3", kV3, v3.list, kNow - kDay, kNow + 7 * kDay));
    auto named_key = metadata_of("Version.txt", "1.0.3.3", kV3, v3.list, kNow - kDay, kNow + 7 * kDay);
    named_key.key = first.public_key();
    const std::string named_part = list_metadata::signed_part(named_key);
    std::string extended = v3.metadata;
    // Skips the 8 characters of "expires " and replaces the 10 digits of the time. The new time
    // has 10 digits as well, so the file stays well-formed and the old signature no longer fits
    // it.
    extended.replace(extended.find("expires ") + 8, 10, std::to_string(kNow + 365 * kDay));

    struct Case {
        const char* what;
        std::string list;
        std::optional<std::string> metadata;
        Verdict verdict;
    };
    // Several verdicts also show the order of the checks. The new list with the old metadata is a
    // rollback, not a changed list, because the metadata is judged before the list. The expired
    // file ends exactly at the fixed time, which already counts as expired. A signature over the
    // bare signed part, without the added message text, is refused even from a configured key.
    const Case cases[] = {
        {"a list without metadata", v3.list, std::nullopt, Verdict::NoMetadata},
        {"a pinning list 999.0.0.0 without metadata", server_list("999.0.0.0", {kV1[0]}), std::nullopt,
         Verdict::NoMetadata},
        {"a pinning list 999.0.0.0 with genuine metadata", server_list("999.0.0.0", {kV1[0]}), v3.metadata,
         Verdict::ListChanged},
        {"the list's bytes changed", list_byte_changed, v3.metadata, Verdict::ListChanged},
        {"a file changed and its MD5 changed to match in the list", server_list("1.0.3.3", tampered), v3.metadata,
         Verdict::ListChanged},
        {"entries from two versions", server_list("1.0.3.3", mixed), v3.metadata, Verdict::ListChanged},
        {"the new list with the old metadata", v3.list, v1.metadata, Verdict::Rollback},
        {"rollback to an older signed list", v1.list, v1.metadata, Verdict::Rollback},
        {"an expired metadata file", v3.list, publish(first, "1.0.3.3", kV3, kNow - 8 * kDay, kNow).metadata,
         Verdict::Expired},
        {"the expiry changed after signing", v3.list, extended, Verdict::BadSignature},
        {"metadata signed by another key", v3.list, genuine(other, "1.0.3.3", kV3).metadata, Verdict::UnknownKey},
        {"metadata signed by a module key", v3.list, genuine(module_key, "1.0.3.3", kV3).metadata, Verdict::UnknownKey},
        {"a configured key named, another key's signature", v3.list,
         list_metadata::with_signature(named_part, other.sign(list_metadata::signature_message(named_part))),
         Verdict::BadSignature},
        {"a configured key's signature without the domain text", v3.list,
         list_metadata::with_signature(named_part, first.sign(named_part)), Verdict::BadSignature},
        {"a signature for no key at all", v3.list, list_metadata::with_signature(unsigned_part, {}),
         Verdict::UnknownKey},
        {"the on-demand list's metadata", v3.list,
         publish(first, "1.0.3.3", kV3, kNow - kDay, kNow + kDay, "Version_async.txt").metadata, Verdict::OtherList},
        {"endless metadata", v3.list, v3.metadata + std::string(list_metadata::kMaxFileBytes, 'x'), Verdict::Malformed},
    };

    auto store = engine::make_memory_preferences();
    AcceptedListVersions accepted(*store);
    // The one place where a version is recorded. The checks in the loop do not record theirs, so
    // the bound is the same for each case.
    accepted.accept("Version.txt", "1.0.3.2");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto lowest = accepted.lowest_allowed("Version.txt", "1.0.3.1");
        ASSERT_EQ(lowest, "1.0.3.2");
        auto attack = list_trust::check_signed_list(context(lowest), c.metadata, c.list);
        EXPECT_EQ(attack.verdict, c.verdict) << list_trust::verdict_name(attack.verdict) << ": " << attack.reason;
        EXPECT_FALSE(attack.reason.empty());
        EXPECT_EQ(accepted.lowest_allowed("Version.txt"), "1.0.3.2") << "a refused list leaves the record";

        // Uses the same bound as the refused list, so this would fail if a refusal had left
        // something behind that blocks the next version.
        auto next = list_trust::check_signed_list(context(lowest), v3.metadata, v3.list);
        ASSERT_TRUE(next.accepted()) << next.reason;
        EXPECT_TRUE(next.reason.empty());
        ASSERT_TRUE(next.metadata);
        EXPECT_EQ(next.metadata->version, "1.0.3.3");
    }
}

TEST_F(ListTrustTest, AListSignedByTheSecondConfiguredKeyIsAccepted) {
    const Publication rotated = genuine(second, "1.0.3.3", kV3);
    EXPECT_TRUE(list_trust::check_signed_list(context("1.0.3.2"), rotated.metadata, rotated.list).accepted());
    // Once the first key is dropped from the settings, its lists are refused.
    const std::vector<list_metadata::PublicKey> only_second{second.public_key()};
    // No lower bound is set and the times are good, so the dropped key is the remaining reason for
    // the refusal.
    list_trust::Context rotated_out{only_second, "Version.txt", kNow, std::nullopt};
    const Publication old = genuine(first, "1.0.3.3", kV3);
    EXPECT_EQ(list_trust::check_signed_list(rotated_out, old.metadata, old.list).verdict, Verdict::UnknownKey);
}

TEST_F(ListTrustTest, TheSameVersionIsAcceptedAgainAndExpiryIsExclusive) {
    // Expires one second after the fixed time: still good at kNow, refused at kNow + 1, when the
    // time equals the expiry. The bound is the list's own version, which shows that an equal
    // version is no rollback.
    const Publication v3 = publish(first, "1.0.3.3", kV3, kNow - kDay, kNow + 1);
    EXPECT_TRUE(list_trust::check_signed_list(context("1.0.3.3"), v3.metadata, v3.list).accepted());
    auto at_expiry = context("1.0.3.3");
    at_expiry.now = kNow + 1;
    EXPECT_EQ(list_trust::check_signed_list(at_expiry, v3.metadata, v3.list).verdict, Verdict::Expired);
}

TEST_F(ListTrustTest, MetadataIsCheckedAloneBeforeTheListIsFetched) {
    const Publication v3 = genuine(first, "1.0.3.3", kV3);
    auto verified = list_trust::check_metadata(context("1.0.3.2"), v3.metadata);
    ASSERT_TRUE(verified.accepted()) << verified.reason;
    EXPECT_EQ(verified.metadata->list_size, static_cast<std::int64_t>(v3.list.size()));  // the list's fetch cap
    // The result of the metadata check can be used again: one extra byte is refused here, and the
    // same object then accepts the unchanged list below.
    EXPECT_EQ(list_trust::check_list(verified, v3.list + "x").verdict, Verdict::ListChanged);
    EXPECT_TRUE(list_trust::check_list(verified, v3.list).accepted());
    // A refusal passes through the second step unchanged.
    auto refused = list_trust::check_metadata(context("1.0.3.4"), v3.metadata);
    EXPECT_EQ(list_trust::check_list(refused, v3.list).verdict, Verdict::Rollback);
}

TEST_F(ListTrustTest, EntriesThatAreNotTheSignedOnesAreAPublishersFault) {
    const std::string list = server_list("1.0.3.3", kV3);
    // Signs the given text together with a file table that need not agree with it. Size and digest
    // of the list are then right, so the checks get as far as comparing the entries.
    auto sign = [&](const std::string& text, std::vector<TestFile> files, const std::string& version = "1.0.3.3") {
        return signed_file(metadata_of("Version.txt", version, std::move(files), text, kNow - kDay, kNow + kDay),
                           first);
    };
    std::vector<TestFile> bigger = kV3;
    // 13 bytes instead of the 5 of "hello", so the signed size differs from the one in the list.
    bigger[2].content = "hello, longer";
    struct Case {
        const char* what;
        std::string list;
        std::string metadata;
        const char* piece;  // of the reason; nothing: accepted
    };
    std::string crlf = list;
    // Inserting the carriage return moves the line feed to at + 1, so the search goes on at at +
    // 2; starting earlier would find the same line feed again without end.
    for (std::size_t at = crlf.find('\n'); at != std::string::npos; at = crlf.find('\n', at + 2)) crlf.insert(at, "\r");
    // The size 10 is that of "manifest 3", so the repeated line agrees with the signed size and
    // the repetition itself is what gets refused.
    std::string twice = list + "Android,00000000000000000000000000000000,10\n";
    const Case cases[] = {
        {"carriage-return line ends", crlf, sign(crlf, kV3), nullptr},
        {"a listed path not signed", list, sign(list, {kV3[0], kV3[1]}), "does not sign"},
        {"a signed path not listed", server_list("1.0.3.3", {kV3[0]}), sign(server_list("1.0.3.3", {kV3[0]}), kV3),
         "the list does not hold"},
        {"a path listed twice", twice, sign(twice, kV3), "a second time"},
        {"another size", list, sign(list, bigger), "size other than the signed"},
        {"another version", list, sign(list, kV3, "1.0.3.4"), "version line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto result = list_trust::check_signed_list(context(std::nullopt), c.metadata, c.list);
        if (!c.piece) {
            EXPECT_TRUE(result.accepted()) << result.reason;
            continue;
        }
        EXPECT_EQ(result.verdict, Verdict::EntriesDiffer) << result.reason;
        EXPECT_NE(result.reason.find(c.piece), std::string::npos) << result.reason;
    }
}

TEST_F(ListTrustTest, EachDownloadedFileMustBeTheSignedOne) {
    const Publication v3 = genuine(first, "1.0.3.3", kV3);
    auto result = list_trust::check_signed_list(context(std::nullopt), v3.metadata, v3.list);
    ASSERT_TRUE(result.accepted()) << result.reason;
    const auto& metadata = *result.metadata;
    // Takes size and digest from the same bytes, as for a finished download. An empty result means
    // that the file is the signed one.
    auto problem = [&](const std::string& path, const std::string& bytes) {
        return list_trust::file_problem(metadata, path, static_cast<std::int64_t>(bytes.size()),
                                        engine::files::sha256_text(bytes));
    };
    EXPECT_EQ(problem("appres/hybrid/game.dll.bytes", "game 3"), std::nullopt);
    // "game 4" has the signed length, so the digest has to tell it apart; the next case is one
    // byte longer and is reported by its size.
    EXPECT_NE(problem("appres/hybrid/game.dll.bytes", "game 4")->find("SHA-256"), std::string::npos);
    EXPECT_NE(problem("appres/hybrid/game.dll.bytes", "game 3 ")->find("bytes, not the signed 6"), std::string::npos);
    EXPECT_NE(problem("appres/other.bytes", "game 3")->find("not in the signed"), std::string::npos);
}

TEST(ListTrustKeys, SettingsKeysParseOrNameTheBadOne) {
    const TestSigningKey key(7);
    // Upper-case hex digits are accepted for a key in the settings, unlike for a digest in the
    // metadata file.
    auto parsed = list_trust::parse_keys({key.public_hex(), std::string(64, 'A')});
    ASSERT_EQ(parsed.size(), 2u);
    EXPECT_EQ(parsed[0], key.public_key());
    try {
        list_trust::parse_keys({key.public_hex(), "abc"});
        // Reached when parse_keys() returns instead of throwing; without it the test would pass on
        // a missing error.
        ADD_FAILURE() << "no FormatError";
    } catch (const engine::FormatError& error) {
        // Keys are counted from 1 in the message, so the second entry is "key 2".
        EXPECT_NE(std::string(error.what()).find("key 2"), std::string::npos) << error.what();
    }
    EXPECT_EQ(list_trust::metadata_name("Version_async.txt"), "Version_async.txt.sig");
}

}  // namespace
}  // namespace update_tests
