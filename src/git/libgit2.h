// What every use of libgit2 here shares: the one initialisation and the
// library's last error text.
#pragma once

#include <git2.h>

#include <string>

namespace tessarin::git {

// Never shut down: other threads may hold handles until the process ends.
inline void ensure_libgit2() {
  static const int once = git_libgit2_init();
  (void)once;
}

inline std::string last_error_text() {
  const git_error* e = git_error_last();
  return e != nullptr && e->message != nullptr ? std::string(e->message) : std::string("unknown error");
}

}  // namespace tessarin::git
