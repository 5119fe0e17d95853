/*
 * Drives the loading screen frame by frame and checks its progress bar, its dots, its login root
 * and its agreement box. The tests call the screen's methods or click its buttons, then read back
 * widget state, reported events and recorded host calls. Reports and host calls pile up during a
 * test, so a check either counts from a size taken beforehand or counts everything since the
 * launch. Toggle and registration events come as a plain report followed by a core one, which is
 * why their counts are even.
 */
#include "LaunchFixture.h"

#include <algorithm>
#include <functional>

#include "engine/ui/Widgets.h"

namespace launch_tests {
namespace {

// The channel is pasted into the JSON text without escaping, so it must hold no quotes or
// backslashes.
std::string waiting_profile(const std::string& channel = "web") {
    return R"({"privacy": {"answer": "none"}, "device_id": "dev-7", "client_info": {"channel_name": ")" + channel +
           R"(", "device_id": "dev-7"}})";
}

class LoadingTest : public LaunchTest {
protected:
    void SetUp() override {
        start(waiting_profile());
        frames(1);  // the first frame has no game time of its own
    }

    // Neither lookup is checked before it is dereferenced, so the path must name an object below
    // root that has a Button.
    engine::Button& button(engine::Ref<engine::SceneObject>& root, const char* path) {
        return *root->find(path)->get_component<engine::Button>();
    }
    engine::Toggle& toggle() { return *loading().read_toggle.get(); }
    float fill() { return loading().slider_Progress->fill_amount(); }
    const std::string& percent() { return loading().lbl_Loading->text(); }
    const std::string& dots() { return loading().LoadingDes->text(); }
};

TEST_F(LoadingTest, TheAnimationNeverShowsAHundredAndDropsToFifty) {
    loading().SetLoadingValue(0.9f);
    std::vector<std::string> labels;
    // The bar gains 0.1 per second, so a 0.1 s frame adds 0.01. From 0.9 it fills in about ten
    // frames, falls to 0.5 and needs about fifty more for the next fall, so 120 frames cover the
    // cycle about twice.
    for (int i = 0; i < 120; ++i) {
        frames(1, 0.1);  // one hundredth of the bar per frame
        labels.push_back(percent());
        ASSERT_NE(percent(), "100%");
        ASSERT_GE(fill(), 0.5f);
        ASSERT_LT(fill(), 1.0f);
    }
    auto drop = std::find(labels.begin(), labels.end(), "50%");
    ASSERT_NE(drop, labels.end());
    ASSERT_NE(drop, labels.begin());
    EXPECT_EQ(*(drop - 1), "99%") << "the frame that reaches full shows 50 at once";
}

TEST_F(LoadingTest, SetLoadingValueShowsTheRoundedDownPercentAndTheBarCarriesOnFromThere) {
    struct Case {
        float value;
        const char* label;
    };
    // The label cuts the fraction off: 0.257 is 25.7 percent and shows 25%. No frame runs between
    // the call and the checks, so a set value of 1.0 does show 100%, which the animation skips.
    for (const Case c : {Case{0.257f, "25%"}, Case{0.0f, "0%"}, Case{0.999f, "99%"}, Case{1.0f, "100%"}}) {
        SCOPED_TRACE(c.label);
        loading().SetLoadingValue(c.value);
        EXPECT_EQ(percent(), c.label);
        EXPECT_FLOAT_EQ(fill(), c.value);
    }
    loading().SetLoadingValue(0.257f);
    // Half a second adds 0.05, so 0.257 becomes 0.307. The bar goes on from the exact value set,
    // not from the 25% on the label, which would give 0.30.
    frames(1, 0.5);
    EXPECT_NEAR(fill(), 0.307f, 1e-5);
    EXPECT_EQ(percent(), "30%");

    loading().SetLoadingValue(1.0f);
    frames(1, 0.001);
    EXPECT_FLOAT_EQ(fill(), 0.5f);
    EXPECT_EQ(percent(), "50%");

    // SetLoading and ShowError change nothing.
    loading().SetLoading(0.9f);
    loading().ShowError();
    EXPECT_FLOAT_EQ(fill(), 0.5f);
    EXPECT_FALSE(loading().error->active_self());
}

