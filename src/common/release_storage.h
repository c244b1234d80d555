// Empties a container and gives its storage back. `x = {}` does not: for a
// standard container it picks the initializer-list assignment, which keeps
// the capacity, and `clear()` keeps it too.
#pragma once

#include <utility>

namespace tessarin::common {

template <typename T>
void release_storage(T& x) {
  T empty;
  using std::swap;
  swap(x, empty);
}

}  // namespace tessarin::common
