#pragma once
// The application side of the account: AppHost (events, browser, window
// routing, "account.json"), the entry points that make one, start-up, the
// IPC bundle, and the authorised cloud requests of the other subsystems.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cloud/account/account.h"
#include "core/deep_link/deep_link.h"
#include "core/ipc/ipc.h"
#include "platform/ports/secret_store.h"
#include "shell/app_handle.h"
#include "shell/app_link.h"

namespace quor {
struct AppState;
}

namespace quor::account {

// What the account needs of the window layer; every function runs on the
// main thread. The window layer installs its own at start-up; until then a
// plain fallback over the "main" and "onboarding" windows is used.
struct WindowRoutes {
  std::function<void(shell::AppHandle&, bool quiet)> route_after_sign_in;
  std::function<void(shell::AppHandle&, bool quiet)> close_onboarding_for_signed_out;
  std::function<bool(shell::AppHandle&)> is_onboarding_completed;
  // Microphone, Accessibility and Input Monitoring all granted, asked anew.
  std::function<bool()> all_permissions_granted;
  std::function<void(shell::AppHandle&, const std::string& section, bool)> show_main_section_for;
  // Writes the native self-test keychain marker when that is enabled.
  std::function<void(shell::AppHandle&)> keychain_shell_ready_marker;
  // A launch with onboarding done and every permission granted: the
  // application runs from the tray and the overlay, so the main window goes
  // (where a tray icon can be shown).
  std::function<void(shell::AppHandle&)> leave_main_for_tray;
};
void set_window_routes(WindowRoutes routes);

// Reaches the application through its link, so that an account thread that
// outlives the exit's wait finds every operation a no-op instead of a shell
// that is gone.
class AppHost final : public AccountHost {
 public:
  explicit AppHost(shell::AppHandle& app) : link_(shell::AppLink::of(app)) {}
  void state_changed(const AccountStatePayload& payload) override;
  void sign_in_failed(const std::string& message) override;
  void signed_in() override;
  void signed_out(bool explicit_sign_out) override;
  Result<void> open_browser(const std::string& url) override;
  bool sign_out_pending() override;
  void set_sign_out_pending(bool pending) override;

 private:
  void write(const std::string& key, std::optional<json::Json> value);
  std::shared_ptr<shell::AppLink> link_;
};

std::shared_ptr<AccountHost> host(shell::AppHandle& app);

// The product's client: the build's service origin and the Secret Service store.
std::shared_ptr<AccountClient> make_account_client(std::shared_ptr<platform::SecretStorePort> secrets);

Result<void> begin_sign_in(shell::AppHandle& app, const std::shared_ptr<AppState>& state);
void handle_auth_deep_link(shell::AppHandle& app, std::shared_ptr<AppState> state,
                           const auth_deeplink::AuthDeepLink& link);
void sign_out(shell::AppHandle& app, const std::shared_ptr<AppState>& state);
// The account start-up: restores the session on a thread of its own and then
// schedules the launch routing.
void initialize(shell::AppHandle& app, const std::shared_ptr<AppState>& state);
// The account's own threads (launch restore, sign-in completions) that have
// not ended yet. They wait on the keyring and the service, never on the
// shell's runtime, and the exit waits for them a bounded time.
int threads_in_flight();
// The handler that register_deep_links gets from the account.
deep_link::AuthLinkHandler deep_link_handler();

ipc::FeatureIpc ipc();

// ---- authorised cloud requests ----

struct CloudRequestFailure {
  std::string code;
  std::string message;  // for the user
};
CloudRequestFailure to_cloud_failure(const AuthError& e);

template <typename T>
using CloudResult = std::variant<T, CloudRequestFailure>;

CloudResult<json::Json> authorized_cloud_post(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                              PlatformEndpoint endpoint, const json::Json& body,
                                              std::chrono::milliseconds budget);
// The body is sent as it is, shared, on every attempt: never copied.
CloudResult<json::Json> authorized_cloud_post_audio(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                                    PlatformEndpoint endpoint, const http::Body& body,
                                                    const http::Headers& headers, std::chrono::milliseconds budget);
CloudResult<std::string> cloud_access_token(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                            std::chrono::milliseconds budget);

}  // namespace quor::account
