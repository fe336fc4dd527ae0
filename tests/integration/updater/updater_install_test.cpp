// The updater against a loopback feed: a small installation of an older
// version finds the newer one, downloads it with progress, installs it and
// starts again as the newer version; tampered, wrongly signed and
// platform-less releases are refused with the installation untouched.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "core/process/process.h"
#include "support/peers/http_peer.h"
#include "support/temp_dir.h"
#include "updater/feed.h"
#include "updater/signed_updater.h"
#include "updater/signing.h"

namespace quor::updater {
namespace {

namespace sfs = std::filesystem;
using test::HttpPeer;
using test::TempDir;

// A file that cannot be opened gives an empty string, not a failure, so log() is "" as long as the
// probe has written nothing.
std::string read(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// An existing file is replaced whole, which lets a test publish one feed after another under the
// same name.
void write_file(const sfs::path& p, const std::string& text) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Keys are paths relative to the root, so trees in different folders can be compared. Equal maps
// mean the same names and the same file bytes; modes and times play no part.
std::map<std::string, std::string> tree(const sfs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : sfs::recursive_directory_iterator(root))
    out[sfs::relative(e.path(), root).string()] = e.is_regular_file() ? read(e.path()) : "<dir>";
  return out;
}

// Runs a command to its end within the time given; its exit status, -1 on time-out.
int run(const std::vector<std::string>& argv, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto child = process::OwnedChild::spawn(argv);
  if (!child) return -2;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (!child->try_wait(&status)) {
    if (std::chrono::steady_clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal gives -3 and a failed spawn -2, so neither can pass for an exit
  // status, which lies between 0 and 255.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -3;
}

// The quotes keep a path with spaces in one piece for the shell. The first line comes back with
// its newline, hence expectations such as "1.0.0\n"; a program that prints nothing gives "".
std::string version_of(const sfs::path& exe) {
  std::string cmd = "'" + exe.string() + "' --version";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
  if (p) ::pclose(p);
  return out;
}

// Holds an old installation, the files of the newer one, and a served folder with the packed
// artefact. The probe's log lies beside the installation, not in it, so logging cannot disturb the
// comparison of trees.
class UpdaterInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    install = dir / "install";
    sfs::create_directories(install);
    sfs::copy_file(PROBE_OLD, install / "app");
    // This file exists in both versions with different text, while added.txt exists in the new one
    // alone, so an install has to replace as well as add.
    write_file(install / "share/data.txt", "old data");
    sfs::create_directories(dir / "new");
    sfs::copy_file(PROBE_NEW, dir / "new/app");
    write_file(dir / "new/share/data.txt", "new data");
    write_file(dir / "new/share/added.txt", "added");
    sfs::create_directories(repo.path());
    artefact = repo / "app-1.1.0.tar.gz";
    // Packing "." from inside the new folder puts app and share at the archive's root, without a
    // leading folder named "new".
    std::string cmd = "tar -czf '" + artefact.string() + "' -C '" + (dir / "new").string() + "' .";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    key = generate_key_pair();
    // Taken once the old installation is complete and before a probe has run in it; later
    // comparisons rest on this state.
    before = tree(install);
  }

  // The signature is passed in, not computed here, so a test can pair the artefact with one that
  // does not fit it.
  std::string feed(const std::string& signature, const std::string& platform = platform_key()) {
    nlohmann::json f{{"version", "1.1.0"}, {"notes", "- Faster start"}, {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms", {{platform, {{"url", peer.base() + "/app-1.1.0.tar.gz"}, {"signature", signature}}}}}};
    return f.dump();
  }
  // Signs the bytes on disk at the time of the call, so a test that alters the artefact must sign
  // first. EXPECT is used because gtest's ASSERT macros cannot return from a function with a
  // value.
  std::string signature(const SecretKey& k) {
    auto s = sign_file(artefact, k);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : "";
  }
  // The restart is an execv in the same process, so run() waits through it and returns the status
  // of the newer version's pass when the install succeeds.
  int start_probe() {
    return run({(install / "app").string(), (dir / "log").string(), peer.base() + "/latest.json",
                public_key_setting(key.pub)});
  }
  std::string log() { return read(dir / "log"); }

  TempDir dir;
  TempDir repo;
  // Declared after repo because members are built in that order and the peer needs the folder's
  // path.
  HttpPeer peer{repo.path(), 150};
  sfs::path install, artefact;
  KeyPair key;
  std::map<std::string, std::string> before;
};

TEST_F(UpdaterInstall, FindsDownloadsInstallsAndStartsAgainAsTheNewVersion) {
  write_file(repo / "latest.json", feed(signature(key.secret)));
  const auto size = sfs::file_size(artefact);
  ASSERT_EQ(version_of(install / "app"), "1.0.0\n");
  ASSERT_EQ(start_probe(), 0) << log();
  // One log covers both passes, as the probe opens it for appending. The old version writes the
  // first four lines, and the new one, started with the same arguments, finds 1.1.0 no newer than
  // itself and ends with status 0.
  EXPECT_EQ(log(), "started 1.0.0\n"
                   "found 1.1.0 notes - Faster start\n"
                   "events started(" + std::to_string(size) + ") finished(" + std::to_string(size) + ")\n"
                   "installed\n"
                   "started 1.1.0\n"
                   "up to date\n");
  EXPECT_EQ(version_of(install / "app"), "1.1.0\n");
  auto after = tree(install);
  EXPECT_EQ(after.erase(".update"), 1u);  // the work folder stays, empty but for its lock
  EXPECT_EQ(after.erase(".update/lock"), 1u);
  EXPECT_EQ(after, tree(dir / "new"));
}

TEST_F(UpdaterInstall, RefusedReleasesLeaveTheInstallationUntouched) {
  const std::string good = signature(key.secret);
  // A genuine signature over the same bytes, so the key is what differs from the good case.
  const std::string other = signature(generate_key_pair().secret);
  struct Case {
    const char* what;
    std::string feed;
    bool tamper;
    std::string error;
  };
  const Case cases[] = {
      {"tampered artefact", feed(good), true,
       "install failed: signature verification failed: the update's signature does not match the downloaded file"},
      {"another key's signature", feed(other), false, "install failed: signature verification failed: the update's signature was made with another key"},
      {"no artefact for this platform", feed(good, "darwin-aarch64"), false,
       "check failed: could not fetch a valid release: the update feed has no artefact for " + platform_key()},
  };
  // Each case starts again from these bytes, so the damage done for the first does not reach the
  // next.
  const std::string original = read(artefact);
  for (const auto& c : cases) {
    write_file(repo / "latest.json", c.feed);
    std::string bytes = original;
    // Flips one bit in the middle and keeps the length, so the file still downloads at its full
    // size and is refused for its content.
    if (c.tamper) bytes[bytes.size() / 2] ^= 0x20;
    write_file(artefact, bytes);
    // The probe appends, so without this an error left by an earlier case could satisfy the search
    // below.
    sfs::remove(dir / "log");
    // The probe ends with 1 for a failed check and a failed install alike; the logged text tells
    // which it was.
    EXPECT_EQ(start_probe(), 1) << c.what;
    EXPECT_NE(log().find(c.error), std::string::npos) << c.what << ": " << log();
    auto after = tree(install);
    // The counts are ignored here, unlike in the successful install, so a case passes whether or
    // not the work folder was made.
    after.erase(".update");
    after.erase(".update/lock");
    EXPECT_EQ(after, before) << c.what;
    EXPECT_FALSE(sfs::exists(install / ".update/staging")) << c.what;
    EXPECT_FALSE(sfs::exists(install / ".update/artefact")) << c.what;
    EXPECT_EQ(version_of(install / "app"), "1.0.0\n") << c.what;
  }
}

TEST_F(UpdaterInstall, TheCheckAnswersByTheFeed) {
  SignedUpdater u({{peer.base() + "/latest.json"}, public_key_setting(key.pub)}, *parse_version("1.0.0"),
                  install / "app", http::download_agent());
  const std::string good = signature(key.secret);
  // Changes the version alone; the signature was made over the artefact, which stays the same.
  auto with_version = [&](const char* v) {
    auto f = nlohmann::json::parse(feed(good));
    f["version"] = v;
    return f.dump();
  };
  struct Case {
    std::string feed;
    std::optional<std::string> found;
  };
  // Equal and older versions give no offer. 1.0.1-beta.1 counts as newer than 1.0.0 because its
  // patch number is higher, and a pre-release ranks below its own release, 1.0.1, only.
  const Case cases[] = {{feed(good), "1.1.0"}, {with_version("1.0.0"), std::nullopt}, {with_version("0.9.5"), std::nullopt},
                        {with_version("1.0.1-beta.1"), "1.0.1-beta.1"}};
  for (const auto& c : cases) {
    write_file(repo / "latest.json", c.feed);
    auto r = u.check();
    ASSERT_TRUE(r) << r.error();
    // Two layers: the outer result tells whether the check worked, the inner optional whether
    // there is something to install. "Up to date" is therefore a success with an empty value.
    EXPECT_EQ(r->has_value(), c.found.has_value()) << c.feed;
    if (*r && c.found) EXPECT_EQ((*r)->version, *c.found);
  }
  sfs::remove(repo / "latest.json");
  peer.set_default({{"status", 404}, {"body", "missing"}});
  auto missing = u.check();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "could not fetch a valid release: the update feed answered status 404");
  peer.reset();

  // Nothing listens on the port of an ended peer.
  int closed = 0;
  {
    // Borrows a port and gives it up at the end of the block, which yields a number that was valid
    // a moment ago.
    HttpPeer gone(repo.path(), 5);
    closed = gone.port();
  }
  SignedUpdater away({{"http://127.0.0.1:" + std::to_string(closed) + "/latest.json"}, public_key_setting(key.pub)},
                     *parse_version("1.0.0"), install / "app", http::download_agent());
  auto refused = away.check();
  ASSERT_FALSE(refused);
  // Compares the beginning only, since the rest is the connection error's own text and may differ
  // between systems.
  EXPECT_EQ(refused.error().rfind("could not connect to the update server (update feed request): ", 0), 0u) << refused.error();

  // latest.json is gone by now, yet the expected error names the key: a missing key is reported
  // ahead of anything about the feed.
  SignedUpdater keyless({{peer.base() + "/latest.json"}, ""}, *parse_version("1.0.0"), install / "app",
                        http::download_agent());
  EXPECT_EQ(keyless.check().error(), "this build has no update signer public key (pubkey)");
  // None of the checks above, successful or failed, may have written to the installation.
  EXPECT_EQ(tree(install), before);
}

}  // namespace
}  // namespace quor::updater
