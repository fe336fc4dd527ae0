/*
 * Merges the command bundles of several features into one lookup table, and turns a builder's
 * declarations into such a bundle. A call passes through two lookups: the merged handler finds the
 * bundle by command name, then the bundle's handler finds the entry, runs its body and answers the
 * page. Both return false for a name they don't know. The tables are filled before the handlers
 * are made and only read afterwards.
 */
#include "core/ipc/ipc.h"

#include <spdlog/spdlog.h>

namespace quor::ipc {

Ipc Ipc::create(std::vector<FeatureIpc> bundles) {
  auto table = std::make_shared<std::unordered_map<std::string, std::shared_ptr<const Handler>>>();
  // Only the command names matter here, so the type definitions gathered along the way are thrown
  // away.
  TypeCollection scratch;
  for (auto& bundle : bundles) {
    auto signatures = (*bundle.commands.describe)(scratch);
    for (auto& sig : signatures) {
      auto [it, inserted] = table->emplace(sig.name, bundle.commands.handler);
      if (!inserted) panic(fmt::format("IPC command `{}` is registered by more than one feature", sig.name));
    }
  }
  Ipc ipc;
  ipc.size_ = table->size();
  ipc.merged_ = std::make_shared<const Handler>([table = std::shared_ptr<const decltype(table)::element_type>(table)](
                                                    Invocation&& inv) -> bool {
    auto it = table->find(inv.command);
    // Returning before the move leaves the invocation intact, so the caller can still answer an
    // unknown command.
    if (it == table->end()) return false;
    std::shared_ptr<const Handler> handler = it->second;
    return (*handler)(std::move(inv));
  });
  return ipc;
}

std::function<bool(Invocation&&)> Ipc::invoke_handler() const {
  return [merged = merged_](Invocation&& inv) { return (*merged)(std::move(inv)); };
}

std::vector<CommandSignature> merge_descriptions(const std::vector<FeatureIpc>& bundles, TypeCollection& types) {
  std::vector<CommandSignature> out;
  for (const auto& b : bundles) {
    auto sigs = (*b.commands.describe)(types);
    out.insert(out.end(), sigs.begin(), sigs.end());
  }
  return out;
}

BundleBuilder& BundleBuilder::type(std::string name, std::string ts) {
  types_.emplace_back(std::move(name), std::move(ts));
  return *this;
}

BundleBuilder& BundleBuilder::event(std::string name, std::string payload_type) {
  for (const auto& [n, _] : events_)
    if (n == name) panic(fmt::format("Another event with name {} is already registered!", name));
  events_.emplace_back(std::move(name), std::move(payload_type));
  return *this;
}

void answer(Invocation& inv, Result<json::OrderedJson> r) {
  if (!inv.responder) return;
  if (r.ok())
    inv.responder->resolve_text(json::dump_compact(r.value()));
  else
    inv.responder->reject(Json(r.error()));
}

// Moves the declarations out of the builder, so call it once, after the last declaration. Handler
// and description share one entry list and so agree on the names.
FeatureIpc BundleBuilder::build() {
  auto entries = std::make_shared<std::vector<Entry>>(std::move(entries_));
  auto types = std::make_shared<std::vector<std::pair<std::string, std::string>>>(std::move(types_));
  FeatureIpc f;
  f.commands.handler = std::make_shared<const Handler>([entries](Invocation&& inv) -> bool {
    for (const auto& e : *entries) {
      if (e.signature.name != inv.command) continue;
      auto run = [&e](Invocation& call) {
        Result<json::OrderedJson> r = Error{""};
        try {
          r = e.body(call);
        } catch (const ArgError& a) {
          r = Error{a.what()};
        }
        answer(call, std::move(r));
      };
      // Without an app there is nothing to spawn on, so an async command then runs on the calling
      // thread.
      if (e.signature.is_async && inv.app) {
        // The caller's invocation may be gone before the task runs, so the task owns it on the
        // heap; the handler returns true without waiting for the answer.
        auto owned = std::make_shared<Invocation>(std::move(inv));
        owned->app->spawn_async([owned, run] {
          run_thread_entry("ipc-async", [&] { run(*owned); });
        });
      } else {
        run(inv);
      }
      return true;
    }
    return false;
  });
  f.commands.describe = std::make_shared<const Describe>([entries, types](TypeCollection& tc) {
    // The first definition of a name wins; later ones are ignored.
    for (const auto& [n, ts] : *types) tc.define(n, ts);
    std::vector<CommandSignature> out;
    out.reserve(entries->size());
    for (const auto& e : *entries) out.push_back(e.signature);
    return out;
  });
  std::sort(events_.begin(), events_.end());
  f.events = std::move(events_);
  return f;
}

}  // namespace quor::ipc
