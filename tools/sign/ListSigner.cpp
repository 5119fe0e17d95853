/*
 * Turns metadata and a list-signing private key into the signed metadata text. The public half is
 * derived from the private key, so the two cannot disagree, and the very text that was signed is
 * what the signature is attached to.
 */
#include "tools/sign/ListSigner.h"

#include <algorithm>

#include "engine/hot/ModuleEnvelope.h"
#include "tools/sign/ModuleSigner.h"

namespace tools {

std::string sign_list_metadata(const std::string& private_pem, list_metadata::ListMetadata metadata) {
    if (key_purpose_of(private_pem) != KeyPurpose::Lists)
        throw SigningError("the private key is not a list-signing key (make one with publish keygen --purpose lists)");
    auto key = engine::parse_public_key_hex(public_key_hex_of(private_pem));
    if (!key) throw SigningError("cannot read the public key");
    // Must come before signed_part, which reads it; a key the caller had set is replaced.
    metadata.key = *key;
    const std::string part = list_metadata::signed_part(metadata);
    const std::string message = list_metadata::signature_message(part);
    auto signature = sign_message(private_pem, KeyPurpose::Lists,
                                  {reinterpret_cast<const std::uint8_t*>(message.data()), message.size()});
    list_metadata::Signature raw{};
    std::copy(signature.begin(), signature.end(), raw.begin());
    return list_metadata::with_signature(part, raw);
}

}  // namespace tools
