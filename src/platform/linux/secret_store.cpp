#include "platform/linux/secret_store.h"

#include <libsecret/secret.h>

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

std::string take_error(GError* e) {
  std::string text = e && e->message ? e->message : "unknown Secret Service error";
  if (e) g_error_free(e);
  return text;
}

class SecretServiceStore final : public SecretStorePort {
 public:
  Result<std::optional<std::string>> lookup(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return err(take_error(error));
    }
    if (!secret) return std::optional<std::string>{};
    std::string out(secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return std::optional<std::string>(std::move(out));
  }

  Result<void> store(const std::string& service, const std::string& account, const std::string& label,
                     const std::string& secret) override {
    GError* error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                                             nullptr);
    if (!ok || error) return err(take_error(error));
    return {};
  }

  Result<bool> clear(const std::string& service, const std::string& account) override {
    GError* error = nullptr;
    gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                                  account.c_str(), nullptr);
    if (error) return err(take_error(error));
    return removed != FALSE;
  }
};

}  // namespace

std::unique_ptr<SecretStorePort> make_secret_service_store() { return std::make_unique<SecretServiceStore>(); }

}  // namespace quor::platform::linux_secret
