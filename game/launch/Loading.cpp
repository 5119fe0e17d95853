/*
 * Shows the loading bar and the login controls, and reports what the user does. The scene
 * references filled by deserialize are used by on_enable to attach the handlers and by update to
 * animate the bar and texts on each frame. ShowWxRoot stores the login callback, and wxBtn runs it
 * only while the agreement toggle is on. Otherwise wxBtn opens the agreement box, whose OK handler
 * turns the toggle on and calls wxBtn again.
 */
#include "game/launch/Loading.h"

#include <cmath>
#include <functional>

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/scene/Fields.h"
#include "game/launch/GameDefine.h"
#include "sdk/SdkMgr.h"

namespace {

// Turns an unset reference into an error that names the field, so a scene mistake can be found
// from the message alone.
template <class T>
T& required(const engine::Ref<T>& ref, const char* name) {
    T* value = ref.get();
    if (!value) throw engine::NullReferenceError(std::string("Loading.") + name + " is not set in the scene");
    return *value;
}

// Separates two failures: an unset root is reported by required, a wrong path below it by the
// error here.
engine::SceneObject& control(const engine::Ref<engine::SceneObject>& root, const char* root_name, const char* path) {
    engine::SceneObject* found = required(root, root_name).find(path);
    if (!found) throw engine::NullReferenceError(std::string("Loading: no control at ") + root_name + "/" + path);
    return *found;
}

engine::Button& button(const engine::Ref<engine::SceneObject>& root, const char* root_name, const char* path) {
    auto* b = control(root, root_name, path).get_component<engine::Button>();
    if (!b) throw engine::NullReferenceError(std::string("Loading: ") + root_name + "/" + path + " is not a button");
    return *b;
}

std::string percent_text(float value) {
    // Single precision, rounded down, printed as a whole number.
    const float scaled = value * 100.0f;
    // Rounding down keeps an unfinished bar from reading 100%: 0.999 shows as 99%.
    return std::to_string(static_cast<long long>(std::floor(scaled))) + "%";
}

// An absent channel becomes empty text, which callers can search or append without a test.
std::string channel_name() { return SdkMgr::Instance().GetClientInfo().channel_name.value_or(""); }

}  // namespace

// The texts are the field names in the scene data and must match them. Nothing is checked here; an
// unset reference shows up when a method uses it.
void Loading::deserialize(const engine::Fields& fields) {
    Type1 = fields.object("Type1");
    Type2 = fields.object("Type2");
    Des_Img = fields.object("Des_Img");
    lbl_Loading = fields.component<engine::TextLabel>("lbl_Loading");
    LoadingDes = fields.component<engine::TextLabel>("LoadingDes");
    slider_Progress = fields.component<engine::FilledImage>("slider_Progress");
    read_toggle = fields.component<engine::Toggle>("read_toggle");
    error = fields.object("error");
    bar_root = fields.object("bar_root");
    wx_root = fields.object("wx_root");
    agreement = fields.object("agreement");
    bar_img = fields.object("bar_img");
}

void Loading::on_enable() {
    // Each control is bound once, however often the screen is enabled and whatever failed
    // before: a second binding would duplicate every report and login callback.
    Bind();
}

