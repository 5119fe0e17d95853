/*
 * Registers callbacks for the consent, configuration and login messages of the host. The methods
 * only write slots on the SdkMono listener and send nothing; a callback runs when its message
 * arrives. A message that finds its slot empty is not kept, so registration has to come first.
 * Registering again replaces the earlier callback.
 */
#include "engine/log/Log.h"
#include "sdk/SdkMgr.h"

void SdkMgr::OnAgreeAlready(Action act) {
    SdkMono& listener = SDKListen();
    engine::Log::info("**********" + listener.ToString());
    listener.OnAgreeAlready = std::move(act);
}

void SdkMgr::OnAgreeAlready(Action act, CallbackOwner owner) {
    SdkMono& listener = SDKListen();
    engine::Log::info("**********" + listener.ToString());
    listener.OnAgreeAlready.set(std::move(act), std::move(owner));
}

void SdkMgr::OnRefuseAndExist(Action act) {
    engine::Log::info("******OnRefuseAndExist");
    SDKListen().OnRefuseAndExist = std::move(act);
}

void SdkMgr::OnRefuseAndExist(Action act, CallbackOwner owner) {
    engine::Log::info("******OnRefuseAndExist");
    SDKListen().OnRefuseAndExist.set(std::move(act), std::move(owner));
}

void SdkMgr::OnAgreeAndEnter(Action act) { SDKListen().OnAgreeAndEnter = std::move(act); }

void SdkMgr::OnAgreeAndEnter(Action act, CallbackOwner owner) {
    SDKListen().OnAgreeAndEnter.set(std::move(act), std::move(owner));
}

void SdkMgr::SetOnGetCoinfig(TextAction onGetConfig) { SDKListen().OnGetConfigCall = std::move(onGetConfig); }

void SdkMgr::SetOnGetCoinfig(TextAction onGetConfig, CallbackOwner owner) {
    SDKListen().OnGetConfigCall.set(std::move(onGetConfig), std::move(owner));
}

// Fills both parts of the slot: switches runs on every config message, then onGetConfig runs if
// the owner is still alive. A later call of either shorter overload removes the switches part too.
void SdkMgr::SetOnGetCoinfig(TextAction switches, TextAction onGetConfig, CallbackOwner owner) {
    SDKListen().OnGetConfigCall.set(std::move(switches), std::move(onGetConfig), std::move(owner));
}

void SdkMgr::OnYSDKLoginSuccess(Action act) { SDKListen().OnYSDKLogin = std::move(act); }

void SdkMgr::OnYSDKLoginSuccess(Action act, CallbackOwner owner) {
    SDKListen().OnYSDKLogin.set(std::move(act), std::move(owner));
}