TEST_F(LoadingTest, TheDotsStepEveryThirtyFiveHundredthsOfASecondAndWrapAfterThree) {
    const std::vector<std::string> texts = {"正在加载中", "正在加载中.", "正在加载中..", "正在加载中..."};
    const double dt = 0.05;
    std::vector<int> step_frames;
    std::vector<std::string> seen;
    std::string last = dots();
    for (int frame = 1; frame <= 60; ++frame) {
        frames(1, dt);
        if (dots() != last) {
            step_frames.push_back(frame);
            seen.push_back(dots());
            last = dots();
        }
    }
    ASSERT_GE(seen.size(), 5u);
    // The label starts without dots, so the first change is to texts[1]. For i = 3 the index is (3
    // + 1) % 4 = 0, the wrap back to no dots, and i = 4 gives the first dot again.
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(seen[i], texts[(i + 1) % 4]);
    // 0.35 s is 7 frames of 0.05 s; the timer starts again at 0, so steps are 7 or 8 frames apart.
    int previous = 0;
    for (int frame : step_frames) {
        EXPECT_GE(frame - previous, 7);
        EXPECT_LE(frame - previous, 8);
        previous = frame;
    }
}

TEST_F(LoadingTest, ShowWxRootSetsTheToggleAndShowsTheNoticeOnlyForBaiduChannels) {
    struct Case {
        const char* channel;
        bool notice;
    };
    // The match is on the lower-case text anywhere in the channel name: xbaidu_1 counts although
    // it neither starts nor ends with it, and Baidu does not.
    const Case cases[] = {{"baidu", true}, {"xbaidu_1", true}, {"Baidu", false}, {"web", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.channel);
        restart();
        start(waiting_profile(c.channel));
        // Set to the opposite of the expected state first, so ShowWxRoot has to write it both when
        // showing and when hiding the notice.
        loading().Des_Img->set_active(!c.notice);
        loading().ShowWxRoot({}, {}, false);
        EXPECT_TRUE(loading().wx_root->active_self());
        EXPECT_TRUE(loading().Type1->active_self());
        EXPECT_EQ(loading().Des_Img->active_self(), c.notice);
        EXPECT_TRUE(toggle().is_on());
        // The third argument reaches the toggle inverted: false turned it on above, true turns it
        // off here. This is the second call of the pass, hence two page reports.
        loading().ShowWxRoot({}, {}, true);
        EXPECT_FALSE(toggle().is_on());
        EXPECT_EQ(reports_of("u_login_page_show").size(), 2u);
    }
}

TEST_F(LoadingTest, WxButtonWithTheToggleOffAsksForAgreementAndOkThenLogsIn) {
    int register_calls = 0;
    int wx_calls = 0;
    loading().ShowWxRoot([&] { ++register_calls; }, [&] { ++wx_calls; }, true);
    const std::size_t before = reports().size();

    button(loading().wx_root, "wx_btn").click();
    EXPECT_TRUE(loading().agreement->active_self());
    EXPECT_EQ(wx_calls, 0);

    // Accepting closes the box, switches the toggle on and then runs the login click again, this
    // time past the toggle check.
    button(loading().agreement, "root/btn_ok").click();
    EXPECT_FALSE(loading().agreement->active_self());
    EXPECT_TRUE(toggle().is_on());
    EXPECT_EQ(wx_calls, 1);
    EXPECT_EQ(register_calls, 0);

    std::vector<std::string> names = report_names();
    names.erase(names.begin(), names.begin() + static_cast<long>(before));
    // u_click_wxlogin appears twice, once for the click that opened the box and once for the login
    // run by OK. The toggle pair sits between them, so the toggle is on before the login is tried
    // again.
    const std::vector<std::string> expected = {"u_click_wxlogin",    "u_agreePage_page_show",     "u_click_doAgree",
                                               "click_agree_toggle", "click_agree_toggle (core)", "u_click_wxlogin",
                                               "start_registration", "start_registration (core)"};
    EXPECT_EQ(names, expected);

    // No closes the box and reports nothing.
    button(loading().wx_root, "wx_btn").click();  // toggle on now: logs in again
    toggle().set_is_on(false);
    button(loading().wx_root, "wx_btn").click();
    ASSERT_TRUE(loading().agreement->active_self());
    const std::size_t reported = reports().size();
    button(loading().agreement, "root/btn_no").click();
    EXPECT_FALSE(loading().agreement->active_self());
    EXPECT_EQ(reports().size(), reported);
    EXPECT_EQ(wx_calls, 2);
}

