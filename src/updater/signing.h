#pragma once
// Ed25519 signatures of update artefacts. A public key travels as the Base64
// of its two-line text (a comment naming the 16-hex-digit key id, then the
// key line); a signature the same way, its key line carrying the signing key's
// id so a file signed by another key is told apart from a damaged one. The
// artefact is signed pre-hashed (SHA-512), so neither side holds it in memory.
#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/util/result.h"

namespace quor::updater {

struct PublicKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> key{};
  std::string id_hex() const;
};

struct SecretKey {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 64> key{};
};

// The configured key (Base64 of the key text).
Result<PublicKey> parse_public_key(std::string_view base64_text);
std::string public_key_setting(const PublicKey& key);

// Checks the file against the signature (Base64 of the signature text) before
// anything reads it further. Every refusal names the signature.
Result<void> verify_file(const std::filesystem::path& file, std::string_view signature, const PublicKey& key);

// The publisher's side.
struct KeyPair {
  PublicKey pub;
  SecretKey secret;
};
KeyPair generate_key_pair();
Result<std::string> sign_file(const std::filesystem::path& file, const SecretKey& key);
// The secret key file: sealed with a key derived from the password
// (Argon2id), so the file alone does not sign anything.
Result<std::string> seal_secret_key(const SecretKey& key, std::string_view password);
Result<SecretKey> open_secret_key(std::string_view sealed, std::string_view password);

}  // namespace quor::updater
