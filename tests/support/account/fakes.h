/*
 * These doubles keep their state under a mutex, because the client may call them from other
 * threads than the test's. The token store's state sits in a block shared with the test, while the
 * secret store and the host expose theirs as public fields, to be read under mu once threads are
 * running. A service request passes through handle(), which records it, wakes wait_for() and then
 * takes the path's next answer. To look at the client in mid-request, script an answer with hold
 * set, call wait_for(), make the checks, then release().
 */
#pragma once
// Fakes for the account client: a token store in memory with switchable
// failures, a host that records what it was told, and a service transport
// that answers from a script and can hold a request until released.
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/account/account.h"
#include "platform/ports/secret_store.h"
#include "core/http/http.h"

namespace quor::test {

class FakeTokenStore : public account::TokenStore {
 public:
  // Kept apart from the store so the test can flip switches and read counts after handing the
  // store over, and can give the same contents to a second store, as after a restart.
  struct Shared {
    std::mutex mu;
    std::optional<account::StoredTokens> item;
    bool fail_load = false, fail_save = false, fail_remove = false;
    int loads = 0, saves = 0, removes = 0;
  };
  explicit FakeTokenStore(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Result<std::optional<account::StoredTokens>> load() override {
    std::lock_guard lk(s_->mu);
    // Counted ahead of the failure switch, here and in save and remove, so failed attempts are
    // included.
    ++s_->loads;
    if (s_->fail_load) return err("keychain read failed for service com.vantor-voice.beta");
    return s_->item;
  }
  Result<void> save(const account::StoredTokens& t) override {
    std::lock_guard lk(s_->mu);
    ++s_->saves;
    // A failed save leaves the earlier tokens in place.
    if (s_->fail_save) return err("keychain write failed for service com.vantor-voice.beta");
    s_->item = t;
    return {};
  }
  Result<void> remove() override {
    std::lock_guard lk(s_->mu);
    ++s_->removes;
    if (s_->fail_remove) return err("keychain delete failed for service com.vantor-voice.beta");
    s_->item.reset();
    return {};
  }

 private:
  std::shared_ptr<Shared> s_;
};

// The desktop secret store in memory; `fail` makes every call fail.
class FakeSecrets : public platform::SecretStorePort {
 public:
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> items;
  bool fail = false;
  Result<std::optional<std::string>> lookup(const std::string& s, const std::string& a) override {
    std::lock_guard lk(mu);
    if (fail) return err("org.freedesktop.Secret.Error.IsLocked: Cannot unlock the collection");
    auto it = items.find({s, a});
    // Nothing stored is a success with an empty value, which keeps it distinct from a store that
    // cannot be read.
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>(it->second);
  }
  Result<void> store(const std::string& s, const std::string& a, const std::string&, const std::string& v) override {
    std::lock_guard lk(mu);
    if (fail) return err("locked");
    items[{s, a}] = v;
    return {};
  }
  Result<bool> clear(const std::string& s, const std::string& a) override {
    std::lock_guard lk(mu);
    if (fail) return err("locked");
    // True only if an item was there: clearing the same pair twice gives true, then false.
    return items.erase({s, a}) > 0;
  }
};

class RecordingHost : public account::AccountHost {
 public:
  std::mutex mu;
  std::vector<account::AccountStatePayload> states;
  std::vector<std::string> failures;
  int signed_in_calls = 0;
  std::vector<bool> signed_out_calls;
  std::vector<std::string> opened;
  std::optional<std::string> browser_error;
  // Lives as long as the host; a test may preset it to imitate a sign-out left unfinished by an
  // earlier run.
  bool pending_flag = false;