void Loading::Bind() {
    engine::Ref<Loading> self(this);
    // Wraps a handler without arguments so that a click does nothing once the Ref no longer yields
    // a screen.
    auto guarded = [self](void (Loading::*handler)()) {
        return [self, handler] {
            if (Loading* loading = self.get()) (loading->*handler)();
        };
    };
    std::string missing;
    // A control that cannot be bound now is tried again at the next enable; the others are not.
    auto bind = [&](unsigned order, const std::function<void()>& attach) {
        // The order number picks the bit, for example 3 gives mask 8. Each control needs its own
        // number: a reused one would look already bound and be skipped.
        const unsigned bit = 1u << order;
        if (m_bound_controls & bit) return;
        try {
            attach();
            // Reached only when attach did not throw, so a failed control keeps its bit clear.
            m_bound_controls |= bit;
        } catch (const engine::NullReferenceError& failure) {
            // Failures are gathered so that one missing control does not keep the later ones from
            // being bound.
            missing += missing.empty() ? failure.what() : std::string("; ") + failure.what();
        }
    };
    bind(0, [&] { button(wx_root, "wx_root", "wx_btn").add_listener(guarded(&Loading::wxBtn)); });
    bind(1, [&] { button(agreement, "agreement", "root/btn_no").add_listener(guarded(&Loading::OnAgreementNo)); });
    bind(2, [&] { button(agreement, "agreement", "root/btn_ok").add_listener(guarded(&Loading::OnAgreementOk)); });
    bind(3, [&] { button(wx_root, "wx_root", "Image/des/btn_user").add_listener(guarded(&Loading::OpenUser)); });
    bind(4, [&] { button(wx_root, "wx_root", "Image/des/btn_privacy").add_listener(guarded(&Loading::OpenPrivacy)); });
    // Bound by hand because this listener takes the new state, while guarded only fits handlers
    // without arguments.
    bind(5, [&] {
        auto* toggle = control(wx_root, "wx_root", "Image/read_toggle").get_component<engine::Toggle>();
        if (!toggle) throw engine::NullReferenceError("Loading: wx_root/Image/read_toggle is not a toggle");
        toggle->add_listener([self](bool state) {
            if (Loading* loading = self.get()) loading->OnToggle(state);
        });
    });
    bind(6, [&] { button(agreement, "agreement", "root/btn_user").add_listener(guarded(&Loading::OpenUser)); });
    bind(7, [&] { button(agreement, "agreement", "root/btn_privacy").add_listener(guarded(&Loading::OpenPrivacy)); });
    // Thrown after all the attempts, with the messages joined by "; ". Controls already bound keep
    // working.
    if (!missing.empty()) throw engine::NullReferenceError(missing);
}

void Loading::update() {
    auto& slider = required(slider_Progress, "slider_Progress");
    const float delta = engine::Engine::current().clock().delta_time();
    // The fill grows by a tenth of the elapsed time: a delta of 0.5 adds 0.05.
    slider.set_fill_amount(slider.fill_amount() + delta * 0.1f);
    // Falls back to half instead of zero, so after the first pass the bar cycles between 50% and
    // full.
    if (slider.fill_amount() >= 1.0f) slider.set_fill_amount(0.5f);
    auto& marker = required(bar_img, "bar_img");
    // Places the marker relative to the bar's centre: with width 400, a fill of 0.75 gives 100 and
    // a fill of 0.5 gives 0.
    marker.local_position.x = slider.rect_width() * (slider.fill_amount() - 0.5f);
    required(lbl_Loading, "lbl_Loading").set_text(percent_text(slider.fill_amount()));
    loadingDes();
}

void Loading::loadingDes() {
    // This label is optional, unlike the bar, marker and percentage label that update insists on.
    engine::TextLabel* label = LoadingDes.get();
    if (!label) return;
    loadingDesTimer += engine::Engine::current().clock().delta_time();
    if (loadingDesTimer >= 0.35f) {
        // Cleared rather than reduced by 0.35, so a long frame advances the dots by one step only:
        // 0.3 plus a delta of 0.9 is still one step.
        loadingDesTimer = 0.0f;
        // The count indexes the texts below, so the modulus must equal their number; after 3 it
        // returns to 0.
        loadingDotCount = (loadingDotCount + 1) % 4;
    }
    static const char* const texts[] = {"正在加载中", "正在加载中.", "正在加载中..", "正在加载中..."};
    label->set_text(texts[loadingDotCount]);
}

void Loading::SetBg(bool shenhe) {
    required(Type1, "Type1").set_active(!shenhe);
    required(Type2, "Type2").set_active(shenhe);
}

void Loading::ShowLoading() {
    required(bar_root, "bar_root").set_active(true);
    // Goes back to the Type1 background, even if OnGetConfig chose Type2 before.
    SetBg(false);
}

