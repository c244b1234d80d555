// A fresh file map filled in shards on several threads: the same entries,
// trie shape and order as fill_file_map_with_breaker gives into an empty
// map, with its one-thread bulk build split by the trie's top level.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "live_index/version/store.h"

namespace tessarin::live_index {

// Calls fn(0) ... fn(n - 1) in any order, on any threads, and returns once
// every call has.
using RunEach = std::function<void(std::size_t n, const std::function<void(std::size_t)>& fn)>;

// fill_file_map_with_breaker into the empty `files`, the keys hashed and the
// shards built through `run_each`.
void fill_file_map_with_breaker(std::vector<std::pair<std::string, std::shared_ptr<const IndexedFile>>> records,
                                CircuitBreaker& breaker, FileMap& files, const RunEach& run_each);

}  // namespace tessarin::live_index
