// engine-demo: shows the engine layer at work in a few seconds: a paced frame loop running a
// step sequence, an HTTP fetch of a file:// address, and a preferences round trip.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/async/Steps.h"
#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/fs/Files.h"
#include "engine/http/HttpRequest.h"
#include "engine/log/Log.h"
#include "engine/prefs/Prefs.h"

namespace {

// Gives the demo a private place on disk for as long as the object lives: the constructor makes
// the folder and the destructor deletes it with its contents.
struct DemoFolder {
    std::filesystem::path path;
    DemoFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "engine-demo-XXXXXX").string();
        // mkdtemp overwrites the six X characters in the string itself, so the path may be taken
        // from it only after this call.
        if (!mkdtemp(pattern.data())) throw engine::IoError("cannot make a temporary folder");
        path = pattern;
    }
    ~DemoFolder() {
        // The overload with an error code keeps a failed removal from throwing out of the
        // destructor.
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

class Demo : public engine::Component {
public:
    std::string folder;
    // Starts as failure and becomes 0 only at the end of run(), so a sequence that stops early
    // makes main() return 1.
    int status = 1;

    engine::Steps run() {
        auto& clock = engine::Engine::current().clock();
        std::printf("frame %llu: step sequence started\n", static_cast<unsigned long long>(clock.frame_count()));
        // Three waits of 0.25 s make about 0.75 s, or roughly 15 frames for each wait at main()'s
        // target of 60 frames per second.
        for (int i = 1; i <= 3; ++i) {
            co_await engine::wait_seconds(0.25);
            std::printf("frame %llu: %.2f s of game time\n", static_cast<unsigned long long>(clock.frame_count()),
                        clock.game_time());
        }

        const std::string file = folder + "/hello.txt";
        // The file has to exist before the request for its address is sent.
        engine::files::write_atomic(file, std::string("hello from a file:// address\n"));
        auto request = engine::HttpRequest::get("file://" + file);
        engine::Engine::current().http().send(request);
        co_await engine::until_done(request);
        if (request->result() != engine::HttpResult::Success) {
            std::printf("fetch failed: %s\n", request->error().c_str());
            // Both ways out of the sequence ask the app to quit, because main() gives engine.run()
            // no stop condition of its own.
            engine::Engine::current().app().quit();
            co_return;
        }
        std::printf("fetched %zu bytes: %s", request->bytes().size(), request->text().value_or("").c_str());

        auto& prefs = engine::Prefs::store();
        prefs.set("demo.greeting", "kept across runs");
        std::printf("preferences: demo.greeting = %s\n", prefs.get("demo.greeting").value_or("(missing)").c_str());

        status = 0;
        engine::Engine::current().app().quit();
    }
};

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::printf(
                "usage: engine-demo\n\nRuns a paced frame loop with a step sequence, fetches a file:// address\n"
                "and round-trips a preference in a temporary folder, then exits 0.\n");
            return 0;
        }
        std::fprintf(stderr, "engine-demo: unknown option %s\n", arg.c_str());
        return 2;
    }
    try {
        engine::Log::add_sink(std::make_shared<engine::StderrSink>());
        // Declared before the engine, so it is destroyed after it and the folder outlasts whatever
        // the engine still does there.
        DemoFolder folder;
        engine::Prefs::use(engine::open_sqlite_preferences((folder.path / engine::Prefs::kFileName).string()));
        engine::Engine engine;
        engine.app().set_target_frame_rate(60);
        auto* demo = engine.scene().create_object("Demo")->add_component<Demo>();
        // Set before the steps start, since run() builds its file path from it.
        demo->folder = folder.path.string();
        demo->start_steps(demo->run());
        engine.run();
        // Copied while the engine and its scene still exist; the preferences are then let go
        // before the folder is deleted.
        int status = demo->status;
        engine::Prefs::use(nullptr);
        std::printf(status == 0 ? "engine demo finished\n" : "engine demo failed\n");
        return status;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "engine-demo: %s\n", engine::describe_exception(error).c_str());
        return 1;
    }
}
