#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <optional>
#include <stdexcept>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "engine/core/Errors.h"
#include "engine/fs/CommitQueue.h"
#include "engine/fs/Files.h"
#include "engine/fs/Sha256.h"
#include "engine/http/FileDownload.h"
#include "http/HttpClientFixture.h"

namespace {

using engine::FileDownload;
using engine::HttpRequest;
using engine::HttpResult;
using testing_support::HttpFault;
using testing_support::md5_of;
using testing_support::random_body;
using FileDownloadTest = testing_support::HttpClientTest;
namespace files = engine::files;

// Waits, bounded, for the sink to hold `condition`, as a client would across frames.
template <class Condition>
bool eventually(Condition condition) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!condition() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    return condition();
}

// Feeds the body in uneven pieces, as a network would, and only as much as the sink is ready
// for, as the client does.
void feed(FileDownload& sink, const std::string& body) {
    std::size_t at = 0;
    std::size_t piece = 1;
    while (at < body.size()) {
        const std::size_t take = std::min(piece, body.size() - at);
        ASSERT_TRUE(eventually([&] { return sink.ready(take); }));
        sink.write(reinterpret_cast<const std::uint8_t*>(body.data() + at), take);
        at += take;
        piece = piece * 7 % 300007 + 1;
    }
}

// The body ends, the sink drains, and finish() then has what it needs.
FileDownload::Result finish_drained(FileDownload& sink) {
    sink.end(200);
    EXPECT_TRUE(eventually([&] { return sink.drained(); }));
    return sink.finish();
}

void store(FileDownload& sink) {
    files::CommitQueue queue;
    sink.store_with(queue);
    queue.wait_idle();
    ASSERT_FALSE(queue.failure()) << *queue.failure();
}

TEST_F(FileDownloadTest, SmallAndLargeBodiesAreHashedAndStoredWhole) {
    // Kept in memory below 4 MiB; written and hashed on helper threads from there, over many
    // chunks and a partial last one. A restart keeps only what follows it. The SHA-256 is
    // computed only when asked for.
    for (std::size_t size : {std::size_t{0}, std::size_t{1000}, std::size_t{(4 << 20) - 1}, std::size_t{4 << 20},
                             std::size_t{(9 << 20) + 123}}) {
        const std::string target = dir.str() + "/file.bin";
        const std::string body = random_body(size, static_cast<unsigned>(size));
        const bool sha256 = size % 2 == 0;
        FileDownload sink(target, static_cast<std::int64_t>(size),
                          sha256 ? FileDownload::Digests::Md5AndSha256 : FileDownload::Digests::Md5);
        feed(sink, random_body(size / 2, 99));
        sink.restart();
        feed(sink, body);
        const auto result = finish_drained(sink);
        EXPECT_EQ(result.size, static_cast<std::int64_t>(size));
        EXPECT_EQ(result.md5_hex, md5_of(body)) << size;
        EXPECT_EQ(result.sha256, sha256 ? std::optional(files::sha256_text(body)) : std::nullopt) << size;
        store(sink);
        EXPECT_EQ(files::md5_file_hex(target), md5_of(body)) << size;
        EXPECT_FALSE(sink.disk_error());
    }
}

TEST_F(FileDownloadTest, TheChunksOfALargeBodyAreKeptForTheNextOneAndFreedAfterTheLast) {
    {
        const std::string body = random_body((6 << 20) + 5, 7);
        FileDownload sink(dir.str() + "/large.bin", static_cast<std::int64_t>(body.size()));
        feed(sink, body);
        EXPECT_EQ(finish_drained(sink).md5_hex, md5_of(body));
        EXPECT_GT(FileDownload::spare_chunk_bytes(), 0u) << "the background gives its chunks back";
    }
    EXPECT_TRUE(eventually([] { return FileDownload::spare_chunk_bytes() == 0; }))
        << "a download's memory stays after the last one ended";
}

