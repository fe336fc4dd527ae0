/*
 * Holds the build stamp as a compile-time constant, readable even during static initialization,
 * and renders it as JSON.
 */
#include "core/build_info/build_info.h"

#include "build_stamp.inc"

namespace quor::build_info {

constinit const BuildInfo BUILD_STAMP{QUOR_GIT_SHA, QUOR_GIT_DIRTY};

json::OrderedJson BuildInfo::to_json() const {
  json::OrderedJson o = json::OrderedJson::object();
  o["git_sha"] = git_sha;
  o["git_dirty"] = git_dirty;
  return o;
}

}  // namespace quor::build_info
