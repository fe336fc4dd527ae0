/*
 * Signs files and checks signatures with libsodium, and converts keys and signatures to and from
 * their text forms. Verification decodes key and signature into fixed-size payloads, compares
 * algorithm tag and key id, then hashes the file and checks the signature; signing uses the same
 * hashing and text helpers in the other direction. The secret key is written encrypted under a key
 * derived from a password. Text parsing is kept in one helper, so both payload kinds obey the same
 * rules.
 */
#include "updater/signing.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/util/base64.h"

namespace quor::updater {

namespace fs = std::filesystem;

namespace {

// Neither tag has a terminating zero, so every use passes the length 2. They differ only in the
// case of the second letter.
constexpr const char kKeyAlg[2] = {'E', 'd'};
constexpr const char kSigAlg[2] = {'E', 'D'};  // pre-hashed Ed25519
// First line of a sealed key file. open_secret_key() compares it exactly, so changing it makes
// existing files unreadable.
constexpr std::string_view kSealedTag = "quor-update-secret-key-1";

// sodium_init() returns 0 on the first start and 1 if the library is already running, so both
// count as success. The static runs it once, and a failure is remembered, not retried.
bool ready() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}

std::string hex(const unsigned char* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02X}", data[i]);
  return out;
}

// The key line of a two-line text given as Base64: the first line is a
// comment and is not trusted.
std::optional<std::string> key_line(std::string_view base64_text) {
  // Base64 is applied twice: the outer layer wraps the whole text, the inner one the binary
  // payload on the second line.
  auto text = base64::decode(base64_text);
  if (!text) return std::nullopt;
  auto nl = text->find('\n');
  // 19 is the length of the prefix including its final space. A text shorter than that compares
  // unequal and is refused.
  if (nl == std::string::npos || text->compare(0, 19, "untrusted comment: ") != 0) return std::nullopt;
  std::string line = text->substr(nl + 1);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  // Trailing line ends are gone by now, so a newline still present means a third line, which is
  // refused, not ignored.
  if (line.find('\n') != std::string::npos) return std::nullopt;
  return base64::decode(line);
}

// The inverse of key_line(). The comment must not contain a newline, or the rest of it would be
// read as part of the key line.
std::string two_line_text(std::string_view comment, const std::string& payload) {
  std::string text = fmt::format("untrusted comment: {}\n{}\n", comment,
                                 base64::encode(payload));
  return base64::encode(text);
}

// Feeds the file into a state the caller has initialised and will finish, which lets signing and
// verifying share it.
Result<void> hash_file(const fs::path& file, crypto_sign_state& state) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return errf("cannot read '{}'", file.string());
  std::vector<char> buf(1 << 16);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // The last read usually comes up short and sets failbit, yet its bytes count: a 70,000-byte
    // file is hashed as 65,536 and then 4,464 bytes.
    if (in.gcount() > 0)
      crypto_sign_update(&state, reinterpret_cast<const unsigned char*>(buf.data()),
                         static_cast<unsigned long long>(in.gcount()));
  }
  // fail() is also set by an ordinary end of file, so only bad() is taken as a read error.
  if (in.bad()) return errf("cannot read '{}'", file.string());
  return ok();
}

}  // namespace

std::string PublicKey::id_hex() const { return hex(id.data(), id.size()); }

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  if (!ready()) return err("the signature library failed to start");
  if (base64_text.empty()) return err("this build has no update signer public key (pubkey)");
  auto line = key_line(base64_text);
  // The payload is 42 bytes: tag at 0, id at 2, key at 10. The size is tested first, which keeps
  // memcmp and the copies below within bounds.
  if (!line || line->size() != 2 + 8 + 32 || std::memcmp(line->data(), kKeyAlg, 2) != 0)
    return err("the configured update signer public key (pubkey) is not a valid key");
  PublicKey k;
  std::memcpy(k.id.data(), line->data() + 2, 8);
  std::memcpy(k.key.data(), line->data() + 10, 32);
  return k;
}

std::string public_key_setting(const PublicKey& key) {
  std::string payload(kKeyAlg, 2);
  payload.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
  payload.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  return two_line_text("signer's public key " + key.id_hex(), payload);
}

Result<void> verify_file(const fs::path& file, std::string_view signature, const PublicKey& key) {
  if (!ready()) return err("the signature library failed to start");
  if (signature.empty()) return err("the update has no signature");
  auto line = key_line(signature);
  // 74 bytes here: tag at 0, id at 2, the 64-byte signature at 10.
  if (!line || line->size() != 2 + 8 + 64 || std::memcmp(line->data(), kSigAlg, 2) != 0)
    return err("the update's signature is not a valid signature");
  // The id is only a label and proves nothing; comparing it gives a clearer message than the
  // failed check further down would.
  if (std::memcmp(line->data() + 2, key.id.data(), 8) != 0)
    return errf("the update's signature was made with another key ({}), not the configured pubkey {}",
                hex(reinterpret_cast<const unsigned char*>(line->data()) + 2, 8), key.id_hex());
  crypto_sign_state state;
  crypto_sign_init(&state);
  if (auto h = hash_file(file, state); !h) return errf("cannot verify the update's signature: {}", h.error());
  auto* sig = reinterpret_cast<unsigned char*>(line->data() + 10);
  if (crypto_sign_final_verify(&state, sig, key.key.data()) != 0)
    return err("the update's signature does not match the downloaded file");
  return ok();
}

