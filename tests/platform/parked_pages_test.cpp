// Parked pages read as before, at the same address, take writes as before,
// and leave the resident size; where no file can be made nothing changes.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <filesystem>

#include "platform/memory.h"
#include "support/support.h"

namespace tessarin::platform {
namespace {

constexpr std::size_t kPage = 4096;

// The resident KiB of the mapping holding `p`, and whether a file backs it.
struct Mapping {
  long rss_kib = -1;
  bool file_backed = false;
};
Mapping mapping_of(const void* p) {
  std::ifstream in("/proc/self/smaps");
  std::string line;
  bool inside = false;
  Mapping m;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  while (std::getline(in, line)) {
    std::uintptr_t lo = 0, hi = 0;
    char dash = 0;
    std::istringstream head(line);
    if (head >> std::hex >> lo >> dash >> hi && dash == '-') {
      inside = lo <= at && at < hi;
      if (inside) {
        std::string perms, offset, dev, inode, path;
        head >> perms >> offset >> dev >> inode >> path;
        m.file_backed = !path.empty();
      }
      continue;
    }
    if (inside && line.rfind("Rss:", 0) == 0) {
      m.rss_kib = std::stol(line.substr(4));
      return m;
    }
  }
  return m;
}

char* fresh_block(std::size_t bytes) {
  void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(p, MAP_FAILED);
  auto* c = static_cast<char*>(p);
  for (std::size_t i = 0; i < bytes; ++i) c[i] = static_cast<char>(i * 131 + i / kPage);
  return c;
}

bool holds_pattern(const char* c, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i)
    if (c[i] != static_cast<char>(i * 131 + i / kPage)) return false;
  return true;
}

TEST(ParkedPages, ReadAndWriteAsBeforeAtTheSameAddressAndLeaveTheResidentSize) {
  testkit::TempDir dir;
  constexpr std::size_t kBytes = 64 * kPage;
  char* a = fresh_block(kBytes);
  char* b = fresh_block(4 * kPage);
  ASSERT_GE(mapping_of(a).rss_kib, static_cast<long>(kBytes / 1024));
  EXPECT_EQ(park_pages({{a, kBytes}, {b, 4 * kPage}}, dir.path().string()), kBytes + 4 * kPage);
  const Mapping parked = mapping_of(a);
  EXPECT_TRUE(parked.file_backed);
  EXPECT_EQ(parked.rss_kib, 0);
  EXPECT_TRUE(holds_pattern(a, kBytes));
  EXPECT_TRUE(holds_pattern(b, 4 * kPage));
  // A write lands in this process's own copy of the page.
  std::memcpy(a + 5 * kPage + 7, "written", 7);
  EXPECT_EQ(std::string(a + 5 * kPage + 7, 7), "written");
  // Parked again (a page written since among them): the same bytes.
  EXPECT_EQ(park_pages({{a, kBytes}}, dir.path().string()), kBytes);
  EXPECT_EQ(std::string(a + 5 * kPage + 7, 7), "written");
  for (std::size_t i = 5 * kPage + 7; i < 5 * kPage + 14; ++i) a[i] = static_cast<char>(i * 131 + i / kPage);
  EXPECT_TRUE(holds_pattern(a, kBytes));
  // The file is gone from the folder: only the mappings hold it.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ::munmap(a, kBytes);
  ::munmap(b, 4 * kPage);
}

TEST(ParkedPages, NothingChangesWhereNoFileCanBeMadeOrABlockIsNotWholePages) {
  testkit::TempDir dir;
  char* a = fresh_block(8 * kPage);
  struct Row {
    std::string dir;
    std::vector<PageBlock> blocks;
  };
  const Row rows[] = {
      {(dir.path() / "missing").string(), {{a, 8 * kPage}}},
      {dir.write("plain-file", "x").string(), {{a, 8 * kPage}}},
      {dir.path().string(), {{a + 1, 4 * kPage}}},
      {dir.path().string(), {{a, 4 * kPage + 1}}},
      {dir.path().string(), {{a, 0}}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(park_pages(row.blocks, row.dir), 0u) << row.dir;
    EXPECT_FALSE(mapping_of(a).file_backed) << row.dir;
    EXPECT_TRUE(holds_pattern(a, 8 * kPage)) << row.dir;
  }
  ::munmap(a, 8 * kPage);
}

}  // namespace
}  // namespace tessarin::platform
