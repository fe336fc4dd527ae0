// The signed updater's parts: the feed, the signatures, staging and the
// exchange of the installation with its journal.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "updater/feed.h"
#include "updater/install.h"
#include "updater/signing.h"

namespace quor::updater {
namespace {

namespace sfs = std::filesystem;
using test::TempDir;

// Creates missing parent folders, then writes and sets the mode. The temporary stream closes at
// the end of its statement, so the contents are written before the mode changes; setting it
// explicitly keeps 0755 and 0644 independent of the umask.
void write_file(const sfs::path& p, const std::string& text, sfs::perms mode = sfs::perms(0644)) {
  sfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
  sfs::permissions(p, mode);
}

std::string read(const sfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every file under a folder with its contents, the update's work folder left out.
std::map<std::string, std::string> tree(const sfs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = sfs::recursive_directory_iterator(root); it != sfs::recursive_directory_iterator(); ++it) {
    auto rel = sfs::relative(it->path(), root).string();
    if (rel.rfind(".update", 0) == 0) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    // Folders get a marker, so an empty or leftover folder shows up in a comparison. Modes are not
    // recorded; run_app covers the executable bit.
    out[rel] = it->is_regular_file() ? read(it->path()) : "<dir>";
  }
  return out;
}

// Archives the contents of dir, not dir itself, so the entries are named like ./app. It returns
// out so that the call can be nested in stage. Callers put out beside dir, because an archive
// inside it would be packing itself.
sfs::path tar_of(const sfs::path& dir, const sfs::path& out) {
  std::string cmd = "tar -czf '" + out.string() + "' -C '" + dir.string() + "' .";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return out;
}

constexpr const char* kFeed = R"({"version": "0.9.0", "notes": "- Faster", "pub_date": "2026-12-01T10:00:00Z",
  "platforms": {"linux-x86_64": {"url": "https://updates.example/a.tar.gz", "signature": "c2ln"}}})";

// Each row of the table is valid up to the part its error names, which also fixes the order of the
// checks: with version 'soon' and no platform entries, the version is reported, not the missing
// artefact.
TEST(Feed, ParsesAndRefusesAsTheTableSays) {
  auto r = parse_feed(kFeed, "linux-x86_64");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->version, "0.9.0");
  EXPECT_EQ(r->notes, "- Faster");
  EXPECT_EQ(r->pub_date, "2026-12-01T10:00:00Z");
  EXPECT_EQ(r->url, "https://updates.example/a.tar.gz");
  EXPECT_EQ(r->signature, "c2ln");

  struct Case {
    std::string feed, error;
  };
  const std::string pre = "could not fetch a valid release: ";
  const Case cases[] = {
      {"not json", pre + "the update feed is not a JSON object"},
      {R"({"platforms": {}})", pre + "the update feed names no version"},
      {R"({"version": "soon", "platforms": {}})", pre + "the update feed's version 'soon' is not a version"},
      {R"({"version": "1.0.0"})", pre + "the update feed lists no platforms"},
      {R"({"version": "1.0.0", "platforms": {"darwin-aarch64": {"url": "https://x/a", "signature": "s"}}})",
       pre + "the update feed has no artefact for linux-x86_64"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
       pre + "the update feed's linux-x86_64 artefact has no url"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://x/a"}}})",
       pre + "the update feed's linux-x86_64 artefact has no signature"},
  };
  for (const auto& c : cases) {
    auto p = parse_feed(c.feed, "linux-x86_64");
    ASSERT_FALSE(p) << c.feed;
    EXPECT_EQ(p.error(), c.error);
  }
  // Plain http only to loopback: a feed cannot send the download to another host in the clear.
  auto http = parse_feed(R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "http://example.com/a", "signature": "s"}}})",
                         "linux-x86_64");
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().rfind(pre + "the linux-x86_64 artefact's address is refused", 0), 0u) << http.error();
  EXPECT_TRUE(parse_feed(R"({"version": "v1.0.0", "platforms": {"linux-x86_64": {"url": "http://127.0.0.1:9/a", "signature": "s"}}})",
                         "linux-x86_64"));
}

