/*
 * Sends a text with a role to the refine endpoint and turns each outcome into either the rewritten
 * text or a fallback with a reason code and the time spent. refine_transcript_cloud_for_surface
 * does the work: it checks language, text and sign-in locally, builds the JSON body, posts it and
 * validates the answer. Transforms reach it through refine_transform_cloud, which adds the consent
 * check and picks role and surface. Dictation reaches it through the callback that
 * install_dictation_refiner registers, which must run before the pipeline can use the service.
 */
#include "cloud/cloud_refine/cloud_refine.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "cloud/account/account.h"
#include "cloud/account/api.h"
#include "cloud/account/commands.h"
#include "core/app_state.h"
#include "core/util/ids.h"
#include "core/util/utf8.h"
#include "dictation/dictation_pipeline/pipeline.h"

namespace quor::cloud_refine {

using json::Json;
using Clock = std::chrono::steady_clock;

namespace {

bool signed_in(const std::shared_ptr<AppState>& state) { return state->account && state->account->dictation_allowed(); }

// The limit counts bytes, not characters, and applies to both the text sent and the text received.
bool usable_text(std::string_view t) { return !utf8::blank(t) && t.size() <= kTextLimitBytes; }

}  // namespace

// Lowercases ASCII, then takes an exact code or a code followed by a hyphen: "EN-us" gives "en",
// while "eng" and "en_GB" give nothing.
std::optional<std::string> cloud_language(std::string_view setting) {
  std::string lower(setting);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const char* code : {"en", "cs", "ru"}) {
    const std::string_view cv(code);
    if (lower == cv) return std::string(cv);
    if (lower.size() > 2 && lower.compare(0, 2, cv) == 0 && lower[2] == '-') return std::string(cv);
  }
  return std::nullopt;
}

std::chrono::milliseconds time_limit_for(std::string_view text) {
  std::uint64_t chars = 0;
  for (std::size_t i = 0; i < text.size();) {
    (void)utf8::next(text, i);
    ++chars;
  }
  // Rounds up to whole blocks: 500 characters make one block and 9000 ms, 501 make two and 10000
  // ms. From 3001 characters on, the seven-block cap holds the result at 15000 ms.
  const std::uint64_t blocks = (chars + 499) / 500;
  const std::uint64_t ms = 8000 + std::min<std::uint64_t>(blocks, 7) * 1000;
  return std::chrono::milliseconds(std::min<std::uint64_t>(ms, 15000));
}

CloudRefineFallback fallback(std::string reason, std::optional<std::string> request_id, Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  // Clamped at zero before the cast, since a negative count would become a huge unsigned number.
  return {static_cast<std::uint64_t>(std::max<std::int64_t>(elapsed, 0)), std::move(reason), std::move(request_id)};
}

RefineResult refine_transcript_cloud_for_surface(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                                 std::string_view text, std::string_view language,
                                                 std::string_view role,
                                                 const std::optional<std::string>& custom_instruction,
                                                 const std::optional<std::string>& surface) {
  const auto start = Clock::now();
  const auto lang = cloud_language(language);
  // The local checks run before an id is made or anything is sent, and their order decides which
  // reason is reported when several apply.
  if (!lang) return fallback("unsupported_language", std::nullopt, start);
  if (!usable_text(text)) return fallback("invalid_request", std::nullopt, start);
  if (!signed_in(state)) return fallback("auth_required", std::nullopt, start);

  std::string request_id;
  // Caught here because callers rely on a fallback instead of an exception. No id exists yet, so
  // the fallback carries none.
  try {
    request_id = ids::uuid_v4();
  } catch (const std::exception& e) {
    spdlog::warn("[cloud-refine] request id generation failed: {}", e.what());
    return fallback("invalid_request", std::nullopt, start);
  }
  const auto limit = time_limit_for(text);

  // Json keeps its members in name order, as the service expects.
  Json body = Json::object();
  body["app_version"] = std::string(account::kAppVersion);
  // The same limit goes into the body and bounds the post itself, so change both together.
  body["client_timeout_ms"] = limit.count();
  body["contract_version"] = std::string(account::kContractVersion);
  // An absent instruction or surface leaves its key out of the body instead of sending null.
  if (custom_instruction) body["custom_instruction"] = *custom_instruction;
  body["language"] = *lang;
  body["mode"] = "secure_cloud";
  body["request_id"] = request_id;
  body["role"] = std::string(role);
  if (surface) body["surface"] = *surface;
  body["text"] = std::string(text);

  auto answer = account::authorized_cloud_post(app, state, account::PlatformEndpoint::TranscriptRefine, body, limit);
  // The request's own failure code becomes the fallback reason unchanged. From here on fallbacks
  // carry the request id.
  if (auto* failure = std::get_if<account::CloudRequestFailure>(&answer))
    return fallback(std::move(failure->code), request_id, start);
  const Json& v = std::get<Json>(answer);
  if (!v.is_object()) return fallback("malformed_response", request_id, start);
  auto it = v.find("text");
  // The answer must pass the same test as the input, so a blank or oversized answer cannot replace
  // the user's text.
  if (it == v.end() || !it->is_string() || !usable_text(it->get_ref<const std::string&>()))
    return fallback("malformed_response", request_id, start);
  return CloudRefinement{it->get<std::string>(), std::move(request_id)};
}

RefineResult refine_transform_cloud(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                    std::string_view text, std::string_view language,
                                    const transform::TransformRole& role) {
  const auto start = Clock::now();
  // The text consent is tested here and not in refine_transcript_cloud_for_surface, so a new
  // caller of that function has to settle consent itself.
  if (!state->post_process.cloud_consent.get()) return fallback("consent_required", std::nullopt, start);
  // A custom role is sent under the fixed role name "custom", with its wording in the separate
  // instruction field.
  if (const auto* record = role.custom_record())
    return refine_transcript_cloud_for_surface(app, state, text, language, "custom", record->instruction,
                                               std::string("transform"));
  const auto builtin = role.builtin_role();
  const std::string surface = builtin == PlatformCloudRefineRole::SalesEmailSame ? "halvex" : "transform";
  return refine_transcript_cloud_for_surface(app, state, text, language, to_string(builtin), std::nullopt, surface);
}

std::optional<CloudRefineFallback> preflight_transform_cloud(shell::AppHandle& app,
                                                             const std::shared_ptr<AppState>& state,
                                                             std::string_view language) {
  const auto start = Clock::now();
  if (!cloud_language(language)) return fallback("unsupported_language", std::nullopt, start);
  if (!signed_in(state)) return fallback("auth_required", std::nullopt, start);
  return std::nullopt;
}

void install_dictation_refiner() {
  dictation_pipeline::set_cloud_refiner([](shell::AppHandle& app, AppState&, std::string_view text,
                                           std::string_view language, std::string_view role) -> Result<std::string> {
    // The shared pointer comes from the app because the refine call needs shared ownership, which
    // the plain AppState reference cannot give.
    auto r = refine_transcript_cloud_for_surface(app, app.state(), text, language, role, std::nullopt, std::nullopt);
    if (auto* done = std::get_if<CloudRefinement>(&r)) return std::move(done->text);
    const auto& f = std::get<CloudRefineFallback>(r);
    spdlog::info("[cloud-refine] kept the local text: {} after {} ms", f.reason, f.elapsed_ms);
    return err(f.reason);
  });
}

}  // namespace quor::cloud_refine
