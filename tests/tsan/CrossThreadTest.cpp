// Work that crosses threads: callback messages posted from many threads while the main thread
// runs frames and delivers them, host answers sent from the Java host's own threads through
// JNI, and downloaded files written, hashed, synced and stored on helper threads. Meant for the ThreadSanitizer build (scripts/tsan.sh), where a data race fails the run;
// in the other builds they check that nothing is lost, doubled or delivered off the main thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "engine/async/Steps.h"
#include "engine/async/Worker.h"
#include "engine/core/Engine.h"
#include "engine/fs/CommitQueue.h"
#include "engine/fs/CryptoWarmUp.h"
#include "engine/fs/Files.h"
#include "engine/fs/Sha256.h"
#include "engine/http/FileDownload.h"
#include "engine/http/HttpRequest.h"
#include "engine/http/LoadingHttpClient.h"
#include "engine/java/JavaBridge.h"
#include "engine/scene/Component.h"
#include "host/HostFactory.h"
#include "host/HostMessages.h"
#include "game/update/ListComparison.h"
#include "support/EngineFixture.h"
#include "support/TestHttpServer.h"
#include "support/TestPaths.h"

namespace {

using Clock = std::chrono::steady_clock;

// Keeps what it is given, with the thread it ran on.
struct Receiver : engine::Component {
    struct Got {
        std::string name;
        std::string text;
        std::thread::id thread;
    };
    std::vector<Got> got;

    explicit Receiver(std::vector<std::string> names) {
        for (auto& name : names)
            expose_message(name, [this, name](const std::string& text) {
                got.push_back({name, text, std::this_thread::get_id()});
            });
    }
};

class CrossThreadTest : public testing_support::EngineTest {
protected:
    // Runs frames until `done` holds or `limit` of real time has passed.
    template <class Pred>
    bool frames_for(Pred done, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto until = Clock::now() + limit;
        while (!done()) {
            if (Clock::now() > until) return false;
            eng().frame();
            std::this_thread::yield();
        }
        return true;
    }
};

TEST_F(CrossThreadTest, MessagesPostedFromManyThreadsArriveOnceInOrderOnTheMainThread) {
    constexpr int kThreads = 8;
    constexpr int kEach = 400;
    auto* receiver = scene().create_object("Receiver")->add_component<Receiver>(std::vector<std::string>{"got"});
    const auto main_thread = std::this_thread::get_id();

    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            started.fetch_add(1);
            for (int n = 0; n < kEach; ++n) {
                // Half through the queue itself, half the way the hosts post.
                engine::CallbackMessage message{"Receiver", "got", std::to_string(t) + ":" + std::to_string(n)};
                if (n % 2 == 0) eng().messages().post(std::move(message));
                else host::post_message(std::move(message));
            }
        });
    const bool all = frames_for([&] { return receiver->got.size() >= std::size_t(kThreads * kEach); });
    for (auto& thread : threads) thread.join();
    eng().frame();  // nothing may come late
    ASSERT_TRUE(all) << receiver->got.size() << " of " << kThreads * kEach << " delivered";

    ASSERT_EQ(receiver->got.size(), std::size_t(kThreads * kEach));
    std::map<int, int> next;  // per sender, the next number expected
    for (const auto& got : receiver->got) {
        EXPECT_EQ(got.thread, main_thread);
        auto colon = got.text.find(':');
        int sender = std::stoi(got.text.substr(0, colon));
        int number = std::stoi(got.text.substr(colon + 1));
        EXPECT_EQ(number, next[sender]) << "sender " << sender;
        next[sender] = number + 1;
    }
    EXPECT_EQ(eng().messages().size(), 0u);
}

// Both hosts answer ads and logins from a thread of their own (the Java host's is
// "torva-host-answers", inside the JVM); here several native threads ask at once (each attached
// to the JVM on its first call) while the main thread delivers. The host outlives the first
// engine and answers into a second one, as it does across tests: its thread must see the new
// engine fully built. The Java variant needs a JVM: skipped when none starts.
enum class HostKind { Desktop, Java };

class HostThreadsTest : public CrossThreadTest, public ::testing::WithParamInterface<HostKind> {};

INSTANTIATE_TEST_SUITE_P(Hosts, HostThreadsTest, ::testing::Values(HostKind::Desktop, HostKind::Java),
                         [](const ::testing::TestParamInfo<HostKind>& kind) {
                             return kind.param == HostKind::Desktop ? "desktop" : "java";
                         });

