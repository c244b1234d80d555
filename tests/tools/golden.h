// Golden-file comparison; TESSARIN_UPDATE_GOLDEN=1 rewrites the files.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/support.h"

namespace tessarin::testkit {

// Compares a text byte for byte with a stored file under the protocol fixtures, or writes that
// file when the update variable is exactly 1.
inline void expect_golden(const std::string& rel, const std::string& actual) {
  auto path = fixtures_dir() / "protocol" / rel;
  const char* update = std::getenv("TESSARIN_UPDATE_GOLDEN");
  // An update run returns before the comparison, so it passes whatever the text is.
  if (update != nullptr && std::string(update) == "1") {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << actual;
    return;
  }
  std::ifstream in(path, std::ios::binary);
  // ASSERT_TRUE returns from this helper alone; the calling test carries on.
  ASSERT_TRUE(in) << "missing golden file " << path;
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), actual) << "golden file " << path;
}

}  // namespace tessarin::testkit