TEST_F(LoadingTest, EveryReportCarriesTheCommonValuesAndTheDeviceId) {
    GameDefine::baseVersion = "1.0.3.0";
    GameDefine::resVersion = "1.0.3.7";
    loading().ShowWxRoot({}, {}, false);
    auto clicked = reports_of("u_login_page_show");
    ASSERT_EQ(clicked.size(), 1u);
    // The device id is the one kept in the preferences until the client information is known.
    const std::string device = SdkMgr::Instance().GetDeviceId();
    const nlohmann::json expected = nlohmann::json::parse(R"([
        {"paramName": "user_id", "paramValue": ""},
        {"paramName": "game_base_version", "paramValue": "1.0.3.0"},
        {"paramName": "game_version", "paramValue": "1.0.3.7"}])");
    // Takes params by value, so expected stays without a device id and can be reused. The id goes
    // last because JSON arrays compare in order.
    auto with_device = [](nlohmann::json params, const std::string& id) {
        params.push_back({{"paramName", "device_id"}, {"paramValue", id}});
        return params;
    };
    // This report may be sent before the client information is there and so carry another id than
    // dev-7. It is compared with its own id, and the next check makes sure that one is not empty.
    EXPECT_EQ(clicked[0].params, with_device(expected, clicked[0].value("device_id").get<std::string>()));
    EXPECT_FALSE(clicked[0].value("device_id").get<std::string>().empty());
    ASSERT_EQ(device, "dev-7") << "ShowWxRoot fetched the client information";

    // Toggling reports the same pair whichever way it goes (ShowWxRoot turned it on: one pair).
    toggle().click();
    toggle().click();
    auto toggled = reports_of("click_agree_toggle");
    // Three toggle changes, one by ShowWxRoot and two by clicks, report a pair each. The first
    // pair is left out of the value check, as its device id may be the earlier one, but not out of
    // the order check: plain at even indexes, core at odd ones.
    ASSERT_EQ(toggled.size(), 6u);
    for (std::size_t i = 2; i < toggled.size(); ++i) EXPECT_EQ(toggled[i].params, with_device(expected, device));
    for (std::size_t i = 0; i < toggled.size(); ++i) EXPECT_EQ(toggled[i].core, i % 2 == 1);

    // The agreement pages report without values (the device id only).
    button(loading().wx_root, "Image/des/btn_user").click();
    auto watched = reports_of("watch_agreement");
    ASSERT_EQ(watched.size(), 1u);
    EXPECT_EQ(watched[0].params, with_device(nlohmann::json::array(), device));
}

TEST_F(LoadingTest, TheUserAgreementAddressCarriesDebugOnlyInTheTestSetting) {
    struct Case {
        bool online;
        const char* user;
    };
    const std::string base = GameDefine::AgreementBaseURL();
    const Case cases[] = {
        {true, "/user?package_name=com.qvx.plim&fb=true&rootfd=1&channel_name=web"},
        {false, "/user?package_name=com.qvx.plim&debug=true&fb=true&rootfd=1&channel_name=web"},
    };
    loading().ShowWxRoot({}, {}, false);
    loading().agreement->set_active(true);
    // The login root's two page buttons and the agreement box's two open the same pages.
    struct Root {
        engine::Ref<engine::SceneObject>& object;
        const char* folder;
    };
    for (const Root root : {Root{loading().wx_root, "Image/des/"}, Root{loading().agreement, "root/"}}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(root.folder) + (c.online ? " online" : " test setting"));
            // Switched while both roots are already on show, so the address has to be built at the
            // click and not when the screen opens.
            GameDefine::IsOnLine = c.online;
            // The host's list grows over the four passes. With two dialogs a pass, the new entries
            // sit at before and before + 1.
            const std::size_t before = calls_of("openWebViewDialog");
            button(root.object, (std::string(root.folder) + "btn_user").c_str()).click();
            button(root.object, (std::string(root.folder) + "btn_privacy").c_str()).click();
            auto dialogs = host().calls_of("openWebViewDialog");
            ASSERT_EQ(dialogs.size(), before + 2);
            EXPECT_EQ(dialogs[before].args, (std::vector<engine::JavaValue>{std::string("用户协议"), base + c.user,
                                                                            std::int32_t{1}, std::string()}));
            EXPECT_EQ(dialogs[before + 1].args,
                      (std::vector<engine::JavaValue>{std::string("隐私协议"),
                                                      base + "/private?package_name=com.qvx.plim&channel_name=web",
                                                      std::int32_t{0}, std::string()}));
        }
    }
    EXPECT_EQ(reports_of("watch_agreement").size(), 4u);
    EXPECT_EQ(reports_of("watch_privacy").size(), 4u);
}