TEST_P(HostThreadsTest, AnswersFromHostThreadsReachTheMainThreadOfEachEngine) {
    auto profile = host::HostProfile::parse(R"({
        "privacy": {"answer": "none"},
        "reward_video": [{"name": "onVideoOpensuccess", "text": "open"}, {"name": "onVideoFinish", "text": "done"}],
        "wechat_code": "wx-code"
    })",
                                            "tsan-profile");
    std::shared_ptr<engine::JavaBridge> bridge;
    try {
        bridge = GetParam() == HostKind::Desktop ? host::make_desktop_host(profile) : host::make_java_host(profile);
    } catch (const engine::JavaError& error) {
        GTEST_SKIP() << "no Java host: " << error.what();
    }
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    constexpr const char* kHelper = "com.android.TorvaInteractHelper";

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE("engine " + std::to_string(round + 1));
        if (round > 0) {
            m_engine.reset();
            engine::EngineOptions options;
            options.time_source = m_time;
            options.pacing = engine::Pacing::Unpaced;
            m_engine = std::make_unique<engine::Engine>(std::move(options));
        }
        auto* receiver = scene()
                             .create_object(host::kListenerObject)
                             ->add_component<Receiver>(
                                 std::vector<std::string>{"onVideoOpensuccess", "onVideoFinish", "onGetWechatCode"});
        const auto main_thread = std::this_thread::get_id();
        std::atomic<int> failures{0};
        auto ask = [&](int t) {
            for (int n = 0; n < kEach; ++n) {
                try {
                    engine::JavaValue request = "ad-" + std::to_string(t) + "-" + std::to_string(n);
                    bridge->call_static(kHelper, "showRewardVideoAd", std::span(&request, 1),
                                        engine::JavaResultKind::None);
                    bridge->call_static(kHelper, "wxLogin", {}, engine::JavaResultKind::None);
                    auto code = bridge->call_static(kHelper, "getVersionCode", {}, engine::JavaResultKind::Int);
                    if (!std::holds_alternative<std::int32_t>(code)) failures.fetch_add(1);
                } catch (const std::exception&) {
                    failures.fetch_add(1);
                }
            }
        };
        // The JNI bridge takes calls from any thread; the desktop host, like the system, from the
        // main thread only.
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            if (GetParam() == HostKind::Java) threads.emplace_back(ask, t);
            else ask(t);
        }
        const std::size_t expected = std::size_t(kThreads * kEach * 3);
        const bool all = frames_for([&] { return receiver->got.size() >= expected; });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(failures.load(), 0);
        ASSERT_TRUE(all) << receiver->got.size() << " of " << expected << " delivered";
        std::map<std::string, int> counts;
        for (const auto& got : receiver->got) {
            EXPECT_EQ(got.thread, main_thread);
            ++counts[got.name];
        }
        EXPECT_EQ(counts["onVideoOpensuccess"], kThreads * kEach);
        EXPECT_EQ(counts["onVideoFinish"], kThreads * kEach);
        EXPECT_EQ(counts["onGetWechatCode"], kThreads * kEach);
    }
}

TEST(CrossThreadFiles, DownloadsAreWrittenHashedAndStoredOnHelperThreads) {
    testing_support::TempDir dir;
    engine::files::CommitQueue queue;
    // A large body (writer, hasher and syncer threads), restarted once, then many small ones
    // through the store's threads; the same target twice keeps its order.
    std::string big(9 << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 2654435761u >> 13);
    auto eventually = [](const std::function<bool()>& condition) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!condition() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        return condition();
    };
    // As the client does: only what the sink is ready for, and the result once it is drained.
    auto feed = [&](engine::FileDownload& sink, const std::string& body) {
        for (std::size_t at = 0; at < body.size(); at += 16384) {
            const std::size_t take = std::min<std::size_t>(16384, body.size() - at);
            ASSERT_TRUE(eventually([&] { return sink.ready(take); }));
            sink.write(reinterpret_cast<const std::uint8_t*>(body.data() + at), take);
        }
    };
    auto finish = [&](engine::FileDownload& sink) {
        sink.end(200);
        EXPECT_TRUE(eventually([&] { return sink.drained(); }));
        return sink.finish();
    };
    {
        engine::FileDownload sink(dir.str() + "/big.bin", static_cast<std::int64_t>(big.size()));
        feed(sink, big.substr(0, 3 << 20));
        sink.restart();
        feed(sink, big);
        EXPECT_EQ(finish(sink).md5_hex, engine::files::to_hex_lower(engine::files::md5_bytes(big.data(), big.size())));
        sink.store_with(queue);
    }
    for (int i = 0; i < 300; ++i) {
        engine::FileDownload sink(dir.str() + "/f" + std::to_string(i % 100), 8);
        feed(sink, "file" + std::to_string(1000 + i));
        finish(sink);
        sink.store_with(queue);
    }
    queue.wait_idle();
    EXPECT_FALSE(queue.failure());
    EXPECT_EQ(engine::files::md5_file(dir.str() + "/big.bin"), engine::files::md5_bytes(big.data(), big.size()));
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(engine::files::read_text(dir.str() + "/f" + std::to_string(i)), "file" + std::to_string(1200 + i));
}

