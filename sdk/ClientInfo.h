#pragma once
// The host's client information: what the host knows about the device, the package and the
// channel. Fetched once per process by SdkMgr::GetClientInfo; the app only sets the defaults.
#include <cstdint>
#include <optional>
#include <string>

struct ClientInfo {
    std::optional<std::string> session_id;
    std::optional<std::string> device_id;
    std::optional<std::string> android_id;
    std::optional<std::string> device_serial;
    std::optional<std::string> device_type;
    std::int32_t network_type = 0;
    std::optional<std::string> version_name;
    std::optional<std::string> channel_name = std::string("web");
    std::optional<std::string> package_name;
    std::optional<std::string> box_pkg_name;
    std::optional<std::string> idfa;
    std::optional<std::string> imei;
    std::optional<std::string> oaid;
    std::optional<std::string> mdi;
    std::optional<std::string> ii;
    std::optional<std::string> rii;
    std::optional<std::string> os_name;
    std::optional<std::string> os_version;
    std::optional<std::string> platform;
    std::optional<std::string> phone_model;
    std::optional<std::string> phone_brand;
    std::optional<std::string> wifi_mac_addr;
    std::optional<std::string> mac_addr;
    std::optional<std::string> Latitude;
    std::optional<std::string> Longitude;

    template <class V>
    void fields(V& v) {
        v("session_id", session_id);
        v("device_id", device_id);
        v("android_id", android_id);
        v("device_serial", device_serial);
        v("device_type", device_type);
        v("network_type", network_type);
        v("version_name", version_name);
        v("channel_name", channel_name);
        v("package_name", package_name);
        v("box_pkg_name", box_pkg_name);
        v("idfa", idfa);
        v("imei", imei);
        v("oaid", oaid);
        v("mdi", mdi);
        v("ii", ii);
        v("rii", rii);
        v("os_name", os_name);
        v("os_version", os_version);
        v("platform", platform);
        v("phone_model", phone_model);
        v("phone_brand", phone_brand);
        v("wifi_mac_addr", wifi_mac_addr);
        v("mac_addr", mac_addr);
        v("Latitude", Latitude);
        v("Longitude", Longitude);
    }

    // Every member as "name: value", in member order, with nothing between one value and the
    // next label; an absent value adds nothing after its label.
    std::string ToString() const;
};