TEST_F(FileDownloadTest, MoreThanTheExpectedBytesAbortsAndStoresNothing) {
    for (std::int64_t expected : {std::int64_t{10}, std::int64_t{5 << 20}}) {
        const std::string target = dir.str() + "/over.bin";
        {
            FileDownload sink(target, expected);
            const std::string body = random_body(static_cast<std::size_t>(expected), 3);
            feed(sink, body);
            EXPECT_THROW(sink.write(reinterpret_cast<const std::uint8_t*>("x"), 1), engine::IoError);
            EXPECT_FALSE(sink.disk_error()) << "a long body is the server's fault, not the disk's";
        }
        EXPECT_FALSE(files::exists(target));
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no temporary file stays";
    }
}

// A lowered file size limit stands in for a full disk; no server or other thread runs here,
// and the limit and the signal's disposition are put back afterwards. The body is larger than
// what the sink holds back, so the receiving side meets the failure at a later write.
TEST(FileDownload, ADiskThatFailsMidBodyIsADiskError) {
    testing_support::TempDir dir;
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limit = before;
    limit.rlim_cur = 1 << 20;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    bool aborted = false;
    bool finished = false;
    std::optional<std::string> disk_error;
    {
        FileDownload sink(dir.str() + "/full.bin", 48 << 20);
        try {
            feed(sink, random_body(48 << 20, 4));
        } catch (const engine::IoError&) {
            aborted = true;  // the receiving side learns of it at a later write
        }
        try {
            finish_drained(sink);
            finished = true;
        } catch (const engine::IoError&) {
        }
        disk_error = sink.disk_error();
    }
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_TRUE(aborted);
    EXPECT_FALSE(finished);
    ASSERT_TRUE(disk_error);
    EXPECT_NE(disk_error->find("File too large"), std::string::npos) << *disk_error;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(FileDownload, FinishBeforeTheSinkIsDrainedIsCaught) {
    // The client completes a request only once its sink is drained; a finish() before that
    // would have to wait, so it is refused (an assertion in debug builds).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing_support::TempDir dir;
    FileDownload sink(dir.str() + "/early.bin", 8 << 20);
    sink.write(reinterpret_cast<const std::uint8_t*>("early"), 5);
    EXPECT_FALSE(sink.drained()) << "its body has not ended";
    EXPECT_DEBUG_DEATH(
        {
            try {
                sink.finish();
            } catch (const std::logic_error&) {
            }
        },
        "drained");
}

TEST_F(FileDownloadTest, TheClientSendsTheFinalBodyToTheSink) {
    const std::string body = random_body(6 << 20, 5);
    server.route("/big", body);
    server.route("/moved", 302, "this page has moved", {{"Location", "/big"}});
    server.route("/cut", body);
    server.script("/cut", {HttpFault::truncated(300000)});
    for (const std::string path : {"/big", "/moved"}) {
        auto sink = std::make_shared<FileDownload>(dir.str() + "/got.bin", static_cast<std::int64_t>(body.size()));
        auto request = HttpRequest::get(server.url(path));
        request->set_body_sink(sink);
        http().send(request);
        ASSERT_TRUE(finish(request)) << path;
        ASSERT_EQ(request->result(), HttpResult::Success) << path << ": " << request->error();
        EXPECT_TRUE(request->bytes().empty()) << path;
        EXPECT_TRUE(sink->drained()) << "completed only once drained";
        EXPECT_EQ(sink->finish().md5_hex, md5_of(body)) << path;
    }
    auto sink = std::make_shared<FileDownload>(dir.str() + "/cut.bin", static_cast<std::int64_t>(body.size()));
    auto request = HttpRequest::get(server.url("/cut"));
    request->set_body_sink(sink);
    http().send(request);
    ASSERT_TRUE(finish(request));
    EXPECT_EQ(request->result(), HttpResult::DataProcessingError) << request->error();
    EXPECT_TRUE(sink->drained());
    EXPECT_EQ(sink->finish().size, 300000);
}

}  // namespace
