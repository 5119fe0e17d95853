package com.android;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * The host helper: every host method the app calls, answered from the host profile. Methods with
 * a visible or remote effect record it; answers that come later are callback messages to the
 * listener "KWTorvaManager".
 */
public class TorvaInteractHelper {
    public TorvaInteractHelper() {
        TorvaHost.trigger("create");
    }

    // ---- device and app

    public static int getScreenWidth() {
        TorvaHost.failIfScripted("getScreenWidth");
        return TorvaHost.integer("screen_width");
    }

    public static int getScreenHeight() {
        TorvaHost.failIfScripted("getScreenHeight");
        return TorvaHost.integer("screen_height");
    }

    public static int isNetworkAvailable() {
        TorvaHost.failIfScripted("isNetworkAvailable");
        return TorvaHost.integer("network");
    }

    public static boolean hasSafeArea() {
        TorvaHost.failIfScripted("hasSafeArea");
        return TorvaHost.flag("safe_area");
    }

    public static String getCurrentCountry() {
        TorvaHost.failIfScripted("getCurrentCountry");
        return TorvaHost.text("current_country");
    }

    public static void setServerIpCountry(String country) {
        TorvaHost.failIfScripted("setServerIpCountry");
        TorvaHost.effect("server_ip_country", country);
    }

    public static String getRealCountry() {
        TorvaHost.failIfScripted("getRealCountry");
        return TorvaHost.text("real_country");
    }

    public static String getChannelName() {
        TorvaHost.failIfScripted("getChannelName");
        return TorvaHost.text("channel_name");
    }

    public static String getVersionName() {
        TorvaHost.failIfScripted("getVersionName");
        return TorvaHost.text("version_name");
    }

    public static int getVersionCode() {
        TorvaHost.failIfScripted("getVersionCode");
        return TorvaHost.integer("version_code");
    }

    public static String getConfig() {
        TorvaHost.failIfScripted("getConfig");
        return TorvaHost.text("get_config");
    }

    public static String getClientInfo() {
        TorvaHost.failIfScripted("getClientInfo");
        return TorvaHost.text("client_info");
    }

    public static void FinishCustomSplash() {
        TorvaHost.failIfScripted("FinishCustomSplash");
        TorvaHost.effect("splash_finished");
        TorvaHost.trigger("splash");
    }

    public static void torvaLog(String logStatus, String message, String isUiShow) {
        TorvaHost.failIfScripted("torvaLog");
        TorvaHost.effect("torva_log", logStatus, message, isUiShow);
    }

    public static void onJump(String url) {
        TorvaHost.failIfScripted("onJump");
        TorvaHost.effect("jump", url);
    }

    public static int getActivityNumByDate(String activityDate) {
        TorvaHost.failIfScripted("getActivityNumByDate");
        Object number = TorvaHost.map("activity_numbers").get(activityDate);
        return number instanceof Number ? ((Number) number).intValue() : 0;
    }

    public static void showShortcutInfo(String info) {
        TorvaHost.failIfScripted("showShortcutInfo");
        TorvaHost.effect("shortcut", info);
    }

    public static void finishActivity() {
        TorvaHost.failIfScripted("finishActivity");
        TorvaHost.effect("finish_activity");
    }

    // ---- cryptography

    public static String getNgister(String route, String time, String nonce) {
        TorvaHost.failIfScripted("getNgister");
        String secret = TorvaHost.text("ngister_secret");
        if (secret.isEmpty()) throw new IllegalStateException("host profile has no ngister_secret");
        return TorvaHostCipher.ngister(secret, route, time, nonce);
    }

    public static String getAesEncrypData(String content) {
        TorvaHost.failIfScripted("getAesEncrypData");
        return TorvaHost.cipher().encipher(content);
    }

    public static String getAesDncrypData(String content) {
        TorvaHost.failIfScripted("getAesDncrypData");
        return TorvaHost.cipher().decipher(content);
    }

    // ---- reports

    public static void reportData(String payload) {
        TorvaHost.failIfScripted("reportData");
        TorvaHost.effect("report", payload);
    }

    public static void reportCoreData(String payload) {
        TorvaHost.failIfScripted("reportCoreData");
        TorvaHost.effect("core_report", payload);
    }

    public static void reportKeyBehavior() {
        TorvaHost.failIfScripted("reportKeyBehavior");
        TorvaHost.effect("key_behavior");
    }

    // ---- ads, logins, identifiers

    @SuppressWarnings("unchecked")
    public static void showRewardVideoAd(String request) {
        TorvaHost.failIfScripted("showRewardVideoAd");
        TorvaHost.effect("reward_video", request);
        List<String[]> messages = new ArrayList<>();
        Object script = TorvaHost.value("reward_video");
        if (script instanceof List) {
            for (Object item : (List<Object>) script) {
                Map<String, Object> message = (Map<String, Object>) item;
                messages.add(new String[] {(String) message.get("name"), (String) message.get("text")});
            }
        }
        TorvaHost.answer(messages);
    }

    public static void wxLogin() {
        TorvaHost.failIfScripted("wxLogin");
        TorvaHost.effect("wx_login");
        answerWith("onGetWechatCode", TorvaHost.textOrNull("wechat_code"));
    }

    public static void ysdkLogin() {
        TorvaHost.failIfScripted("ysdkLogin");
        TorvaHost.effect("ysdk_login");
        answerWith("onYSDKLoginSuccess", TorvaHost.textOrNull("ysdk_login"));
    }

    public static void requestSMId() {
        TorvaHost.failIfScripted("requestSMId");
        TorvaHost.effect("sm_id_request");
        answerWith("getSMId", TorvaHost.textOrNull("sm_id"));
    }

    public static String requestTDId() {
        TorvaHost.failIfScripted("requestTDId");
        return TorvaHost.textOrNull("td_id");
    }

    public static String getHSToken() {
        TorvaHost.failIfScripted("getHSToken");
        return TorvaHost.textOrNull("hs_token");
    }

    public static void setUserInfo(String userInfo) {
        TorvaHost.failIfScripted("setUserInfo");
        TorvaHost.effect("user_info", userInfo);
    }

    // ---- what the user sees

    public static void openWebViewDialog(String title, String url, int kind, String profile) {
        TorvaHost.failIfScripted("openWebViewDialog");
        TorvaHost.effect("web_dialog", title, url, Integer.toString(kind), profile);
    }

    public static void showToast(String message) {
        TorvaHost.failIfScripted("showToast");
        TorvaHost.effect("toast", message);
    }

    public static void showCustomToast(String settings) {
        TorvaHost.failIfScripted("showCustomToast");
        TorvaHost.effect("custom_toast", settings);
    }

    public static void setVibrator(int duration) {
        TorvaHost.failIfScripted("setVibrator");
        TorvaHost.effect("vibrate", Integer.toString(duration));
    }

    public static void cancelVibrator() {
        TorvaHost.failIfScripted("cancelVibrator");
        TorvaHost.effect("vibrate_cancel");
    }

    private static void answerWith(String name, String text) {
        if (text == null) return;
        List<String[]> messages = new ArrayList<>();
        messages.add(new String[] {name, text});
        TorvaHost.answer(messages);
    }
}
