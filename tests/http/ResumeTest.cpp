// Resumable downloads through the client, against the development server's Range answers and
// fault switches, nginx, and a raw server for the answers neither gives.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/fs/CommitQueue.h"
#include "engine/http/FileDownload.h"
#include "http/HttpClientFixture.h"
#include "http/RawHttpServer.h"
#include "support/Nginx.h"
#include "tools/devserver/DevServer.h"

namespace {

namespace fs = std::filesystem;
using engine::FileDownload;
using engine::HttpRequest;
using engine::HttpResult;
using testing_support::md5_of;
using testing_support::random_body;

constexpr std::size_t kSize = 6 << 20;
constexpr std::size_t kCut = 4 << 20;

struct Attempt {
    HttpResult result = HttpResult::InProgress;
    std::int64_t kept = 0;       // bytes the attempt continued
    FileDownload::Result whole;  // size and MD5 of the whole file, after a success
    bool stored = false;         // committed: the target holds it
    std::string error;           // the request's, when it failed
};

class ResumeTest : public testing_support::HttpClientTest {
protected:
    ResumeTest() {
        fs::create_directories(dir.path() / "server");
        fs::create_directories(dir.path() / "data");
    }
    // The client's kept-alive connections go first, so the server stops at once.
    ~ResumeTest() override { m_engine.reset(); }

    void publish(const std::string& body) {
        std::ofstream(dir.path() / "server" / "big.bin", std::ios::binary | std::ios::trunc) << body;
        identity = {"", static_cast<std::int64_t>(body.size()), md5_of(body)};
    }

    devserver::DevServer& dev_server() {
        if (!m_dev) {
            devserver::Options options;
            options.static_dir = (dir.path() / "server").string();
            m_dev = std::make_unique<devserver::DevServer>(std::move(options));
            m_dev->start();
        }
        return *m_dev;
    }

    std::string target() const { return (dir.path() / "data" / "big.bin").string(); }
    std::string part() const { return (dir.path() / "data" / ".big.bin.part").string(); }
    std::string record() const { return part() + "-of"; }

    // One attempt as the update would make it: a resumable sink for the target, the request,
    // and on success the whole file checked against the identity and committed.
    // `interrupt`, when given, ends the attempt early (the process going away) once it holds.
    Attempt attempt(const std::string& url, const std::function<bool()>& interrupt = {}) {
        identity.url = url;
        Attempt out;
        auto sink = FileDownload::resumable(target(), identity);
        out.kept = sink->kept_bytes();
        auto request = HttpRequest::get(url);
        request->set_body_sink(sink);
        http().send(request);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!request->done() && std::chrono::steady_clock::now() < deadline) {
            if (interrupt && interrupt()) {
                start_engine({});  // the client goes, and the sink with it, mid-body
                sink.reset();
                // A write the background had already begun still lands, as it would in the
                // page cache of a killed process.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                return out;
            }
            m_engine->frame();
            http().wait(0.005);
        }
        EXPECT_TRUE(request->done()) << url;
        out.result = request->result();
        out.error = request->error();
        if (out.result != HttpResult::Success) return out;
        out.whole = sink->finish();
        if (out.whole.size == identity.size && out.whole.md5_hex == identity.md5) {
            engine::files::CommitQueue queue;
            sink->store_with(queue);
            queue.wait_idle();
            out.stored = !queue.failure();
        }
        return out;
    }

    FileDownload::Identity identity;
    std::unique_ptr<devserver::DevServer> m_dev;
};

