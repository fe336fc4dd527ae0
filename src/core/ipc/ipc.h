#pragma once
// The IPC registry: each feature declares its commands and events in one
// FeatureIpc bundle; Ipc merges the bundles into one name → handler table that
// is read without locks after start-up.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/util/json.h"
#include "core/util/panic.h"
#include "core/util/result.h"
#include "shell/app_handle.h"

namespace quor::ipc {

using json::Json;
using json::is_optional_v;

// Answers one page call exactly once.
class Responder {
 public:
  virtual ~Responder() = default;
  virtual void resolve(Json value) = 0;
  virtual void reject(Json error) = 0;
  // Answers with JSON text whose member order is part of the answer (Json
  // sorts object members). Bridges that pass text to the page override this
  // to send the text unchanged.
  virtual void resolve_text(const std::string& json_text) { resolve(Json::parse(json_text)); }
};

struct Invocation {
  std::string command;
  std::string window;  // label of the calling window
  Json args = Json::object();
  std::shared_ptr<Responder> responder;
  shell::AppHandle* app = nullptr;
};

// Type definitions for the generated page bindings: name → TypeScript text.
struct TypeCollection {
  std::map<std::string, std::string> definitions;
  void define(const std::string& name, const std::string& ts) { definitions.emplace(name, ts); }
};

struct ArgSignature {
  std::string key;
  std::string type;
};

struct CommandSignature {
  std::string name;
  std::vector<ArgSignature> args;
  std::string result;
  bool is_async = false;
};

using Handler = std::function<bool(Invocation&&)>;
using Describe = std::function<std::vector<CommandSignature>(TypeCollection&)>;
using TypeRegistrar = std::string (*)(TypeCollection&);

struct CommandSet {
  std::shared_ptr<const Handler> handler;
  std::shared_ptr<const Describe> describe;
};

struct FeatureIpc {
  CommandSet commands;
  std::vector<std::pair<std::string, std::string>> events;  // name → payload type, in name order
};

class Ipc {
 public:
  // Consumes the bundles. A command name registered twice raises Panic with
  // "IPC command `{}` is registered by more than one feature".
  static Ipc create(std::vector<FeatureIpc> bundles);

  // The merged handler, shareable with the shell.
  std::function<bool(Invocation&&)> invoke_handler() const;
  bool invoke(Invocation&& inv) const { return (*merged_)(std::move(inv)); }
  std::size_t size() const { return size_; }

 private:
  std::shared_ptr<const Handler> merged_;
  std::size_t size_ = 0;
};

// The merged typed description of all bundles, in bundle order (for the
// binding generator; never run in normal operation).
std::vector<CommandSignature> merge_descriptions(const std::vector<FeatureIpc>& bundles, TypeCollection& types);

// ---- building bundles ------------------------------------------------------

// TypeScript names of argument and result types, for the bindings.
template <typename T>
struct TsName {
  static std::string name() { return T::kTsName; }
};
template <>
struct TsName<std::string> {
  static std::string name() { return "string"; }
};
template <>
struct TsName<bool> {
  static std::string name() { return "boolean"; }
};
template <>
struct TsName<Json> {
  static std::string name() { return "unknown"; }
};
template <typename T>
  requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>)
struct TsName<T> {
  static std::string name() { return "number"; }
};
template <typename T>
struct TsName<std::vector<T>> {
  static std::string name() { return TsName<T>::name() + "[]"; }
};
template <typename T>
struct TsName<std::optional<T>> {
  static std::string name() { return TsName<T>::name() + " | null"; }
};

// An argument that could not be obtained; the text is what the page sees.
class ArgError : public std::runtime_error {
 public:
  explicit ArgError(const std::string& what) : std::runtime_error(what) {}
};

// One command call as the command body sees it.
class Call {
 public:
  explicit Call(Invocation& inv) : inv_(inv) {}
  const std::string& command() const { return inv_.command; }
  const std::string& window() const { return inv_.window; }
  shell::AppHandle& app() { return *inv_.app; }
  std::shared_ptr<AppState> state() { return inv_.app->state(); }
  const Json& args() const { return inv_.args; }

 private:
  Invocation& inv_;
};

template <typename T>
T decode_arg(const Invocation& inv, const char* key) {
  const Json* v = nullptr;
  if (inv.args.is_object()) {
    auto it = inv.args.find(key);
    if (it != inv.args.end()) v = &*it;
  }
  if (!v) {
    if constexpr (is_optional_v<T>) {
      return std::nullopt;
    } else {
      throw ArgError(fmt::format("command {} missing required key {}", inv.command, key));
    }
  }
  // Every text a command reads is valid UTF-8 and every value shallow, so
  // nothing later (a stored copy, a snapshot) fails or recurses on it.
  if (auto why = json::refuse_argument(*v))
    throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, *why));
  try {
    return json::decode<T>(*v);
  } catch (const json::DecodeError& e) {
    throw ArgError(fmt::format("invalid args `{}` for command `{}`: {}", key, inv.command, e.what()));
  }
}

enum class Mode { Sync, Async };

class BundleBuilder {
 public:
  // Declares a command whose page arguments are decoded, in order, into the
  // parameter types A... under the given camelCase keys before the body runs.
  template <typename... A, typename F>
  BundleBuilder& command(std::string name, std::array<const char*, sizeof...(A)> keys, std::string result, F fn,
                         Mode mode = Mode::Sync) {
    Entry e;
    e.signature.name = name;
    e.signature.result = std::move(result);
    e.signature.is_async = mode == Mode::Async;
    std::array<std::string, sizeof...(A)> types{TsName<A>::name()...};
    for (std::size_t i = 0; i < keys.size(); ++i) e.signature.args.push_back({keys[i], types[i]});
    e.body = [keys, fn = std::move(fn)](Invocation& inv) -> Result<json::OrderedJson> {
      auto r = invoke_decoded<A...>(inv, keys, fn, std::index_sequence_for<A...>{});
      if (!r.ok()) return std::move(r).take_error();
      // Bodies answering OrderedJson keep their member order on the way to the page.
      return json::OrderedJson(std::move(r.value()));
    };
    entries_.push_back(std::move(e));
    return *this;
  }

  // A type definition for the generated bindings.
  BundleBuilder& type(std::string name, std::string ts);

  // Declares an event; a second declaration of the same name raises Panic
  // "Another event with name {} is already registered!".
  BundleBuilder& event(std::string name, std::string payload_type);

  FeatureIpc build();

 private:
  struct Entry {
    CommandSignature signature;
    std::function<Result<json::OrderedJson>(Invocation&)> body;
  };

  template <typename... A, typename F, std::size_t... I>
  static auto invoke_decoded(Invocation& inv, const std::array<const char*, sizeof...(A)>& keys, const F& fn,
                                     std::index_sequence<I...>) {
    // Braced initialisation evaluates the decoders left to right, so the
    // first missing or invalid key in declaration order is the one reported.
    std::tuple<A...> values{decode_arg<A>(inv, keys[I])...};
    Call call(inv);
    return fn(call, std::move(std::get<I>(values))...);
  }

  std::vector<Entry> entries_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::pair<std::string, std::string>> types_;
};

// Answers an invocation with a command's result: the value (as JSON text, so
// member order survives), or the error text.
void answer(Invocation& inv, Result<json::OrderedJson> r);

inline Json null() { return Json(); }

}  // namespace quor::ipc
