#pragma once
// A resource list fetched with its signed metadata, when the deployment holds list-signing
// public keys. The metadata (at most list_metadata::kMaxFileBytes; a missing one is refused) is
// checked on its own, then the list against it, capped at its signed size. Nothing of the list
// is handed out before both checks pass. The caller awaits each request in its own step
// sequence or task:
//     SignedListFetch fetch(base, "Version.txt", lowest_allowed, timeout);
//     while (auto request = fetch.next_request()) co_await engine::until_done(request);
//     if (fetch.outcome() == SignedListFetch::Outcome::Accepted) use(fetch.list_text());
// By default the list is asked for once the metadata passed. With send_both() both requests
// go out at once, and the lowest allowed version may come later (set_lowest_version), for
// instance once the packaged list has been read:
//     SignedListFetch fetch(base, "Version.txt", std::nullopt, timeout);
//     fetch.send_both(general_list_cap);
//     ... co_await whatever gives the lowest allowed version ...
//     fetch.set_lowest_version(lowest_allowed);
//     while (auto request = fetch.next_request()) co_await engine::until_done(request);
// The list's body is then capped at `general_list_cap` until the metadata is checked, and at
// the signed size from then on: bytes already past it refuse the list as larger than signed,
// and a body stopped at the general cap below a larger signed size is asked for again, capped
// at the signed size. A refused or unreachable metadata drops the list: its sink takes no
// more bytes (the transfer stops at its next ones) and nothing of it is looked at. The sinks
// run on the main thread, as every body sink does (engine/http/HttpRequest.h).
// Main thread only.
#include <cstdint>
#include <functional>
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

    // Stops the transfers still going on (their sinks take no more bytes).
    ~SignedListFetch();
    SignedListFetch(const SignedListFetch&) = delete;
    SignedListFetch& operator=(const SignedListFetch&) = delete;

    // Called with each request as it is sent (the metadata's before the list's).
    void on_send(std::function<void(const engine::HttpRequest&)> sent) { m_on_send = std::move(sent); }
    // Sends the metadata and the list requests at once (see above). Before next_request().
    void send_both(std::size_t general_list_cap);
    // After send_both(): the lowest allowed version, which the metadata check waits for.
    void set_lowest_version(std::optional<std::string> lowest_version);

    // The next request to await, already sent; nothing once the outcome is known. With
    // send_both(), set_lowest_version() must have been called (std::logic_error otherwise).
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
    std::shared_ptr<engine::HttpRequest> send(const std::string& url, std::size_t cap,
                                              std::shared_ptr<CappedBody>& body);
    void take_metadata();
    // After the metadata passed: the request the list's bytes come from.
    std::shared_ptr<engine::HttpRequest> list_request_for_signed_size();
    void take_list();
    void refuse(list_trust::Verdict verdict, std::string reason);
    void drop_list();

    std::string m_base;
    std::string m_list_name;
    std::optional<std::string> m_lowest;
    double m_timeout;
    bool m_lowest_known = true;
    Outcome m_outcome = Outcome::InProgress;
    std::function<void(const engine::HttpRequest&)> m_on_send;
    std::shared_ptr<engine::HttpRequest> m_metadata_request;
    std::shared_ptr<CappedBody> m_metadata_body;
    bool m_metadata_taken = false;
    std::shared_ptr<engine::HttpRequest> m_list_request;
    std::shared_ptr<CappedBody> m_list_body;
    list_trust::Result m_result;
    std::string m_error;
    std::string m_list;
    std::shared_ptr<const list_metadata::ListMetadata> m_metadata;
};