// Numeric parts compare as numbers, so beta.9 is below beta.10. A pre-release is below its
// release, and a number is below a word, as in beta.1 and beta.x. For beta.137.1 and beta.138 the
// second part decides and the extra .1 does not count.
TEST(Feed, VersionsCompareByPrecedence) {
  const std::pair<const char*, const char*> ascending[] = {
      {"0.8.0-beta.137.1", "0.8.0-beta.137.2"}, {"0.8.0-beta.137.1", "0.8.0-beta.138"},
      {"0.8.0-beta.9", "0.8.0-beta.10"},         {"0.8.0-beta.137.1", "0.8.0"},
      {"0.8.0-alpha", "0.8.0-beta"},             {"0.8.0-beta.1", "0.8.0-beta.x"},
      {"0.8.0", "0.8.1"},                        {"0.9.9", "0.10.0"},
      {"1.9.0", "2.0.0"},
  };
  for (auto [lo, hi] : ascending) {
    EXPECT_EQ(compare_versions(*parse_version(lo), *parse_version(hi)), -1) << lo << " < " << hi;
    EXPECT_EQ(compare_versions(*parse_version(hi), *parse_version(lo)), 1) << hi << " > " << lo;
  }
  EXPECT_EQ(compare_versions(*parse_version("0.8.0-beta.137.1"), *parse_version("0.8.0-beta.137.1")), 0);
}

TEST(Signing, OnlyTheConfiguredKeysSignatureOfTheSameBytesPasses) {
  TempDir dir;
  write_file(dir / "a.tar.gz", "artefact bytes");
  write_file(dir / "b.tar.gz", "other bytes");
  auto kp = generate_key_pair();
  auto other = generate_key_pair();
  const std::string setting = public_key_setting(kp.pub);
  EXPECT_EQ(setting.size(), 152u);
  auto key = parse_public_key(setting);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->key, kp.pub.key);

  auto sig = sign_file(dir / "a.tar.gz", kp.secret);
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(verify_file(dir / "a.tar.gz", *sig, *key));

  // Same length as the original with only the last letter changed, so a size check alone could not
  // tell them apart.
  write_file(dir / "tampered.tar.gz", "artefact bytez");
  auto sig_b = sign_file(dir / "b.tar.gz", kp.secret);
  // A proper signature over the right bytes, so the key is the only thing wrong with it.
  auto sig_other = sign_file(dir / "a.tar.gz", other.secret);
  struct Case {
    const char* what;
    sfs::path file;
    std::string signature;
    std::string error;
  };
  // The errors keep the causes apart: no signature, an unreadable one, a mismatch with the file,
  // and a foreign key, for which both key ids are named.
  const Case cases[] = {
      {"tampered file", dir / "tampered.tar.gz", *sig, "the update's signature does not match the downloaded file"},
      {"another file's signature", dir / "a.tar.gz", *sig_b, "the update's signature does not match the downloaded file"},
      {"missing", dir / "a.tar.gz", "", "the update has no signature"},
      {"garbage", dir / "a.tar.gz", "bm90IGEgc2lnbmF0dXJl", "the update's signature is not a valid signature"},
      {"another key", dir / "a.tar.gz", *sig_other,
       "the update's signature was made with another key (" + other.pub.id_hex() + "), not the configured pubkey " +
           kp.pub.id_hex()},
  };
  for (const auto& c : cases) {
    auto v = verify_file(c.file, c.signature, *key);
    ASSERT_FALSE(v) << c.what;
    EXPECT_EQ(v.error(), c.error) << c.what;
  }
  EXPECT_FALSE(parse_public_key(""));
  EXPECT_FALSE(parse_public_key(public_key_setting(kp.pub).substr(0, 100)));
}

TEST(Signing, TheSecretKeyFileOpensOnlyWithItsPassword) {
  auto kp = generate_key_pair();
  auto sealed = seal_secret_key(kp.secret, "correct horse");
  ASSERT_TRUE(sealed);
  // The explicit length of 16 matters because key bytes may be zero, where a plain C string would
  // end.
  EXPECT_EQ(sealed->find(std::string(reinterpret_cast<const char*>(kp.secret.key.data()), 16)), std::string::npos);
  auto opened = open_secret_key(*sealed, "correct horse");
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->key, kp.secret.key);
  EXPECT_EQ(open_secret_key(*sealed, "wrong").error(), "wrong password for the update secret key");
  EXPECT_FALSE(seal_secret_key(kp.secret, ""));
}

