#pragma once
// Deployment settings: one JSON file per deployment. Every key is optional; a missing key keeps
// the default below. An unknown key, a value of the wrong type or a missing or malformed file
// is a DeploymentSettingsError whose message names the file and the key. Secrets (the bundle key, the
// request salt) are never part of any message or log line.
#include <stdexcept>
#include <string>
#include <vector>

struct DeploymentSettingsError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct DeploymentSettings {
    // Game-server base addresses: http:// or https:// (certificates verified), scheme and
    // host, no trailing "/"; the test address ends with the path "/qvx".
    std::string server_release_url = "http://127.0.0.1:18080";
    std::string server_test_url = "http://127.0.0.1:18080/qvx";
    // Agreement-page base address: HTTPS, scheme and host.
    std::string agreement_base_url = "https://127.0.0.1";
    // Resource-bundle key: 16 letters and digits (secret).
    std::string bundle_key = "kqtrBx47Hm803pe9";
    // Request-signature salt: a space followed by six lower-case letters (secret).
    std::string request_salt = " tvsalt";
    // Code-signing public key: raw Ed25519 public key, 64 hexadecimal digits; empty: no code
    // module is trusted.
    std::string code_signing_public_key;
    // List-signing public keys (64 hexadecimal digits each, several while keys rotate): when
    // any is given, a resource list is used only with its signed metadata. Never the
    // code-signing key: each key has one purpose.
    std::vector<std::string> list_signing_public_keys;
    // The installed package's version name.
    std::string version_name = "1.0.0.1";
    // Folders: packaged data (a folder or a "scheme://" address), writable data.
    std::string packaged_dir = "packaged";
    std::string data_dir = "data";
    // Build switches of the launch flow.
    bool is_online = true;
    bool is_version = true;
    // Start-up update: the longest a version check and a list fetch may take in all, in
    // seconds (a failed or timed-out one is tried again), and the longest wait between two
    // attempts of a failed request (the waits double from 0.5 s up to it).
    double version_check_timeout_seconds = 30;
    double list_timeout_seconds = 120;
    double retry_backoff_cap_seconds = 30;
    // HTTP limits of every transfer that sets none of its own: the connect time-out, and the
    // stall watchdog (fewer than http_stall_bytes received over http_stall_seconds ends the
    // transfer as a failed attempt). Each above 0.
    double http_connect_timeout_seconds = 10;
    double http_stall_bytes = 1024;
    double http_stall_seconds = 30;
    // Start-up download: files at least this large keep their received bytes across attempts
    // and restarts and are continued with a Range request (a whole number of bytes, >= 1).
    double resume_min_bytes = 1048576;
    // Files transferred at once (1: one after another). Above 1, they share one connection
    // where the resource server speaks HTTP/2, else at most this many kept-alive connections.
    double parallel_downloads = 1;
    // The resource server speaks HTTP/2 on plain http:// without negotiating it first.
    bool http2_prior_knowledge = false;
    // File requests carry the listed MD5 and list requests a fresh value in their query, so
    // that a cache between the client and the resource server never answers with a stale copy.
    bool cache_safe_addresses = false;
    // Start-up update: fetch the patch index beside the server's list and take a changed file
    // as a delta patch against its current copy where the index has one; off, files travel
    // whole and nothing more is asked for.
    bool delta_patches = false;

    // Reads a settings file; relative folder paths are taken relative to the file's folder.
    static DeploymentSettings load(const std::string& path);
    // Parses settings text; `origin` names the source in error messages.
    static DeploymentSettings parse(const std::string& text, const std::string& origin);
    // Checks the forms above (key of 16 letters and digits, salt form, address schemes, hex
    // key); throws DeploymentSettingsError naming the key, never showing a secret's value.
    void validate(const std::string& origin) const;
};
