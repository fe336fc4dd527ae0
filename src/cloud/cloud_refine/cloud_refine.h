#pragma once
// The service's refine endpoint: a text and a role in, the rewritten text out.
// Dictation (secure-cloud post-processing) and every Transform use it. A call
// never throws: it answers the refined text, or a fallback telling the caller
// to keep its own text and why.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "shell/app_handle.h"
#include "transforms/transform/types.h"

namespace quor {
struct AppState;
}

namespace quor::cloud_refine {

inline constexpr std::size_t kTextLimitBytes = 40000;

struct CloudRefinement {
  std::string text;
  std::string request_id;
};

struct CloudRefineFallback {
  std::uint64_t elapsed_ms = 0;
  std::string reason;
  std::optional<std::string> request_id;
};

using RefineResult = std::variant<CloudRefinement, CloudRefineFallback>;

// "en", "cs" or "ru" for a language setting the service serves ("en-GB" and
// "EN-us" too); none otherwise.
std::optional<std::string> cloud_language(std::string_view setting);

// 8 s plus 1 s per started block of 500 characters, at most 15 s.
std::chrono::milliseconds time_limit_for(std::string_view text);

CloudRefineFallback fallback(std::string reason, std::optional<std::string> request_id,
                             std::chrono::steady_clock::time_point start);

RefineResult refine_transcript_cloud_for_surface(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                                 std::string_view text, std::string_view language,
                                                 std::string_view role,
                                                 const std::optional<std::string>& custom_instruction,
                                                 const std::optional<std::string>& surface);

// A Transform's refinement: needs the text-cloud consent; the optional sales
// role goes to the "halvex" surface, everything else to "transform".
RefineResult refine_transform_cloud(shell::AppHandle& app, const std::shared_ptr<AppState>& state,
                                    std::string_view text, std::string_view language,
                                    const transform::TransformRole& role);

// The checks a Transform can make before it captures the selection; sends nothing.
std::optional<CloudRefineFallback> preflight_transform_cloud(shell::AppHandle& app,
                                                             const std::shared_ptr<AppState>& state,
                                                             std::string_view language);

// Makes the dictation pipeline's cloud step use the service.
void install_dictation_refiner();

}  // namespace quor::cloud_refine
