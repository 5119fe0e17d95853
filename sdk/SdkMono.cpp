/*
 * Receives the host's messages and passes them to the callbacks stored in the listener's slots.
 * The constructor ties each message name to a handler, awake gives the scene object the name the
 * host addresses, and a handler then runs its slot. Handlers for plain notices drop the text,
 * while the others pass it to the callback. The HS token is the exception: it is stored in a
 * member and runs no callback.
 */
#include "sdk/SdkMono.h"

#include "engine/scene/ComponentRegistry.h"
#include "engine/scene/SceneObject.h"

// Scenes create the listener by name.
void RegisterSdkComponents() { engine::ComponentRegistry::instance().add<SdkMono>("SdkMono"); }

// The names must match the host's spelling exactly, and they do not always follow the slot names:
// "onGetConfig" runs OnGetConfigCall and "getSMId" runs OnGetSMId. The lambdas capture this, so
// they are valid only while the component lives.
SdkMono::SdkMono() {
    expose_message("onAgreeAlready", [this](const std::string& t) { onAgreeAlready(t); });
    expose_message("onAgreeAndEnter", [this](const std::string& t) { onAgreeAndEnter(t); });
    expose_message("onRefuseAndExist", [this](const std::string& t) { onRefuseAndExist(t); });
    expose_message("onGetConfig", [this](const std::string& t) { onGetConfig(t); });
    expose_message("onVideoOpensuccess", [this](const std::string& t) { onVideoOpensuccess(t); });
    expose_message("onVideoFinish", [this](const std::string& t) { onVideoFinish(t); });
    expose_message("onVideoClose", [this](const std::string& t) { onVideoClose(t); });
    expose_message("onVideoError", [this](const std::string& t) { onVideoError(t); });
    expose_message("onGetAdInfo", [this](const std::string& t) { onGetAdInfo(t); });
    expose_message("onGetHSToken", [this](const std::string& t) { onGetHSToken(t); });
    expose_message("getSMId", [this](const std::string& t) { getSMId(t); });
    expose_message("onGetWechatCode", [this](const std::string& t) { onGetWechatCode(t); });
    expose_message("onYSDKLoginSuccess", [this](const std::string& t) { onYSDKLoginSuccess(t); });
    expose_message("onClickPrivacy", [this](const std::string& t) { onClickPrivacy(t); });
    expose_message("onClickUserRule", [this](const std::string& t) { onClickUserRule(t); });
}

void SdkMono::awake() {
    // The host addresses every message to this name for the whole run.
    game_object().set_keep_across_scene_loads(true);
    // Replaces whatever name the scene gave the object.
    game_object().set_name(androidListenName);
}

std::string SdkMono::ToString() const { return game_object().name() + " (" + type_name() + ")"; }

// The slot's callback takes no argument, so the text ends here. The name passed to run appears
// only in the line logged when the owner is gone.
void SdkMono::onAgreeAlready(const std::string&) { OnAgreeAlready.run("onAgreeAlready"); }

void SdkMono::onAgreeAndEnter(const std::string&) { OnAgreeAndEnter.run("onAgreeAndEnter"); }

void SdkMono::onRefuseAndExist(const std::string&) { OnRefuseAndExist.run("onRefuseAndExist"); }

// Logged before the slot runs, so the message leaves a trace even when no callback is set or the
// callback throws.
void SdkMono::onGetConfig(const std::string& text) {
    engine::Log::info("onGetConfig " + text);
    OnGetConfigCall.run("onGetConfig", text);
}

void SdkMono::onVideoOpensuccess(const std::string& text) {
    engine::Log::info("onVideoOpensuccess: " + text);
    OnVideoOpensuccess.run("onVideoOpensuccess", text);
}

// Running a slot does not empty it, so the same callbacks serve the next ad until they are
// replaced. Finish, close and error are separate slots, and nothing here enforces an order among
// them.
void SdkMono::onVideoFinish(const std::string& text) {
    engine::Log::info("onVideoFinish: " + text);
    OnVideoFinish.run("onVideoFinish", text);
}

void SdkMono::onVideoClose(const std::string& text) {
    engine::Log::info("onVideoClose:" + text);
    OnVideoClose.run("onVideoClose", text);
}

void SdkMono::onVideoError(const std::string& text) {
    engine::Log::info("onVideoError:" + text);
    OnVideoError.run("onVideoError", text);
}

void SdkMono::onGetAdInfo(const std::string& text) {
    engine::Log::error("onGetAdInfo\n" + text);
    OnGetAdInfo.run("onGetAdInfo", text);
}

// The token is a credential: kept, never written to the log.
void SdkMono::onGetHSToken(const std::string& text) { HSToken = text; }

// Passed on without a log line, unlike the config and video texts.
void SdkMono::getSMId(const std::string& text) { OnGetSMId.run("getSMId", text); }

// The login code is a credential: handed on, never written to the log.
void SdkMono::onGetWechatCode(const std::string& text) { OnGetWechatCode.run("onGetWechatCode", text); }

void SdkMono::onYSDKLoginSuccess(const std::string&) { OnYSDKLogin.run("onYSDKLoginSuccess"); }

void SdkMono::onClickPrivacy(const std::string&) { OnClickPrivacy.run("onClickPrivacy"); }

void SdkMono::onClickUserRule(const std::string&) { OnClickUserRule.run("onClickUserRule"); }
