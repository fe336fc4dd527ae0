#include "platform/linux/secret_store.h"

#include <libsecret/secret.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/cancel_after.h"

namespace quor::platform::linux_secret {

namespace {

// Items are found by their two attributes alone, so "secret-tool lookup
// service ... account ..." sees the same item.
const SecretSchema* schema() {
  static const SecretSchema s = {"com.vantor-voice.beta.Password",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* e, const char* fallback) {
  std::string text = e && e->message ? e->message : fallback;
  if (e) g_error_free(e);
  return text;
}

// A locked keyring is reported as a failure instead of being unlocked here:
// an unlock prompt of another process would hold the calling thread (the
// account start-up, a cloud call) for as long as the user leaves it open.
// The account treats the failure as transient and reads again later.
constexpr const char* kLocked = "the keyring holding the item is locked";

// A keyring that has not answered within this time counts as unavailable:
// the account reads it from its own threads, and the exit waits for those.
// Each operation (all its calls together) gets the whole time.
constexpr std::chrono::seconds kAnswerWait{3};

using linux_desktop::CancelAfter;

// The error of a call that failed: the wait's own text once it ran out,
// since the library then reports only that the call was cancelled.
std::string failure(GError* e, const char* fallback, const CancelAfter& wait) {
  std::string text = take_error(e, fallback);
  if (wait.expired()) return fmt::format("the Secret Service did not answer within {} s", kAnswerWait.count());
  return text;
}

struct Found {
  std::vector<SecretItem*> items;
  bool any_locked = false;
  ~Found() {
    for (auto* i : items) g_object_unref(i);
  }
};

Result<SecretService*> service(const CancelAfter& wait) {
  GError* error = nullptr;
  SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, wait.get(), &error);
  if (!s) return err(failure(error, "the Secret Service is not available", wait));
  return s;
}

Result<void> search(SecretService* svc, const std::string& service_name, const std::string& account, bool load,
                    Found& out, const CancelAfter& wait) {
  GHashTable* attrs =
      secret_attributes_build(schema(), "service", service_name.c_str(), "account", account.c_str(), nullptr);
  GError* error = nullptr;
  int flags = SECRET_SEARCH_ALL | (load ? SECRET_SEARCH_LOAD_SECRETS : 0);
  GList* list =
      secret_service_search_sync(svc, schema(), attrs, static_cast<SecretSearchFlags>(flags), wait.get(), &error);
  g_hash_table_unref(attrs);
  if (error) {
    g_list_free_full(list, g_object_unref);
    return err(failure(error, "search failed", wait));
  }
  for (GList* l = list; l; l = l->next) {
    auto* item = static_cast<SecretItem*>(l->data);
    if (secret_item_get_locked(item)) out.any_locked = true;
    out.items.push_back(item);
  }
  g_list_free(list);
  return {};
}

class SecretServiceStore final : public SecretStorePort {
 public:
  Result<std::optional<std::string>> lookup(const std::string& service_name, const std::string& account) override {
    CancelAfter wait(kAnswerWait);
    auto svc = service(wait);
    if (!svc.ok()) return std::move(svc).take_error();
    Found found;
    auto r = search(svc.value(), service_name, account, true, found, wait);
    g_object_unref(svc.value());
    if (!r.ok()) return std::move(r).take_error();
    for (auto* item : found.items) {
      if (secret_item_get_locked(item)) continue;
      SecretValue* value = secret_item_get_secret(item);
      if (!value) continue;
      const gchar* text = secret_value_get_text(value);
      std::optional<std::string> out;
      if (text) out = std::string(text);
      secret_value_unref(value);
      if (out) return out;
    }
    if (found.any_locked) return err(kLocked);
    return std::optional<std::string>{};
  }

  Result<void> store(const std::string& service_name, const std::string& account, const std::string& label,
                     const std::string& secret) override {
    CancelAfter wait(kAnswerWait);
    auto svc = service(wait);
    if (!svc.ok()) return std::move(svc).take_error();
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(svc.value(), SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, wait.get(), &error);
    g_object_unref(svc.value());
    if (!collection) return err(failure(error, "the keyring has no default collection", wait));
    bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    if (locked) return err(kLocked);
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             wait.get(), &error, "service", service_name.c_str(), "account",
                                             account.c_str(), nullptr);
    if (!ok || error) return err(failure(error, "store failed", wait));
    return {};
  }

  Result<bool> clear(const std::string& service_name, const std::string& account) override {
    CancelAfter wait(kAnswerWait);
    auto svc = service(wait);
    if (!svc.ok()) return std::move(svc).take_error();
    Found found;
    auto r = search(svc.value(), service_name, account, false, found, wait);
    g_object_unref(svc.value());
    if (!r.ok()) return std::move(r).take_error();
    if (found.any_locked) return err(kLocked);
    for (auto* item : found.items) {
      GError* error = nullptr;
      if (!secret_item_delete_sync(item, wait.get(), &error)) return err(failure(error, "delete failed", wait));
    }
    return !found.items.empty();
  }
};

}  // namespace

std::unique_ptr<SecretStorePort> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace quor::platform::linux_secret
