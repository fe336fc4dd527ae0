#pragma once
// Record lists kept under a store's "entries" key (dictionary, snippets,
// history): reading that sets unreadable records aside instead of locking the
// user out, and replacing that never leaves a failed save in memory.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store/kv_store.h"
#include "core/util/json.h"
#include "core/util/result.h"

namespace quor::store {

// Writes the value stored under `key` beside the store's file as
// "<name>.corrupt-<unix-ms>"; answers the copy's path.
Result<std::filesystem::path> keep_value_aside(JsonStore& store, std::string_view key);

// Decodes "entries" element by element (decode throws json::DecodeError).
// No value is an empty list. When the value is not an array or an element
// does not decode, the value is kept aside with one warning under `area`,
// the readable elements are written back in its place and answered. Only
// when the copy cannot be written is the reader's message the error, and
// nothing is changed.
template <typename T>
Result<std::vector<T>> read_entries(JsonStore& store, std::string_view area,
                                    const std::function<T(const json::Json&)>& decode);

// Sets "entries" to the list and saves; when the save fails the previous
// value is put back, so memory and file agree with the error. The error is
// the store's text.
Result<void> replace_entries(JsonStore& store, json::OrderedJson entries);

namespace detail {
// Keeps the unreadable value aside and puts the readable elements in its place.
Result<void> salvage_entries(JsonStore& store, std::string_view area, const std::string& why, json::OrderedJson kept,
                             std::size_t kept_count);
}

template <typename T>
Result<std::vector<T>> read_entries(JsonStore& store, std::string_view area,
                                    const std::function<T(const json::Json&)>& decode) {
  std::vector<T> out;
  std::string first_error;
  // The readable elements are copied, as stored, only once one has failed.
  json::OrderedJson readable = json::OrderedJson::array();
  store.visit("entries", [&](const json::OrderedJson* v) {
    if (!v) return;
    if (!v->is_array()) {
      try {
        json::invalid_type(json::Json(*v), "a sequence");
      } catch (const json::DecodeError& e) {
        first_error = e.what();
      }
      return;
    }
    out.reserve(v->size());
    for (const auto& element : *v) {
      try {
        out.push_back(decode(json::Json(element)));
        if (!first_error.empty()) readable.push_back(element);
      } catch (const json::DecodeError& e) {
        if (first_error.empty()) {
          first_error = e.what();
          for (std::size_t i = 0; i < out.size(); ++i) readable.push_back((*v)[i]);
        }
      }
    }
  });
  if (first_error.empty()) return out;
  auto salvaged = detail::salvage_entries(store, area, first_error, std::move(readable), out.size());
  if (!salvaged) return err(first_error);
  return out;
}

}  // namespace quor::store