// An installation folder with an executable script, a library folder and a
// file the update leaves alone.
class Install : public ::testing::Test {
 protected:
  // Prepares an old installation and stages the update, so each test starts right before swap_in.
  // The work folder must be prepared before stage is called. README is absent from the new archive
  // and must survive; plugins is absent from the old installation, so a rollback has to remove it.
  void SetUp() override {
    root = dir / "install";
    write_file(root / "app", "#!/bin/sh\necho old\n", sfs::perms(0755));
    write_file(root / "lib/core.so", "old core");
    write_file(root / "README", "old readme");
    write_file(dir / "new/app", "#!/bin/sh\necho new\n", sfs::perms(0755));
    write_file(dir / "new/lib/core.so", "new core");
    write_file(dir / "new/lib/extra.so", "new extra");
    write_file(dir / "new/plugins/p.so", "new plugin");
    layout = InstallLayout{root, "app"};
    old_tree = tree(root);
    ASSERT_TRUE(prepare_work_folder(layout));
    ASSERT_TRUE(stage(layout, tar_of(dir / "new", dir / "new.tar.gz")));
    // The expected result starts from the old tree and overwrites what the archive brings: README
    // and the lib marker carry over, while extra.so and plugins are added.
    new_tree = old_tree;
    new_tree["app"] = "#!/bin/sh\necho new\n";
    new_tree["lib/core.so"] = "new core";
    new_tree["lib/extra.so"] = "new extra";
    new_tree["plugins"] = "<dir>";
    new_tree["plugins/p.so"] = "new plugin";
  }
  // Runs the installed script and returns its first line, newline included, or an empty string if
  // nothing could be read. Actually executing it also checks the mode.
  std::string run_app() {
    std::string cmd = "'" + (root / "app").string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[64] = {};
    std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
    if (p) ::pclose(p);
    return out;
  }
  TempDir dir;
  sfs::path root;
  InstallLayout layout;
  std::map<std::string, std::string> old_tree, new_tree;
};

TEST_F(Install, ExchangesEveryEntryAndLeavesNothingBehind) {
  ASSERT_TRUE(swap_in(layout));
  EXPECT_EQ(tree(root), new_tree);
  EXPECT_EQ(run_app(), "new\n");
  EXPECT_FALSE(sfs::exists(layout.staging()));
  EXPECT_FALSE(sfs::exists(layout.journal()));
}

// The hook fails before exchange 0, 1 or 2. With fail_at 2, two entries have already been
// exchanged and must be put back, while with 0 nothing has moved yet.
TEST_F(Install, AFailureAtAnyExchangeLeavesTheOldInstallation) {
  for (std::size_t fail_at = 0; fail_at < 3; ++fail_at) {
    if (fail_at > 0) ASSERT_TRUE(stage(layout, dir / "new.tar.gz"));
    SwapHooks hooks;
    hooks.before_step = [&](std::size_t step) -> Result<void> {
      if (step == fail_at) return err("disk went away");
      return ok();
    };
    auto r = swap_in(layout, hooks);
    ASSERT_FALSE(r) << fail_at;
    EXPECT_EQ(r.error(), "disk went away");
    EXPECT_EQ(tree(root), old_tree) << "failed before exchange " << fail_at;
    EXPECT_EQ(run_app(), "old\n");
    EXPECT_FALSE(sfs::exists(layout.journal()));
  }
}

TEST_F(Install, AProcessKilledMidwayLeavesAStartableInstallationOldOrNew) {
  // Four entries: lib, plugins, app (last), then the step after the last exchange.
  for (std::size_t kill_at = 0; kill_at <= 3; ++kill_at) {
    if (kill_at > 0) ASSERT_TRUE(stage(layout, dir / "new.tar.gz"));
    // The swap runs in a child, so its death leaves only what is on disk for recover, as after a
    // real crash.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SwapHooks hooks;
      hooks.before_step = [&](std::size_t step) -> Result<void> {
        // _exit runs no destructors or exit handlers, so swap_in gets no chance to roll back and
        // the child's copy of the fixture is not torn down.
        if (step == kill_at) ::_exit(9);
        return ok();
      };
      (void)swap_in(layout, hooks);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // Status 9 proves that the hook ended the child at the chosen step; 0 would mean that the swap
    // ran through without reaching it.
    ASSERT_EQ(WEXITSTATUS(status), 9);
    EXPECT_TRUE(sfs::exists(layout.journal()));
    recover(layout);
    // Before step 3 all three entries are exchanged, so recovery ends with the new installation.
    // With kill_at 1, one exchange is done and recovery undoes it.
    const bool committed = kill_at == 3;
    EXPECT_EQ(tree(root), committed ? new_tree : old_tree) << "killed before step " << kill_at;
    EXPECT_EQ(run_app(), committed ? "new\n" : "old\n");
    EXPECT_FALSE(sfs::exists(layout.journal()));
    EXPECT_FALSE(sfs::exists(layout.staging()));
    if (committed) break;
  }
}