TEST(CrossThreadFiles, ADownloadThroughTheClientIsDrainedByTheWorkersBeforeItCompletes) {
    // More than the sink holds back: where the workers fall behind, the transfer pauses and
    // their wake-ups resume it; the request completes only once they have drained the sink.
    testing_support::TestHttpServer server;
    testing_support::TempDir dir;
    std::string body(40 << 20, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 2246822519u >> 11);
    server.route("/big", body);
    {
        engine::EngineOptions options;
        options.pacing = engine::Pacing::Unpaced;
        engine::Engine engine(std::move(options));
        auto sink =
            std::make_shared<engine::FileDownload>(dir.str() + "/big.bin", static_cast<std::int64_t>(body.size()));
        auto request = engine::HttpRequest::get(server.url("/big"));
        request->set_body_sink(sink);
        engine.http().send(request);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        engine.run([&] { return request->done() || std::chrono::steady_clock::now() > deadline; });
        ASSERT_TRUE(request->done());
        EXPECT_EQ(request->result(), engine::HttpResult::Success) << request->error();
        EXPECT_TRUE(sink->drained());
        EXPECT_EQ(sink->finish().md5_hex,
                  engine::files::to_hex_lower(engine::files::md5_bytes(body.data(), body.size())));
    }
}

// The libcurl client's library loads, and libcurl initialises, on the loading client's thread
// while the main thread already runs frames and sends; the client is handed over to the main
// thread, which from then on is the only one to touch it.
TEST(CrossThreadFiles, TheHttpLibraryLoadsOnItsOwnThreadWhileFramesRun) {
    testing_support::TempDir dir;
    const std::string file = dir.write("local.txt", "local bytes");
    for (int round = 0; round < 20; ++round) {
        engine::EngineOptions options;
        options.pacing = engine::Pacing::Unpaced;
        options.http = engine::make_loading_curl_http_client({});
        engine::Engine engine(std::move(options));
        int observed = 0;
        engine.http().add_finished_observer([&](const engine::HttpRequest&) { ++observed; });
        auto request = engine::HttpRequest::get("file://" + file);
        engine.http().send(request);
        const auto deadline = Clock::now() + std::chrono::seconds(60);
        engine.run([&] { return request->done() || Clock::now() > deadline; });
        ASSERT_TRUE(request->done()) << "round " << round;
        EXPECT_EQ(request->text(), "local bytes") << request->error();
        EXPECT_EQ(observed, 1);
    }
}

// The crypto warm-up fetches on its thread what the main thread's first digests fetch too;
// the first fetch of a process builds the library's tables, so the two meet there.
TEST(CrossThreadFiles, DigestsMadeWhileTheCryptoWarmUpRunsAreRight) {
    for (int round = 0; round < 10; ++round) {
        engine::CryptoWarmUp warm_up;
        EXPECT_EQ(engine::files::to_hex_lower(engine::files::md5_bytes("abc", 3)), "900150983cd24fb0d6963f7d28e17f72");
        EXPECT_EQ(engine::files::sha256_hex(engine::files::sha256_text("abc")),
                  "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    }
}

// The version check's comparison on the worker reads the lists and the record in place while
// the main thread runs frames and reads them too (as the loaders ask the record); its outcome
// comes back on the main thread.
TEST_F(CrossThreadTest, ListsAreComparedOnTheWorkerWhileTheMainThreadReadsThem) {
    std::string server = "version,1.0.3.2\n", packaged = "version,1.0.3.1\n", record = "version,1.0.3.1\n";
    for (int i = 0; i < 5000; ++i) {
        const std::string path = "appres/item" + std::to_string(i) + ".bytes";
        const std::string md5 = std::string(31, 'a') + std::to_string(i % 10);
        server += path + "," + md5 + ",1\n";
        packaged += path + "," + (i % 10 == 3 ? std::string(32, 'b') : md5) + "\n";
        if (i % 7 == 0) record += path + "," + md5 + "\n";
    }
    auto lists = list_comparison::read_server_list(server, "http://127.0.0.1:1/");
    auto package = list_comparison::read_packaged_list(packaged, {});
    auto local = list_comparison::read_local_record(record, {});
    struct NoCopies final : list_comparison::LocalFiles {
        bool exists(const std::string&) const override { return false; }
        bool folder_exists(const std::string&) const override { return false; }
        std::string md5_hex(const std::string&) const override { return {}; }
    };
    struct Comparer : engine::Component {
        std::optional<std::size_t> listed;
        std::thread::id resumed_on;
        engine::Steps run(std::function<list_comparison::Outcome(const std::atomic<bool>&)> work) {
            auto outcome = co_await engine::on_worker(std::move(work));
            listed = outcome.need_update.size();
            resumed_on = std::this_thread::get_id();
        }
    };
    auto* comparer = scene().create_object("comparer")->add_component<Comparer>();
    std::function<list_comparison::Outcome(const std::atomic<bool>&)> work = [&](const std::atomic<bool>& stop) {
        const NoCopies files;
        return list_comparison::compare(lists.list, package.map, local.map, "/nowhere/", files, &stop);
    };
    comparer->start_steps(comparer->run(std::move(work)));
    std::size_t seen = 0;
    ASSERT_TRUE(frames_for([&] {
        seen += local.map.has("appres/item7.bytes") + package.map.get("appres/item3.bytes").has_value();
        return comparer->listed.has_value();
    }));
    EXPECT_EQ(comparer->listed, std::optional<std::size_t>(500));
    EXPECT_EQ(comparer->resumed_on, std::this_thread::get_id());
    EXPECT_GT(seen, 0u);
}

}  // namespace
