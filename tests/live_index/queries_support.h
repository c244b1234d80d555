// Fixture projects of the index query tests, loaded once per test binary.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "live_index/build/load.h"
#include "live_index/relations/references.h"
#include "support/support.h"

namespace tessarin::live_index::testing {

// The held version of tests/fixtures/<group>/<language>.
inline std::shared_ptr<const LiveIndex> fixture_index(const std::string& language, const std::string& group = "queries") {
  static std::map<std::string, std::shared_ptr<SharedIndex>> loaded;
  auto& shared = loaded[group + "/" + language];
  if (!shared) {
    auto r = load_project(testkit::fixtures_dir() / group / language);
    if (!r) return nullptr;
    shared = *r;
  }
  return load_live_index(*shared);
}

// "path:line" (1-based) of each hit, sorted: the order across files is not defined.
inline std::vector<std::string> hit_places(const std::vector<ReferenceHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(std::string(h.path) + ":" + std::to_string(h.reference->line_start + 1));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tessarin::live_index::testing
