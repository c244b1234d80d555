// Checks that a log holds the given texts in the given order.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tessarin::testkit {

// Each text found after the previous one; a missing one fails the test
// with the log.
inline bool in_order(const std::string& log, const std::vector<std::string>& texts) {
  std::size_t pos = 0;
  for (const auto& t : texts) {
    auto p = log.find(t, pos);
    if (p == std::string::npos) {
      ADD_FAILURE() << "missing or out of order: " << t << "\n" << log;
      return false;
    }
    pos = p + t.size();
  }
  return true;
}

}  // namespace tessarin::testkit