TEST_F(ResumeTest, AnInterruptedFileContinuesOrStartsOverAsTheServerAnswers) {
    const std::string body = random_body(kSize, 1);
    const std::string changed = random_body(kSize, 2);
    struct Case {
        const char* what;
        // What the first attempt meets, and what happens before the second.
        std::string first_fault;
        std::function<void()> between;
        std::string second_fault;
        std::int64_t kept;         // what the second attempt continues
        std::uint64_t sent_again;  // body bytes the server sends for it
        bool second_stores;        // else a third attempt, from the first byte, stores it
    };
    auto touch = [this] {
        const std::string file = (dir.path() / "server" / "big.bin").string();
        struct stat info {};
        ::stat(file.c_str(), &info);
        utimbuf times{info.st_atime, info.st_mtime + 100};
        ::utime(file.c_str(), &times);
    };
    const std::vector<Case> cases = {
        {"the server honours the Range", "truncate:4194304", {}, "", kCut, kSize - kCut, true},
        {"the server ignores the Range", "truncate:4194304", {}, "ignore-range", kCut, kSize, true},
        {"the file was published again (new validator)", "truncate:4194304", touch, "", kCut, kSize, true},
        {"the file changed, and its list entry", "truncate:4194304", [&] { publish(changed); }, "", 0, kSize, true},
        {"the kept bytes were damaged on disk", "truncate:4194304",
         [this] {
             std::fstream kept(part(), std::ios::binary | std::ios::in | std::ios::out);
             kept.seekp(1000);
             kept.put('\x7f');
         },
         "", kCut, kSize - kCut, false},
        {"the process ended mid-body", "stall:4194304:20000", {}, "", kCut, kSize - kCut, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        publish(body);
        auto& dev = dev_server();
        const std::string path = "/res/big.bin";
        dev.faults().clear();
        if (!c.first_fault.empty()) dev.faults().add(devserver::parse_fault_switch(path + "@1=" + c.first_fault));
        if (!c.second_fault.empty()) dev.faults().add(devserver::parse_fault_switch(path + "@2=" + c.second_fault));
        const std::string url = dev.base_url() + path;

        // A stalled body is abandoned once its first 4 MiB are on disk, as by a process killed.
        auto part_holds_cut = [&] {
            return engine::files::is_file(part()) &&
                   engine::files::file_size(part()) >= static_cast<std::int64_t>(kCut);
        };
        const Attempt first =
            attempt(url, c.first_fault.starts_with("stall") ? std::function<bool()>(part_holds_cut) : nullptr);
        EXPECT_NE(first.result, HttpResult::Success);
        EXPECT_EQ(first.kept, 0);
        EXPECT_TRUE(FileDownload::kept_targets((dir.path() / "data").string()) == std::vector<std::string>{target()});
        if (c.between) c.between();

        const std::uint64_t before = dev.bytes_sent(path);
        const Attempt second = attempt(url);
        EXPECT_EQ(second.result, HttpResult::Success);
        EXPECT_EQ(second.kept, c.kept);
        EXPECT_EQ(dev.bytes_sent(path) - before, c.sent_again);
        EXPECT_EQ(second.stored, c.second_stores);
        if (!c.second_stores) {
            EXPECT_NE(second.whole.md5_hex, identity.md5);
            const Attempt third = attempt(url);
            EXPECT_EQ(third.kept, 0) << "bytes that failed the MD5 are not continued";
            EXPECT_TRUE(third.stored);
        }
        EXPECT_EQ(engine::files::md5_file_hex(target()), identity.md5);
        EXPECT_FALSE(engine::files::exists(part()));
        EXPECT_FALSE(engine::files::exists(record()));
        engine::files::remove(target());
    }
}

TEST_F(ResumeTest, NginxContinuesAKilledDownloadAndAnswersAChangedFileWhole) {
    testing_support::Nginx nginx;
    if (!nginx.start(dir.path() / "server")) GTEST_SKIP() << nginx.error();
    const std::string body = random_body(48 << 20, 3);
    publish(body);
    const std::string url = nginx.url("/big.bin");
    for (const bool touched : {false, true}) {
        SCOPED_TRACE(touched ? "published again" : "unchanged");
        // Ended once at least 8 MiB are on disk: each step takes at most a few MiB.
        const auto logged = nginx.requests().size();
        const Attempt first = attempt(
            url, [&] { return engine::files::is_file(part()) && engine::files::file_size(part()) >= (8 << 20); });
        EXPECT_EQ(first.result, HttpResult::InProgress);
        // nginx logs the cut request once it sees the connection go.
        for (int i = 0; i < 6000 && nginx.requests().size() == logged; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (touched) {
            utimbuf times{0, 1000000000};
            ::utime((dir.path() / "server" / "big.bin").c_str(), &times);
        }
        const auto before = nginx.requests().size();
        ASSERT_EQ(before, logged + 1);
        const Attempt second = attempt(url);
        const std::int64_t kept = second.kept;
        EXPECT_GE(kept, 8 << 20);
        EXPECT_LT(kept, static_cast<std::int64_t>(body.size()));
        EXPECT_TRUE(second.stored);
        EXPECT_EQ(engine::files::md5_file_hex(target()), identity.md5);
        const auto requests = nginx.requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().status, touched ? 200 : 206);
        EXPECT_EQ(requests.back().bytes,
                  touched ? static_cast<long long>(body.size()) : static_cast<long long>(body.size()) - kept);
        engine::files::remove(target());
    }
    start_engine({});  // its kept-alive connection goes before nginx
}

TEST_F(ResumeTest, AnswersThatCannotContinueTheKeptBytesFailAndDropThem) {
    // The raw server answers every request with the same bytes; the first attempt keeps 2 MiB.
    const std::string body = random_body(4 << 20, 4);
    std::string answer;
    testing_support::RawHttpServer raw([&answer](testing_support::RawHttpServer::Connection& c, int) {
        if (c.read_request()) c.write(answer);  // then closes the connection
    });
    struct Case {
        const char* what;
        std::string head;
        HttpResult result;
        const char* error = "";  // the start of the request's error
    };
    const std::string etag = "ETag: \"v1\"\r\n";
    const std::vector<Case> cases = {
        {"shorter on the server than what is kept", "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 0\r\n\r\n",
         HttpResult::ProtocolError},
        {"a part from elsewhere",
         "HTTP/1.1 206 Partial Content\r\n" + etag +
             "Content-Range: bytes 0-9/4194304\r\nContent-Length: 10\r\n\r\n0123456789",
         HttpResult::DataProcessingError, "Partial answer starting at byte 0 does not continue at byte 2097152: "},
        // The header is described, never quoted.
        {"a range that cannot be read",
         "HTTP/1.1 206 Partial Content\r\n" + etag +
             "Content-Range: bytes marker-5e1f/4194304\r\nContent-Length: 10\r\n\r\n0123456789",
         HttpResult::DataProcessingError,
         "Partial answer without a readable start does not continue at byte 2097152: "},
        {"another validator",
         "HTTP/1.1 206 Partial Content\r\nETag: \"v2\"\r\nContent-Range: bytes "
         "2097152-2097161/4194304\r\nContent-Length: 10\r\n\r\n0123456789",
         HttpResult::DataProcessingError},
    };
    identity = {raw.url("/f"), static_cast<std::int64_t>(body.size()), md5_of(body)};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The first 2 MiB under the validator "v1", then the connection closes.
        answer = "HTTP/1.1 200 OK\r\n" + etag + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                 body.substr(0, 2 << 20);
        const Attempt first = attempt(raw.url("/f"));
        EXPECT_EQ(first.result, HttpResult::DataProcessingError);
        start_engine({});
        answer = c.head;
        const Attempt second = attempt(raw.url("/f"));
        EXPECT_EQ(second.kept, 2 << 20);
        EXPECT_EQ(second.result, c.result);
        EXPECT_TRUE(second.error.starts_with(c.error)) << second.error;
        EXPECT_EQ(second.error.find("marker"), std::string::npos) << second.error;
        start_engine({});
        EXPECT_EQ(FileDownload::resumable(target(), identity)->kept_bytes(), 0) << "the kept bytes are dropped";
    }
    // Kept bytes of a file no longer listed are removed with their record.
    answer = "HTTP/1.1 200 OK\r\n" + etag + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
             body.substr(0, 2 << 20);
    attempt(raw.url("/f"));
    start_engine({});
    FileDownload::remove_kept(target());
    EXPECT_TRUE(FileDownload::kept_targets((dir.path() / "data").string()).empty());
    EXPECT_FALSE(engine::files::exists(record()));
}

}  // namespace
