#pragma once
// The start-up screen: one of two backgrounds, a bar that animates on its own with its
// percentage, a loading text whose dots cycle, and on request a login root with the WeChat
// button, the agreement toggle, the agreement and privacy buttons and a confirmation box.
// Every user action except closing the box with No is reported to the host.
#include <functional>
#include <string>

#include "engine/json/Json.h"
#include "engine/scene/Component.h"
#include "engine/scene/Ref.h"
#include "engine/ui/Widgets.h"

class Loading : public engine::Component {
public:
    // Scene references.
    engine::Ref<engine::SceneObject> Type1;
    engine::Ref<engine::SceneObject> Type2;
    engine::Ref<engine::SceneObject> Des_Img;
    engine::Ref<engine::TextLabel> lbl_Loading;
    engine::Ref<engine::TextLabel> LoadingDes;
    engine::Ref<engine::FilledImage> slider_Progress;
    engine::Ref<engine::Toggle> read_toggle;
    engine::Ref<engine::SceneObject> error;
    engine::Ref<engine::SceneObject> bar_root;
    engine::Ref<engine::SceneObject> wx_root;
    engine::Ref<engine::SceneObject> agreement;
    engine::Ref<engine::SceneObject> bar_img;

    void SetBg(bool shenhe);
    void ShowLoading();
    void HideLoading();
    void ShowWxRoot(std::function<void()> _register, std::function<void()> wx, bool isS2);
    void HideWxRoot();
    void SetLoading(float value);
    void SetLoadingValue(float value);
    void ShowError();

    void deserialize(const engine::Fields& fields) override;
    void on_enable() override;
    void update() override;

    float loading_des_timer() const { return loadingDesTimer; }
    int loading_dot_count() const { return loadingDotCount; }

private:
    void wxBtn();
    void OpenUser();
    void OpenPrivacy();
    void OnToggle(bool state);
    void OnAgreementNo();
    void OnAgreementOk();
    void loadingDes();
    void Bind();
    static engine::json::Json CommonValues();

    float loadingDesTimer = 0.0f;
    int loadingDotCount = 0;
    std::function<void()> register_cb;
    std::function<void()> wx_cb;
    unsigned m_bound_controls = 0;  // one bit per control, in binding order
};