void Loading::HideLoading() { required(bar_root, "bar_root").set_active(false); }

void Loading::ShowWxRoot(std::function<void()> _register, std::function<void()> wx, bool isS2) {
    SetBg(false);
    auto values = CommonValues();
    SdkMgr::Instance().Report("u_login_page_show", values, false);
    register_cb = std::move(_register);
    wx_cb = std::move(wx);
    required(wx_root, "wx_root").set_active(true);
    // With isS2 the toggle starts off, so the user has to tick it or accept the box before login
    // goes on.
    required(read_toggle, "read_toggle").set_is_on(!isS2);
    // A substring test: the image appears for any channel name that contains "baidu".
    required(Des_Img, "Des_Img").set_active(channel_name().find("baidu") != std::string::npos);
}

void Loading::HideWxRoot() { required(wx_root, "wx_root").set_active(false); }

void Loading::SetLoading(float) {}

void Loading::SetLoadingValue(float value) {
    required(lbl_Loading, "lbl_Loading").set_text(percent_text(value));
    // Becomes the new starting point rather than a fixed display: update keeps adding to it on
    // later frames.
    required(slider_Progress, "slider_Progress").set_fill_amount(value);
}

void Loading::ShowError() {}

engine::json::Json Loading::CommonValues() {
    engine::json::Json values = engine::json::Json::object();
    values["user_id"] = "";
    values["game_base_version"] = GameDefine::baseVersion;
    values["game_version"] = GameDefine::resVersion;
    return values;
}

void Loading::wxBtn() {
    auto clicked = CommonValues();
    SdkMgr::Instance().Report("u_click_wxlogin", clicked, false);
    if (required(read_toggle, "read_toggle").is_on()) {
        auto values = CommonValues();
        SdkMgr::Instance().Report("start_registration", values, false);
        SdkMgr::Instance().Report("start_registration", values, true);
        if (wx_cb) {
            // Runs a copy, because the callback may lead to ShowWxRoot, which would replace wx_cb
            // while it is executing.
            auto callback = wx_cb;
            callback();
        }
    } else {
        auto shown = CommonValues();
        SdkMgr::Instance().Report("u_agreePage_page_show", shown, false);
        required(agreement, "agreement").set_active(true);
    }
}

void Loading::OpenUser() {
    std::string url = GameDefine::AgreementBaseURL();
    url += GameDefine::IsOnLine ? "/user?package_name=com.qvx.plim&fb=true&rootfd=1&channel_name="
                                : "/user?package_name=com.qvx.plim&debug=true&fb=true&rootfd=1&channel_name=";
    // Has to come last, since both query texts end in "channel_name=".
    url += channel_name();
    SdkMgr::Instance().OpenUserDialog("用户协议", url);
    SdkMgr::Instance().Report("watch_agreement", nullptr, false);
}

void Loading::OpenPrivacy() {
    std::string url =
        GameDefine::AgreementBaseURL() + "/private?package_name=com.qvx.plim&channel_name=" + channel_name();
    SdkMgr::Instance().OpenPrivacyDialog("隐私协议", url);
    SdkMgr::Instance().Report("watch_privacy", nullptr, false);
}

// The new state is not used: switching on and switching off send the same two reports.
void Loading::OnToggle(bool) {
    auto values = CommonValues();
    SdkMgr::Instance().Report("click_agree_toggle", values, false);
    SdkMgr::Instance().Report("click_agree_toggle", values, true);
}

void Loading::OnAgreementNo() { required(agreement, "agreement").set_active(false); }

void Loading::OnAgreementOk() {
    auto values = CommonValues();
    SdkMgr::Instance().Report("u_click_doAgree", values, false);
    // Must precede wxBtn, which would otherwise find the toggle off and open the box again instead
    // of logging in.
    required(read_toggle, "read_toggle").set_is_on(true);
    required(agreement, "agreement").set_active(false);
    wxBtn();
}
