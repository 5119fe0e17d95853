#include "game/update/SignedListFetch.h"

#include <chrono>

#include "engine/core/Engine.h"
#include "engine/core/Errors.h"
#include "engine/http/HttpClient.h"
#include "game/launch/GameDefine.h"
#include "game/update/ResourceAddress.h"

// Keeps a body in memory up to a cap; a byte more aborts the transfer, so an endless answer
// costs no more than the cap (the client's own body cap does not apply to a sink).
class SignedListFetch::CappedBody final : public engine::BodySink {
public:
    explicit CappedBody(std::size_t cap) : m_cap(cap) {}
    void write(const std::uint8_t* data, std::size_t size) override {
        if (size > m_cap - m_bytes.size()) {
            m_overflowed = true;
            throw engine::IoError("more than " + std::to_string(m_cap) + " bytes");
        }
        m_bytes.append(reinterpret_cast<const char*>(data), size);
    }
    void restart() override {
        m_bytes.clear();
        m_overflowed = false;
    }
    const std::string& bytes() const { return m_bytes; }
    bool overflowed() const { return m_overflowed; }

private:
    std::size_t m_cap;
    std::string m_bytes;
    bool m_overflowed = false;
};

bool SignedListFetch::enabled() { return !GameDefine::settings().list_signing_public_keys.empty(); }

const std::vector<list_metadata::PublicKey>& SignedListFetch::keys() {
    static std::vector<std::string> texts;
    static std::vector<list_metadata::PublicKey> parsed;
    const auto& configured = GameDefine::settings().list_signing_public_keys;
    if (configured != texts) {
        parsed = list_trust::parse_keys(configured);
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

std::shared_ptr<engine::HttpRequest> SignedListFetch::send(const std::string& url, std::size_t cap) {
    m_body = std::make_shared<CappedBody>(cap);
    m_request = engine::HttpRequest::get(resource_address::list(url));
    m_request->set_timeout(m_timeout);
    m_request->set_body_sink(m_body);
    engine::http().send(m_request);
    return m_request;
}

std::shared_ptr<engine::HttpRequest> SignedListFetch::next_request() {
    if (m_outcome != Outcome::InProgress) return nullptr;
    if (!m_request) return send(m_base + list_trust::metadata_name(m_list_name), list_metadata::kMaxFileBytes);
    if (!m_request->done()) return m_request;
    if (!m_list_requested) {
        take_metadata();
        if (m_outcome != Outcome::InProgress) return nullptr;
        m_list_requested = true;
        return send(m_base + m_list_name, static_cast<std::size_t>(m_result.metadata->list_size));
    }
    take_list();
    return nullptr;
}

void SignedListFetch::refuse(list_trust::Verdict verdict, std::string reason) {
    m_result.verdict = verdict;
    m_result.reason = std::move(reason);
    m_outcome = Outcome::Refused;
}

void SignedListFetch::take_metadata() {
    if (m_body->overflowed())
        return refuse(list_trust::Verdict::Malformed,
                      "the metadata is larger than " + std::to_string(list_metadata::kMaxFileBytes) + " bytes");
    const list_trust::Context context{keys(), m_list_name, now(), m_lowest};
    if (m_request->result() == engine::HttpResult::Success) {
        m_result = list_trust::check_metadata(context, m_body->bytes());
    } else if (m_request->result() == engine::HttpResult::ProtocolError && m_request->status() == 404) {
        m_result = list_trust::check_metadata(context, std::nullopt);
    } else {
        m_error = m_request->error();
        m_outcome = Outcome::Unreachable;
        return;
    }
    if (!m_result.accepted()) m_outcome = Outcome::Refused;
}

void SignedListFetch::take_list() {
    if (m_body->overflowed())
        return refuse(list_trust::Verdict::ListChanged,
                      "the list is larger than the signed " + std::to_string(m_result.metadata->list_size) + " bytes");
    if (m_request->result() != engine::HttpResult::Success) {
        m_error = m_request->error();
        m_outcome = Outcome::Unreachable;
        return;
    }
    m_result = list_trust::check_list(std::move(m_result), m_body->bytes());
    if (!m_result.accepted()) {
        m_outcome = Outcome::Refused;
        return;
    }
    m_list = m_body->bytes();
    m_metadata = std::make_shared<const list_metadata::ListMetadata>(std::move(*m_result.metadata));
    m_result.metadata.reset();
    m_outcome = Outcome::Accepted;
}
