/*
 * Fetches a list together with its signed metadata and keeps the list only after both checks
 * accept it. The caller polls next_request(), which returns the request to wait for, or nullptr
 * once the outcome is settled. Metadata is judged first, because its signed size caps the list's
 * body. send_both() starts the two transfers together; set_lowest_version() must then be called
 * before the finished metadata can be judged. Each body sits in a sink shared with its request, so
 * caps and drops reach a transfer already running.
 */
#include "game/update/SignedListFetch.h"

#include <chrono>
#include <stdexcept>

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/http/HttpClient.h"
#include "game/launch/GameDefine.h"
#include "game/update/ResourceAddress.h"

// Keeps a body in memory up to a cap; a byte more aborts the transfer, so an endless answer
// costs no more than the cap (the client's own body cap does not apply to a sink). The cap may
// change while the body arrives; a dropped body takes nothing more.
class SignedListFetch::CappedBody final : public engine::BodySink {
public:
    explicit CappedBody(std::size_t cap) : m_cap(cap) {}
    void write(const std::uint8_t* data, std::size_t size) override {
        if (m_dropped) throw engine::IoError("the body is no longer wanted");
        // The subtraction cannot wrap: set_cap() empties a body that is past the new cap. With a
        // cap of 10 and 8 bytes held, 2 more pass and 3 abort.
        if (m_overflowed || size > m_cap - m_bytes.size()) {
            overflow();
            throw engine::IoError("more than " + std::to_string(m_cap) + " bytes");
        }
        m_bytes.append(reinterpret_cast<const char*>(data), size);
    }
    void restart() override {
        m_bytes.clear();
        // Lifts an overflow, since the body starts afresh, but not a drop, which is final.
        m_overflowed = false;
    }
    // The cap from now on: bytes already past it are an overflow (the next write aborts).
    void set_cap(std::size_t cap) {
        m_cap = cap;
        if (m_bytes.size() > cap) overflow();
    }
    // Nothing of the body is wanted: what came is forgotten, the next write aborts.
    void drop() {
        m_dropped = true;
        m_bytes = std::string();
    }
    const std::string& bytes() const { return m_bytes; }
    bool overflowed() const { return m_overflowed; }
    // The cap that the body went past.
    std::size_t overflowed_at() const { return m_overflowed_at; }

private:
    void overflow() {
        // Keeps the cap of the first overflow even if set_cap() changes it later;
        // list_request_for_signed_size() compares that value with the signed size.
        if (!m_overflowed) m_overflowed_at = m_cap;
        m_overflowed = true;
        m_bytes = std::string();
    }

    std::size_t m_cap;
    std::string m_bytes;
    bool m_overflowed = false;
    std::size_t m_overflowed_at = 0;
    bool m_dropped = false;
};

bool SignedListFetch::enabled() { return !GameDefine::settings().list_signing_public_keys.empty(); }

const std::vector<list_metadata::PublicKey>& SignedListFetch::keys() {
    static std::vector<std::string> texts;
    static std::vector<list_metadata::PublicKey> parsed;
    const auto& configured = GameDefine::settings().list_signing_public_keys;
    if (configured != texts) {
        parsed = list_trust::parse_keys(configured);
        // Stored after parsing, so if parse_keys() throws, the next call tries again instead of
        // returning keys from older settings.
        texts = configured;
    }
    return parsed;
}

std::int64_t SignedListFetch::now() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

SignedListFetch::SignedListFetch(std::string base, std::string list_name, std::optional<std::string> lowest_version,
                                 double timeout_seconds)
    : m_base(std::move(base)),
      m_list_name(std::move(list_name)),
      m_lowest(std::move(lowest_version)),
      m_timeout(timeout_seconds) {}

SignedListFetch::~SignedListFetch() {
    // A request may outlive this object, as the sink is shared; dropping the body makes its next
    // write abort the transfer.
    if (m_metadata_request && !m_metadata_request->done()) m_metadata_body->drop();
    if (m_list_request && !m_list_request->done()) m_list_body->drop();
}

std::shared_ptr<engine::HttpRequest> SignedListFetch::send(const std::string& url, std::size_t cap,
                                                           std::shared_ptr<CappedBody>& body) {
    body = std::make_shared<CappedBody>(cap);
    auto request = engine::HttpRequest::get(resource_address::list(url));
    request->set_timeout(m_timeout);
    request->set_body_sink(body);
    engine::http().send(request);
    if (m_on_send) m_on_send(*request);
    return request;
}