TEST_F(LoadingTest, EnablingTheScreenAgainDoesNotBindItsControlsTwice) {
    auto& object = loading().game_object();
    // With the enable at launch this makes three enables. Controls bound at each of them would
    // send three reports and log in three times for one click.
    object.set_active(false);
    object.set_active(true);
    object.set_active(false);
    object.set_active(true);
    int wx_calls = 0;
    loading().ShowWxRoot(
        {}, [&] { ++wx_calls; }, false);
    button(loading().wx_root, "wx_btn").click();
    EXPECT_EQ(reports_of("u_click_wxlogin").size(), 1u);
    EXPECT_EQ(reports_of("start_registration").size(), 2u);
    EXPECT_EQ(wx_calls, 1);
    const std::size_t toggled = reports_of("click_agree_toggle").size();
    EXPECT_EQ(toggled, 2u) << "ShowWxRoot turned the toggle on";
    toggle().click();
    EXPECT_EQ(reports_of("click_agree_toggle").size(), toggled + 2);
}

TEST_F(LaunchTest, AControlMissingFromTheSceneLeavesTheOthersBoundOnceAcrossEnables) {
    // The first scene without the agreement box's privacy button, the last control bound.
    auto first_scene =
        nlohmann::json::parse(engine::files::read_text(std::string(TORVA_SOURCE_DIR) + "/app/scenes/first_scene.json"));
    // Has to be a std::function because the lambda calls itself by name. It walks the tree depth
    // first and returns true once it has removed exactly one btn_privacy from the first child of
    // agreement, so the assertion below proves that the scene really changed.
    std::function<bool(nlohmann::json&)> drop = [&](nlohmann::json& tree) {
        for (auto& object : tree) {
            if (object.value("name", "") == "agreement") {
                auto& root = object.at("children").at(0).at("children");
                const auto before = root.size();
                root.erase(std::remove_if(root.begin(), root.end(),
                                          [](const nlohmann::json& c) { return c.value("name", "") == "btn_privacy"; }),
                           root.end());
                return root.size() + 1 == before;
            }
            if (object.contains("children") && drop(object["children"])) return true;
        }
        return false;
    };
    ASSERT_TRUE(drop(first_scene["objects"]));
    const std::string kMissing = "engine::NullReferenceError: Loading: no control at agreement/root/btn_privacy";
    install_host(waiting_profile());
    scene().load(first_scene);
    EXPECT_EQ(log->count(kMissing), 1u);

    auto& object = loading().game_object();
    object.set_active(false);
    object.set_active(true);
    EXPECT_EQ(log->count(kMissing), 2u) << "tried again at each enable";
    loading().ShowWxRoot({}, {}, false);
    loading().wx_root->find("wx_btn")->get_component<engine::Button>()->click();
    // One report for one click after two enables: the failed bind neither undid the controls bound
    // before it nor made the second enable bind them again.
    EXPECT_EQ(reports_of("u_click_wxlogin").size(), 1u);
    loading().wx_root->find("Image/des/btn_user")->get_component<engine::Button>()->click();
    EXPECT_EQ(reports_of("watch_agreement").size(), 1u);
}

}  // namespace
}  // namespace launch_tests
