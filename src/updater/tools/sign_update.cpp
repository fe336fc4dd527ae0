// The publisher's side of the signed updater:
//   quor-update-sign keygen <secret-key-file>   prints the public key setting
//   quor-update-sign pubkey <secret-key-file>   prints it again
//   quor-update-sign sign <secret-key-file> <artefact>   prints the signature
// The secret key file is sealed with the password in QUOR_UPDATE_KEY_PASSWORD.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/util/atomic_file.h"
#include "updater/signing.h"

namespace sfs = std::filesystem;
using namespace quor;

namespace {

int fail(const std::string& why) {
  std::fprintf(stderr, "quor-update-sign: %s\n", why.c_str());
  return 1;
}

std::string password() {
  const char* p = std::getenv("QUOR_UPDATE_KEY_PASSWORD");
  return p ? p : "";
}

Result<updater::SecretKey> load(const sfs::path& file) {
  auto text = quor::fs::read_file(file);
  if (!text) return std::move(text).take_error();
  if (!text.value()) return errf("no secret key file '{}'", file.string());
  return updater::open_secret_key(**text, password());
}

updater::PublicKey public_of(const updater::SecretKey& s) {
  updater::PublicKey k;
  k.id = s.id;
  // An Ed25519 secret key carries its public half in its last 32 bytes.
  std::memcpy(k.key.data(), s.key.data() + 32, 32);
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "keygen" && argc == 3) {
    if (password().empty()) return fail("set QUOR_UPDATE_KEY_PASSWORD to the password that seals the secret key");
    std::error_code ec;
    if (sfs::exists(argv[2], ec)) return fail(std::string("refusing to overwrite ") + argv[2]);
    auto kp = updater::generate_key_pair();
    auto sealed = updater::seal_secret_key(kp.secret, password());
    if (!sealed) return fail(sealed.error());
    if (auto w = quor::fs::write_atomic(argv[2], *sealed); !w) return fail(w.error());
    std::printf("%s\n", updater::public_key_setting(kp.pub).c_str());
    return 0;
  }
  if (cmd == "pubkey" && argc == 3) {
    auto key = load(argv[2]);
    if (!key) return fail(key.error());
    std::printf("%s\n", updater::public_key_setting(public_of(*key)).c_str());
    return 0;
  }
  if (cmd == "sign" && argc == 4) {
    auto key = load(argv[2]);
    if (!key) return fail(key.error());
    auto sig = updater::sign_file(argv[3], *key);
    if (!sig) return fail(sig.error());
    std::printf("%s\n", sig->c_str());
    return 0;
  }
  std::fprintf(stderr,
               "usage: quor-update-sign keygen <secret-key-file>\n"
               "       quor-update-sign pubkey <secret-key-file>\n"
               "       quor-update-sign sign <secret-key-file> <artefact>\n");
  return 2;
}