void SignedListFetch::send_both(std::size_t general_list_cap) {
    if (m_metadata_request) throw std::logic_error("SignedListFetch::send_both: the requests were sent already");
    // Holds back the metadata check until set_lowest_version() is called, even if that call passes
    // no version.
    m_lowest_known = false;
    m_metadata_request =
        send(m_base + list_trust::metadata_name(m_list_name), list_metadata::kMaxFileBytes, m_metadata_body);
    m_list_request = send(m_base + m_list_name, general_list_cap, m_list_body);
}

void SignedListFetch::set_lowest_version(std::optional<std::string> lowest_version) {
    m_lowest = std::move(lowest_version);
    m_lowest_known = true;
}

std::shared_ptr<engine::HttpRequest> SignedListFetch::next_request() {
    if (m_outcome != Outcome::InProgress) return nullptr;
    if (!m_metadata_request) {
        m_metadata_request =
            send(m_base + list_trust::metadata_name(m_list_name), list_metadata::kMaxFileBytes, m_metadata_body);
        return m_metadata_request;
    }
    if (!m_metadata_taken) {
        if (!m_metadata_request->done()) return m_metadata_request;
        // Tested before m_metadata_taken is set, so polling can go on once the version is given.
        if (!m_lowest_known)
            throw std::logic_error("SignedListFetch: the metadata is checked only once the lowest version is set");
        m_metadata_taken = true;
        take_metadata();
        // Accepted metadata leaves the outcome InProgress; any other outcome ends the fetch, and a
        // list already on its way is dropped.
        if (m_outcome != Outcome::InProgress) {
            drop_list();
            return nullptr;
        }
        m_list_request = list_request_for_signed_size();
    }
    if (!m_list_request->done()) return m_list_request;
    take_list();
    return nullptr;
}

std::shared_ptr<engine::HttpRequest> SignedListFetch::list_request_for_signed_size() {
    const auto signed_size = static_cast<std::size_t>(m_result.metadata->list_size);
    // A list sent with the metadata keeps coming, now capped at the signed size, unless it
    // stopped at the general cap below a larger signed size: then it is asked for again.
    if (m_list_request && !(m_list_body->overflowed() && m_list_body->overflowed_at() < signed_size)) {
        m_list_body->set_cap(signed_size);
        return m_list_request;
    }
    drop_list();
    return send(m_base + m_list_name, signed_size, m_list_body);
}

void SignedListFetch::drop_list() {
    // There is no body yet when the list was not sent along with the metadata.
    if (m_list_body) m_list_body->drop();
}

void SignedListFetch::refuse(list_trust::Verdict verdict, std::string reason) {
    m_result.verdict = verdict;
    m_result.reason = std::move(reason);
    m_outcome = Outcome::Refused;
}

void SignedListFetch::take_metadata() {
    // Comes before the request's result, because the sink's abort would otherwise be taken for an
    // unreachable server.
    if (m_metadata_body->overflowed())
        return refuse(list_trust::Verdict::Malformed,
                      "the metadata is larger than " + std::to_string(list_metadata::kMaxFileBytes) + " bytes");
    const list_trust::Context context{keys(), m_list_name, now(), m_lowest};
    if (m_metadata_request->result() == engine::HttpResult::Success) {
        m_result = list_trust::check_metadata(context, m_metadata_body->bytes());
    } else if (m_metadata_request->result() == engine::HttpResult::ProtocolError &&
               m_metadata_request->status() == 404) {
        // A 404 is a definite answer that there is no metadata, so check_metadata() gives the
        // verdict; other failures give none and end as Unreachable.
        m_result = list_trust::check_metadata(context, std::nullopt);
    } else {
        m_error = m_metadata_request->error();
        m_outcome = Outcome::Unreachable;
        return;
    }
    if (!m_result.accepted()) m_outcome = Outcome::Refused;
}

void SignedListFetch::take_list() {
    // The cap is the signed size by now, so an overflow proves that the list differs from the
    // signed one.
    if (m_list_body->overflowed())
        return refuse(list_trust::Verdict::ListChanged,
                      "the list is larger than the signed " + std::to_string(m_result.metadata->list_size) + " bytes");
    if (m_list_request->result() != engine::HttpResult::Success) {
        m_error = m_list_request->error();
        m_outcome = Outcome::Unreachable;
        return;
    }
    // The result is moved through check_list(), which hands the metadata back in it for use below.
    m_result = list_trust::check_list(std::move(m_result), m_list_body->bytes());
    if (!m_result.accepted()) {
        m_outcome = Outcome::Refused;
        return;
    }
    m_list = m_list_body->bytes();
    m_metadata = std::make_shared<const list_metadata::ListMetadata>(std::move(*m_result.metadata));
    // Moving from an optional's value leaves it engaged, so it is reset lest the result seem to
    // hold metadata still.
    m_result.metadata.reset();
    m_outcome = Outcome::Accepted;
}
