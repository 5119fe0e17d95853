#pragma once
// A resource list fetched with its signed metadata, when the deployment holds list-signing
// public keys. The metadata comes first (at most list_metadata::kMaxFileBytes; a missing one is
// refused) and is checked on its own; only then is the list asked for, capped at its signed
// size, and checked against it. Nothing of the list is handed out before both checks pass.
// The caller awaits each request in its own step sequence or task:
//     SignedListFetch fetch(base, "Version.txt", lowest_allowed, timeout);
//     while (auto request = fetch.next_request()) co_await engine::until_done(request);
//     if (fetch.outcome() == SignedListFetch::Outcome::Accepted) use(fetch.list_text());
// Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/http/HttpRequest.h"
#include "game/update/ListMetadata.h"
#include "game/update/ListTrust.h"

class SignedListFetch {
public:
    enum class Outcome {
        InProgress,
        Accepted,
        Refused,      // the metadata or the list failed a check: result() says which and why
        Unreachable,  // a request failed (no answer, a server error): error() holds its text
    };

    // Whether the deployment holds list-signing keys: lists are then used only when signed.
    static bool enabled();
    // The deployment's keys, parsed once for each set of configured texts.
    static const std::vector<list_metadata::PublicKey>& keys();
    // Seconds since 1970-01-01 00:00 UTC, the clock the metadata's times are in.
    static std::int64_t now();

    // `base` ends with "/"; the list is base + list_name, its metadata base + list_name + ".sig".
    SignedListFetch(std::string base, std::string list_name, std::optional<std::string> lowest_version,
                    double timeout_seconds);

    // The next request to await, already sent; nothing once the outcome is known.
    std::shared_ptr<engine::HttpRequest> next_request();
    Outcome outcome() const { return m_outcome; }

    const std::string& list_name() const { return m_list_name; }
    // The verdict and its reason (Accepted or Refused).
    const list_trust::Result& result() const { return m_result; }
    const std::string& error() const { return m_error; }
    // Accepted only: the list's bytes and its metadata.
    const std::string& list_text() const { return m_list; }
    const std::shared_ptr<const list_metadata::ListMetadata>& metadata() const { return m_metadata; }

private:
    class CappedBody;
    std::shared_ptr<engine::HttpRequest> send(const std::string& url, std::size_t cap);
    void take_metadata();
    void take_list();
    void refuse(list_trust::Verdict verdict, std::string reason);

    std::string m_base;
    std::string m_list_name;
    std::optional<std::string> m_lowest;
    double m_timeout;
    Outcome m_outcome = Outcome::InProgress;
    std::shared_ptr<engine::HttpRequest> m_request;
    std::shared_ptr<CappedBody> m_body;
    bool m_list_requested = false;
    list_trust::Result m_result;
    std::string m_error;
    std::string m_list;
    std::shared_ptr<const list_metadata::ListMetadata> m_metadata;
};
