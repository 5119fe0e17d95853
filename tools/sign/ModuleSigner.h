#pragma once
// Signing side of code modules: Ed25519 key pairs and signed envelopes
// (engine/hot/ModuleEnvelope.h). Private keys are PKCS#8 PEM text and never leave the files the
// publisher keeps; public keys are 64 hexadecimal digits, the form deployment settings take.
// Every key has one purpose, written on the private key's first line ("purpose: lists" before
// the PEM); a key without that line is a code-signing key (keys made before purposes were).
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/hot/ModuleEnvelope.h"

namespace tools {

struct SigningError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

enum class KeyPurpose { Modules, Lists };
const char* key_purpose_name(KeyPurpose purpose);  // "modules", "lists"

struct SigningKeyPair {
    std::string private_pem;  // the purpose line, then PKCS#8 PEM
    std::string public_hex;   // 64 lower-case hexadecimal digits
};

SigningKeyPair generate_signing_key(KeyPurpose purpose = KeyPurpose::Modules);
// The public key of a private key; throws SigningError when the text is not an Ed25519 key.
std::string public_key_hex_of(const std::string& private_pem);
// The purpose a private key's text states; SigningError for an unknown one.
KeyPurpose key_purpose_of(const std::string& private_pem);
// The Ed25519 signature of a message by a key of the given purpose; SigningError when the key
// has another purpose or is not an Ed25519 key.
std::vector<std::uint8_t> sign_message(const std::string& private_pem, KeyPurpose purpose,
                                       std::span<const std::uint8_t> message);

// A complete envelope: the head with the payload's digest, its signature, then the payload;
// the key must be a code-signing key.
std::vector<std::uint8_t> sign_module(const std::string& private_pem, const engine::EnvelopeHeader& header,
                                      std::span<const std::uint8_t> payload);

// Writes the private key readable by its owner only (mode 0600), replacing the file whole.
void write_private_key_file(const std::string& path, const std::string& private_pem);
std::string read_private_key_file(const std::string& path);

}  // namespace tools