KeyPair generate_key_pair() {
  ready();
  KeyPair kp;
  crypto_sign_keypair(kp.pub.key.data(), kp.secret.key.data());
  // The id is random, not derived from the key, so both halves must carry the same copy:
  // sign_file() writes the secret half's id and verify_file() compares it with the public half's.
  randombytes_buf(kp.pub.id.data(), kp.pub.id.size());
  kp.secret.id = kp.pub.id;
  return kp;
}

Result<std::string> sign_file(const fs::path& file, const SecretKey& key) {
  if (!ready()) return err("the signature library failed to start");
  crypto_sign_state state;
  crypto_sign_init(&state);
  QUOR_TRY(hash_file(file, state));
  unsigned char sig[crypto_sign_BYTES];
  // The null argument skips the length output, as the signature always fills crypto_sign_BYTES
  // (64), giving the 74-byte payload verify_file() expects.
  crypto_sign_final_create(&state, sig, nullptr, key.key.data());
  std::string payload(kSigAlg, 2);
  payload.append(reinterpret_cast<const char*>(key.id.data()), key.id.size());
  payload.append(reinterpret_cast<const char*>(sig), sizeof sig);
  return two_line_text("signature from update key " + hex(key.id.data(), key.id.size()), payload);
}

Result<std::string> seal_secret_key(const SecretKey& key, std::string_view password) {
  if (!ready()) return err("the signature library failed to start");
  if (password.empty()) return err("a password is needed to seal the secret key");
  unsigned char salt[crypto_pwhash_SALTBYTES];
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
  // Fresh values on each call make two seals of the same key differ. Both are stored unencrypted
  // in the blob, because opening needs them before anything can be decrypted.
  randombytes_buf(salt, sizeof salt);
  randombytes_buf(nonce, sizeof nonce);
  unsigned char box_key[crypto_secretbox_KEYBYTES];
  if (crypto_pwhash(box_key, sizeof box_key, password.data(), password.size(), salt,
                    crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE,
                    crypto_pwhash_ALG_ARGON2ID13) != 0)
    return err("not enough memory to derive the key from the password");
  unsigned char plain[8 + 64];
  std::memcpy(plain, key.id.data(), 8);
  std::memcpy(plain + 8, key.key.data(), 64);
  unsigned char boxed[sizeof plain + crypto_secretbox_MACBYTES];
  crypto_secretbox_easy(boxed, plain, sizeof plain, nonce, box_key);
  // sodium_memzero is used because a compiler may drop a plain memset on a buffer that is not read
  // again.
  sodium_memzero(plain, sizeof plain);
  sodium_memzero(box_key, sizeof box_key);
  // Salt 16, nonce 24 and box 88 bytes (72 of id and key plus a 16-byte tag) make a blob of 128,
  // in the order open_secret_key() reads it.
  std::string blob(reinterpret_cast<char*>(salt), sizeof salt);
  blob.append(reinterpret_cast<char*>(nonce), sizeof nonce);
  blob.append(reinterpret_cast<char*>(boxed), sizeof boxed);
  return fmt::format("{}\n{}\n", kSealedTag, base64::encode(blob));
}

Result<SecretKey> open_secret_key(std::string_view sealed, std::string_view password) {
  if (!ready()) return err("the signature library failed to start");
  auto nl = sealed.find('\n');
  if (nl == std::string_view::npos || sealed.substr(0, nl) != kSealedTag) return err("not a sealed update secret key");
  std::string_view rest = sealed.substr(nl + 1);
  while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r')) rest.remove_suffix(1);
  auto blob = base64::decode(rest);
  constexpr std::size_t kSize = crypto_pwhash_SALTBYTES + crypto_secretbox_NONCEBYTES + 72 + crypto_secretbox_MACBYTES;
  // The exact size makes the fixed offsets below valid.
  if (!blob || blob->size() != kSize) return err("not a sealed update secret key");
  auto* b = reinterpret_cast<const unsigned char*>(blob->data());
  unsigned char box_key[crypto_secretbox_KEYBYTES];
  // Limits and algorithm must equal those in seal_secret_key(); a change on one side derives
  // another key, and existing files no longer open.
  if (crypto_pwhash(box_key, sizeof box_key, password.data(), password.size(), b, crypto_pwhash_OPSLIMIT_INTERACTIVE,
                    crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
    return err("not enough memory to derive the key from the password");
  unsigned char plain[72];
  const unsigned char* nonce = b + crypto_pwhash_SALTBYTES;
  const unsigned char* boxed = nonce + crypto_secretbox_NONCEBYTES;
  // The tag is checked as part of opening, so a wrong password and a damaged box both end in the
  // error below.
  int r = crypto_secretbox_open_easy(plain, boxed, 72 + crypto_secretbox_MACBYTES, nonce, box_key);
  sodium_memzero(box_key, sizeof box_key);
  if (r != 0) return err("wrong password for the update secret key");
  SecretKey k;
  std::memcpy(k.id.data(), plain, 8);
  std::memcpy(k.key.data(), plain + 8, 64);
  sodium_memzero(plain, sizeof plain);
  return k;
}

}  // namespace quor::updater
