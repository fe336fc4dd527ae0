/*
 * Joins the account client to the application: it turns the client's callbacks into page events,
 * window moves and entries in a small JSON store, and offers the entry points that pages, deep
 * links, launch and other subsystems call. An entry point takes the shared AccountClient from
 * AppState and builds a fresh AppHost, through which the client reports back. Sign-in completion
 * and launch restore run on detached, counted threads, while sign-out and cloud requests start on
 * the caller's thread. Window destinations come from a mutex-guarded table with a fallback for
 * each empty slot. Client errors leave the cloud calls as a code plus a text for the user.
 */
#include "cloud/account/commands.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

#include <spdlog/spdlog.h>

#include "cloud/account/keyring_store.h"
#include "core/app_state.h"
#include "core/process/process.h"
#include "core/store/kv_store.h"
#include "core/util/panic.h"
#include "diagnostics/native_smoke/native_smoke.h"

namespace quor::account {

namespace {

constexpr const char* kStoreFile = "account.json";
// The key holds true while a sign-out is pending and is removed otherwise, so a missing entry
// reads as false.
constexpr const char* kPendingKey = "sign_out_pending";

// Guards g_routes, which set_window_routes replaces as a whole and routes() copies.
std::mutex g_routes_mu;
WindowRoutes g_routes;

// With quiet set, the window is shown but the focus request is left out. Failures of either
// command are ignored.
void show_window(shell::AppHandle& app, const char* label, bool quiet) {
  (void)app.window_command(label, "show", json::Json::object());
  if (!quiet) (void)app.window_command(label, "set_focus", json::Json::object());
}

// Until the window layer installs its own: the main window stands in for
// every destination.
WindowRoutes fallback_routes() {
  WindowRoutes r;
  r.route_after_sign_in = [](shell::AppHandle& app, bool quiet) { show_window(app, "main", quiet); };
  r.close_onboarding_for_signed_out = [](shell::AppHandle& app, bool quiet) {
    // With no visible onboarding window there is nothing to replace, so the main window is not
    // brought up either.
    if (!app.has_window("onboarding") || !app.window_visible("onboarding")) return;
    (void)app.window_command("onboarding", "hide", json::Json::object());
    show_window(app, "main", quiet);
  };
  // These two false answers make a permitted launch take the route_after_sign_in branch in
  // initialize() until real routes are installed, so the main window is shown rather than hidden.
  r.is_onboarding_completed = [](shell::AppHandle&) { return false; };
  r.all_permissions_granted = [] { return false; };
  r.show_main_section_for = [](shell::AppHandle& app, const std::string& section, bool) {
    show_window(app, "main", false);
    (void)app.emit_to("main", "main-navigate", json::Json(section));
  };
  r.keychain_shell_ready_marker = [](shell::AppHandle&) { native_smoke::emit_keychain_shell_ready_marker(); };
  r.leave_main_for_tray = [](shell::AppHandle& app) {
    if (app.has_window("main")) (void)app.window_command("main", "hide", json::Json::object());
  };
  return r;
}

// Returns a copy in which each empty slot is filled from the fallback, so callers may invoke any
// member without testing it, even after a partial install. The lock is released on return: a route
// that itself calls set_window_routes therefore does not deadlock on this non-recursive mutex. A
// new member of WindowRoutes needs its own line here, or calling it while empty throws
// std::bad_function_call.
WindowRoutes routes() {
  std::lock_guard lk(g_routes_mu);
  WindowRoutes r = g_routes;
  WindowRoutes f = fallback_routes();
  if (!r.route_after_sign_in) r.route_after_sign_in = f.route_after_sign_in;
  if (!r.close_onboarding_for_signed_out) r.close_onboarding_for_signed_out = f.close_onboarding_for_signed_out;
  if (!r.is_onboarding_completed) r.is_onboarding_completed = f.is_onboarding_completed;
  if (!r.all_permissions_granted) r.all_permissions_granted = f.all_permissions_granted;
  if (!r.show_main_section_for) r.show_main_section_for = f.show_main_section_for;
  if (!r.keychain_shell_ready_marker) r.keychain_shell_ready_marker = f.keychain_shell_ready_marker;
  if (!r.leave_main_for_tray) r.leave_main_for_tray = f.leave_main_for_tray;
  return r;
}

// Null means the store could not be opened. Callers then carry on without it: a write is dropped
// and a read gives the default.
std::shared_ptr<store::JsonStore> open_store() {
  auto s = store::JsonStore::open(kStoreFile);
  if (!s.ok()) {
    spdlog::warn("[account] failed to open account store: {}", s.error());
    return nullptr;
  }
  return s.value();
}

// Throws Panic when there is no state or no client, so the callers below use the result without a
// null check.
std::shared_ptr<AccountClient> client_of(const std::shared_ptr<AppState>& state) {
  if (!state || !state->account) throw Panic("account client is not set up");
  return state->account;
}

std::atomic<int> g_threads{0};

// The account's work runs on threads of its own, counted for the exit: on the
// shell's runtime a keyring or service that is slow to answer would hold the
// threads the pages' commands need.
void spawn_account_thread(std::function<void()> body) {
  // Counted before the thread exists, so threads_in_flight() cannot report zero between the launch
  // and the thread's first instruction.
  g_threads.fetch_add(1);
  try {
    std::thread([body = std::move(body)] {
      run_thread_entry("quor-account", body);
      g_threads.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    // No thread was started to lower the count, so it is taken back here before the panic.
    g_threads.fetch_sub(1);
    panic("failed to spawn thread");
  }
}

}  // namespace

void set_window_routes(WindowRoutes r) {
  std::lock_guard lk(g_routes_mu);
  g_routes = std::move(r);
}

// ---- AppHost ----------------------------------------------------------------

void AppHost::state_changed(const AccountStatePayload& payload) {
  link_->with([&](shell::AppHandle& app) {
    auto r = app.emit("account-state-changed", json::Json(payload.to_json()));
    if (!r.ok()) spdlog::warn("[account] failed to emit account state: {}", r.error());
  });
}

void AppHost::sign_in_failed(const std::string& message) {
  link_->with([&](shell::AppHandle& app) {
    auto r = app.emit("account-sign-in-failed", json::Json{{"message", message}});
    if (!r.ok()) spdlog::warn("[account] failed to emit sign-in failure: {}", r.error());
  });
}

void AppHost::signed_in() {
  link_->with([](shell::AppHandle& app) {
    auto* a = &app;
    app.run_on_main([a] { routes().route_after_sign_in(*a, false); });
  });
}

// Forgets the last paste destination, then closes onboarding on the main thread. An explicit
// sign-out gives quiet = false, so the fallback route shows and focuses the main window; any other
// sign-out gives quiet = true and leaves the focus where it is.
void AppHost::signed_out(bool explicit_sign_out) {
  link_->with([&](shell::AppHandle& app) {
    std::shared_ptr<AppState> state;
    // A state that cannot be had only skips the paste reset; the window routing below still
    // happens.
    try {
      state = app.state();
    } catch (const std::exception&) {
    }
    if (state) state->paste_destination.last_other_app.set(std::nullopt, "paste destination lock poisoned");
    auto* a = &app;
    app.run_on_main([a, quiet = !explicit_sign_out] { routes().close_onboarding_for_signed_out(*a, quiet); });
  });
}

Result<void> AppHost::open_browser(const std::string& url) {
  auto r = process::open_url(url);
  if (!r.ok()) return errf("failed to open browser: {}", r.error());
  return {};
}

// An empty value removes the key. The change is saved at once, and a failed save is only logged,
// so the caller is not told.
void AppHost::write(const std::string& key, std::optional<json::Json> value) {
  auto s = open_store();
  if (!s) return;
  if (value)
    s->set(key, std::move(*value));
  else
    s->remove(key);
  if (auto saved = s->save(); !saved.ok())
    spdlog::warn("[account] failed to persist account store: {} (key {})", saved.error(), key);
}

bool AppHost::sign_out_pending() {
  auto s = open_store();
  if (!s) return false;
  auto v = s->get(kPendingKey);
  // An entry that is missing or not a boolean counts as not pending; the type test comes first
  // because get<bool>() throws on another type.
  return v && v->is_boolean() && v->get<bool>();
}

void AppHost::set_sign_out_pending(bool pending) {
  write(kPendingKey, pending ? std::optional<json::Json>(true) : std::nullopt);
}

std::shared_ptr<AccountHost> host(shell::AppHandle& app) { return std::make_shared<AppHost>(app); }

// ---- entry points -----------------------------------------------------------

std::shared_ptr<AccountClient> make_account_client(std::shared_ptr<platform::SecretStorePort> secrets) {
  return std::make_shared<AccountClient>(PlatformApi(service_origin()),
                                         std::make_unique<KeyringTokenStore>(std::move(secrets)));
}

Result<void> begin_sign_in(shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
  auto h = host(app);
  return client_of(state)->begin_sign_in(*h);
}

// A callback link finishes the sign-in on an account thread; any other link opens the "home"
// section on the main thread.
void handle_auth_deep_link(shell::AppHandle& app, std::shared_ptr<AppState> state,
                           const auth_deeplink::AuthDeepLink& link) {
  if (const auto* cb = std::get_if<auth_deeplink::AuthCallback>(&link)) {
    auto client = client_of(state);
    auto h = host(app);
    // The code and state strings are copied because the link is only borrowed and may be gone when
    // the thread runs. The shared pointers keep the client and host alive until it ends.
    spawn_account_thread([client, h, code = cb->code, st = cb->state] { client->complete_sign_in(*h, code, st); });
    return;
  }
  auto* a = &app;
  app.run_on_main([a] { routes().show_main_section_for(*a, "home", false); });
}

deep_link::AuthLinkHandler deep_link_handler() {
  return [](shell::AppHandle& app, std::shared_ptr<AppState> state, const auth_deeplink::AuthDeepLink& link) {
    handle_auth_deep_link(app, std::move(state), link);
  };
}

// Clears the local session first and revokes afterwards, so the sign-out does not depend on the
// service's answer. A revoke is started only when clear_if hands back a token; its other outcomes,
// and an empty token slot, need none.
void sign_out(shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
  auto h = host(app);
  auto client = client_of(state);
  auto cleared = client->clear_if(*h, std::nullopt);
  if (auto* token = std::get_if<std::optional<std::string>>(&cleared); token && *token)
    client->spawn_revoke(std::move(**token));
}

void initialize(shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
  auto client = client_of(state);
  auto h = host(app);
  auto link = shell::AppLink::of(app);
  spawn_account_thread([client, h, link] {
    auto restored = client->restore(*h);
    if (!restored) return;  // a sign-in raced ahead
    auto p = client->payload();
    spdlog::debug("[account] launch restore: {}", p.signed_in              ? "signed in"
                                                  : p.keychain_unavailable ? "keychain unavailable"
                                                                           : "signed out");
    if (p.keychain_unavailable) link->with([](shell::AppHandle& a) { routes().keychain_shell_ready_marker(a); });
    // The launch routing below is skipped unless the client allows dictation after the restore.
    if (!client->dictation_allowed()) return;
    link->with([](shell::AppHandle& app) {
      auto* a = &app;
      app.run_on_main([a] {
        auto r = routes();
        // All three permission queries are made every time.
        bool completed = r.is_onboarding_completed(*a);
        bool granted = r.all_permissions_granted();
        if (completed && granted) {
          r.leave_main_for_tray(*a);
        } else {
          r.route_after_sign_in(*a, true);
        }
      });
    });
  });
}

int threads_in_flight() { return g_threads.load(); }

// The event names and payload types declared here must match what AppHost emits, since the pages
// rely on this contract.
ipc::FeatureIpc ipc() {
  using json::Json;
  ipc::BundleBuilder b;
  b.type("AccountStatePayload",
         "{ signed_in: boolean; keychain_unavailable: boolean; sign_in_pending: boolean }");
  b.type("SignInFailed", "{ message: string }");
  b.command<>("get_account_state", {}, "AccountStatePayload", [](ipc::Call& c) -> Result<json::OrderedJson> {
    return client_of(c.state())->payload().to_json();
  });
  b.command<>("account_begin_sign_in", {}, "null", [](ipc::Call& c) -> Result<Json> {
    auto r = begin_sign_in(c.app(), c.state());
    if (!r.ok()) return std::move(r).take_error();
    return Json();
  });
  b.command<>("account_sign_out", {}, "null", [](ipc::Call& c) -> Result<Json> {
    sign_out(c.app(), c.state());
    return Json();
  });
  b.event("account-sign-in-failed", "SignInFailed");
  b.event("account-state-changed", "AccountStatePayload");
  return b.build();
}

// ---- authorised cloud requests ----------------------------------------------

CloudRequestFailure to_cloud_failure(const AuthError& e) {
  if (e.is_refusal()) return {"auth_required", *e.refusal};
  switch (e.api.kind) {
    case ApiError::Kind::Network: return {"network_error", e.api.user_message()};
    case ApiError::Kind::Malformed: return {"malformed_response", e.api.user_message()};
    case ApiError::Kind::Blocked: {
      auto known = block_reason_from_code(e.api.code);
      return {known ? std::string(*known) : e.api.code, e.api.user_message()};
    }
  }
  return {"network_error", e.api.user_message()};
}

namespace {
template <typename Op>
CloudResult<json::Json> authorized(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                   std::chrono::milliseconds budget, Op op) {
  auto client = client_of(state);
  auto h = host(app);
  // The budget becomes one fixed point on the client's own clock before any token work. With a
  // budget of 10 s, 3 s spent on getting a token leave 7 s for the request.
  auto deadline = client->clock().now() + budget;
  auto r = client->send_authorized(*h, deadline, op);
  if (!r.ok()) return to_cloud_failure(r.error());
  return std::move(r.value());
}
}  // namespace

CloudResult<json::Json> authorized_cloud_post(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                              PlatformEndpoint endpoint, const json::Json& body,
                                              std::chrono::milliseconds budget) {
  auto client = client_of(state);
  // The lambda borrows locals and parameters by reference, which works because the result is
  // awaited before this function returns; it must not be stored beyond the call.
  return authorized(app, state, budget,
                    [&](const std::string& token, std::optional<std::chrono::milliseconds> limit) {
                      return client->api().json("POST", endpoint, token, body, limit);
                    });
}

CloudResult<json::Json> authorized_cloud_post_audio(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                                    PlatformEndpoint endpoint, const http::Body& body,
                                                    const http::Headers& headers, std::chrono::milliseconds budget) {
  auto client = client_of(state);
  return authorized(app, state, budget,
                    [&](const std::string& token,
                        std::optional<std::chrono::milliseconds> limit) -> ApiResult<json::Json> {
                      // An upload without a time limit is turned down before anything is sent,
                      // while the JSON variant passes a missing limit on.
                      if (!limit) return ApiError::network("cloud audio request missing deadline");
                      return client->api().audio(endpoint, token, body, headers, limit);
                    });
}

// For callers that make their own connection: it yields just the token string, obtained within the
// budget, and reports failures with the same codes as the posts above.
CloudResult<std::string> cloud_access_token(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                            std::chrono::milliseconds budget) {
  auto client = client_of(state);
  auto h = host(app);
  auto r = client->access_token(*h, client->clock().now() + budget);
  if (!r.ok()) return to_cloud_failure(r.error());
  return std::move(r.value().access_token);
}

}  // namespace quor::account