  void state_changed(const account::AccountStatePayload& p) override {
    std::lock_guard lk(mu);
    states.push_back(p);
  }
  void sign_in_failed(const std::string& m) override {
    std::lock_guard lk(mu);
    failures.push_back(m);
  }
  void signed_in() override {
    std::lock_guard lk(mu);
    ++signed_in_calls;
  }
  void signed_out(bool e) override {
    std::lock_guard lk(mu);
    signed_out_calls.push_back(e);
  }
  Result<void> open_browser(const std::string& url) override {
    std::lock_guard lk(mu);
    // Recorded even when the browser is set to fail, so a test can still obtain the URL.
    opened.push_back(url);
    if (browser_error) return err(*browser_error);
    return {};
  }
  bool sign_out_pending() override {
    std::lock_guard lk(mu);
    return pending_flag;
  }
  void set_sign_out_pending(bool p) override {
    std::lock_guard lk(mu);
    pending_flag = p;
  }
};

// Answers service requests by path: each path has a queue of answers (the
// last one repeats). An answer may hold the request until release() is called.
class FakeService {
 public:
  struct Answer {
    long status = 200;
    std::string body;
    bool hold = false;           // wait for release() before answering
    bool transport_error = false;
  };
  struct Seen {
    std::string method, path, body;
    http::Headers headers;
    std::optional<std::chrono::milliseconds> timeout;
    http::Body shared_body;  // the request's own body, to tell what it shares
  };

  void answer(const std::string& path, Answer a) {
    std::lock_guard lk(mu_);
    answers_[path].push_back(std::move(a));
  }
  void release() {
    std::lock_guard lk(mu_);
    // A count, not a flag: each call frees one held request, and a call made before the request
    // arrives is not lost.
    ++releases_;
    cv_.notify_all();
  }
  // Waits until n requests to the path have arrived.
  bool wait_for(const std::string& path, std::size_t n) {
    std::unique_lock lk(mu_);
    // Counts all requests to the path since the start, not just new ones. False after ten seconds.
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return count_locked(path) >= n; });
  }
  std::vector<Seen> seen(const std::string& path) {
    std::lock_guard lk(mu_);
    std::vector<Seen> out;
    for (auto& s : seen_)
      if (s.path == path) out.push_back(s);
    return out;
  }
  std::shared_ptr<const account::Transport> transport() {
    // The transport keeps a bare pointer to this object, so the service must outlive whoever holds
    // it.
    return std::make_shared<const account::Transport>([this](const http::Request& r) { return handle(r); });
  }

 private:
  std::size_t count_locked(const std::string& path) {
    std::size_t n = 0;
    for (auto& s : seen_) n += s.path == path;
    return n;
  }
  http::Fetched handle(const http::Request& r) {
    std::string path = r.url.substr(r.url.find('/', r.url.find("//") + 2));
    std::unique_lock lk(mu_);
    // Recorded before any hold, otherwise wait_for() could not see a request that is still
    // waiting.
    seen_.push_back({r.method, path, r.body ? *r.body : std::string(), r.headers, r.timeout, r.body});
    cv_.notify_all();
    Answer a;
    auto& q = answers_[path];
    if (!q.empty()) {
      a = q.front();
      // The last answer stays: a queue of A, B answers A, B, B and so on.
      if (q.size() > 1) q.pop_front();
    } else {
      a.status = 404;
      a.body = R"({"error":{"code":"not_found","message":"no answer scripted"}})";
    }
    if (a.hold) {
      // Holds are numbered on arrival. With two requests held, the first release() frees number 1
      // and the second number 2.
      int target = ++holds_;
      // Waiting gives up the mutex, so other requests go on meanwhile. After ten seconds the
      // answer is sent anyway, which keeps a forgotten release() from hanging the test.
      cv_.wait_for(lk, std::chrono::seconds(10), [&] { return releases_ >= target; });
    }
    http::Fetched f;
    if (a.transport_error) {
      f.error.message = "Connection refused";
      return f;
    }
    f.reply = http::Reply{a.status, {}, a.body};
    return f;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::deque<Answer>> answers_;
  std::vector<Seen> seen_;
  int holds_ = 0, releases_ = 0;
};

}  // namespace quor::test
