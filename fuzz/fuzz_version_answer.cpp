// The version-check answer as the check handles it: SendGet receives the input as the game
// server's body (through a scripted HTTP client), maps it onto MsgData, extracts "data",
// deciphers it through the host when "ecp" is 1, and hands the result to ResCallBack, which maps
// the payload onto UpdateData and takes "url" as the resource base.
// The first byte picks the form: even, the rest is the body as is; odd, the rest is the plain
// payload, enciphered with the host's cipher and sent as {"code":0,"ecp":1,"data":"..."}, so the
// deciphered text is the input's too.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/core/Engine.h"
#include "engine/http/HttpAddress.h"
#include "engine/java/JavaBridge.h"
#include "engine/prefs/Prefs.h"
#include "engine/time/Clock.h"
#include "game/testing/SystemTestAccess.h"
#include "tests/support/VersionMgrAccess.h"
#include "fuzz/FuzzSupport.h"
#include "game/launch/Debug.h"
#include "game/launch/GameDefine.h"
#include "game/update/DownloadMgr.h"
#include "game/update/ResourceList.h"
#include "game/update/VersionMgr.h"
#include "host/HostCipher.h"
#include "sdk/SdkMgr.h"
#include "sdk/SdkMono.h"

namespace {

constexpr const char* kCipherKey = "9c2e4a6b8d0f1e3c5a7b9d2f4e6a8c0b1d3f5e7a9c2b4d6f8e0a1c3e5b7d9f20";

const host::HostCipher& cipher() {
    static const host::HostCipher instance = host::HostCipher::from_hex_key(kCipherKey);
    return instance;
}

// Answers the host methods the check reaches; the decipher call uses the host's real cipher.
class CipherHost : public engine::JavaBridge {
public:
    struct Helper : engine::JavaObject {
        std::string class_name() const override { return SdkMgr::kHostClass; }
        std::string to_string() const override { return "fuzz host helper"; }
    };
    std::shared_ptr<engine::JavaObject> create_object(std::string_view, std::span<const engine::JavaValue>) override {
        return std::make_shared<Helper>();
    }
    engine::JavaValue call_static(std::string_view, std::string_view method, std::span<const engine::JavaValue> args,
                                  engine::JavaResultKind result) override {
        if (method == "getAesDncrypData" && args.size() == 1 && std::holds_alternative<std::string>(args[0]))
            return cipher().decipher(std::get<std::string>(args[0]));
        switch (result) {
            case engine::JavaResultKind::Text:
                return std::string();
            case engine::JavaResultKind::Int:
                return std::int32_t{0};
            case engine::JavaResultKind::Bool:
                return false;
            case engine::JavaResultKind::None:
                break;
        }
        return std::monostate{};
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::install_discard_sink();
    Debug::EnableLog = true;
    engine::Prefs::use(engine::make_memory_preferences());
    engine::JavaBridge::use(std::make_shared<CipherHost>());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    const bool enciphered = (in.byte() & 1) != 0;
    std::string body = in.rest();
    if (enciphered) body = R"({"code":0,"ecp":1,"data":")" + cipher().encipher(body) + R"("})";

    SystemTestAccess::Reset<GameDefine>();
    GameDefine::ResURL = "";
    int answers = 0;
    engine::EngineOptions options;
    options.time_source = std::make_shared<engine::ManualTimeSource>();
    options.http = std::make_unique<fuzz::ScriptedHttp>([&](const engine::HttpRequest&) {
        // The version-check answer first; the resource server's list then fails to arrive.
        if (answers++ == 0) return fuzz::ScriptedHttp::Answer{engine::HttpResult::Success, body};
        return fuzz::ScriptedHttp::Answer{};
    });
    options.pacing = engine::Pacing::Unpaced;
    engine::Engine eng(std::move(options));
    {
        eng.scene().create_object(SdkMono::androidListenName)->add_component<SdkMono>();
        SystemTestAccess::Reset<SdkMgr>();
        SdkMgr::Instance().Init();

        auto manager = std::make_shared<VersionMgr>();
        // An answer that is not a JSON object ends the check inside SendGet: no callback then.
        manager->download_mgr()->start_steps(manager->SendGet(
            "http://127.0.0.1:9/tv3update?fuzz=1",
            [&](const std::optional<std::string>& text) { VersionMgrAccess::ResCallBack(*manager, text); }, true));
        eng.step_frames(4);
        if (answers > 2) fuzz::broken("more requests than the answer and the list");
        if (!GameDefine::ResURL.empty() && !engine::is_http_address(GameDefine::ResURL))
            fuzz::broken("the resource base is not a web address");
    }
    SystemTestAccess::Reset<SdkMgr>();
    return 0;
}