TEST_F(Install, RecoveryLeavesAnInstallOfAnotherProcessAlone) {
  // The lock has to stay held until waitpid returns, or the child's recover could treat the staged
  // update as abandoned.
  auto lock = InstallLock::acquire(layout, true);
  ASSERT_TRUE(lock);
  pid_t pid = ::fork();
  if (pid == 0) {
    recover(layout);  // the lock is this process's, held by the parent's descriptor
    ::_exit(sfs::exists(layout.staging()) ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Staging, RefusesArchivesThatCannotBeTheInstallation) {
  TempDir dir;
  write_file(dir / "install/app", "#!/bin/sh\n", sfs::perms(0755));
  InstallLayout layout{dir / "install", "app"};
  ASSERT_TRUE(prepare_work_folder(layout));
  const auto before = tree(layout.root);
  write_file(dir / "noexe/lib/core.so", "x");
  write_file(dir / "notexec/app", "#!/bin/sh\n", sfs::perms(0644));
  // Holds a proper executable, as does link below, so the refusal comes from the .update entry and
  // not from a missing app.
  write_file(dir / "work/app", "#!/bin/sh\n", sfs::perms(0755));
  write_file(dir / "work/.update/journal.json", "{}");
  sfs::create_directories(dir / "link");
  write_file(dir / "link/app", "#!/bin/sh\n", sfs::perms(0755));
  // tar stores the link itself, not the file it points to, so stage meets an entry that is neither
  // file nor folder.
  sfs::create_symlink("/etc/passwd", dir / "link/passwd");
  const std::pair<const char*, std::string> cases[] = {
      {"noexe", "Cannot install the update: the archive holds no executable 'app'"},
      {"notexec", "Cannot install the update: the archive holds no executable 'app'"},
      {"work", "Cannot install the update: the archive holds an entry named '.update'"},
      {"link", "Cannot install the update: the archive is refused: entry './passwd' is not a regular file or folder"},
  };
  for (const auto& [name, error] : cases) {
    auto r = stage(layout, tar_of(dir / name, dir / (std::string(name) + ".tar.gz")));
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error(), error);
    EXPECT_FALSE(sfs::exists(layout.staging())) << name;
    EXPECT_EQ(tree(layout.root), before) << name;
  }
  write_file(dir / "not-an-archive", "plain text");
  EXPECT_FALSE(stage(layout, dir / "not-an-archive"));
}

TEST(Staging, AnInstallationTheUserCannotWriteToSaysSo) {
  TempDir dir;
  write_file(dir / "install/app", "#!/bin/sh\n", sfs::perms(0755));
  sfs::permissions(dir / "install", sfs::perms(0555));
  // The child may run as another user, who must be able to pass through the temporary folder to
  // reach install.
  sfs::permissions(dir.path(), sfs::perms(0755));
  InstallLayout layout{dir / "install", "app"};
  // Root writes anywhere: the check runs as an ordinary user.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only the child gives up root; the parent keeps its rights for the cleanup. Status 3 marks a
    // failed setuid, apart from 1 for a wrong result.
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    auto r = prepare_work_folder(layout);
    const std::string want = "Cannot install the update: this user cannot write to the installation folder '" +
                             layout.root.string() +
                             "'. Install it as the user who owns that folder, or reinstall the application in a "
                             "folder you own.";
    ::_exit(!r && r.error() == want ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Write permission comes back before the checks, so the temporary folder can be emptied
  // afterwards.
  sfs::permissions(dir / "install", sfs::perms(0755));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(sfs::exists(layout.work()));
}

}  // namespace
}  // namespace quor::updater
