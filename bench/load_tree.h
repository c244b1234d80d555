// The load benchmark's generated tree, shared with the benchmarks that
// compare against a project load: files of about `file_bytes` in seven
// languages under pkgN/modM, made once per size and reused.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

namespace tessarin::bench {

inline std::string load_tree_body(std::size_t i, const std::string& ext, std::size_t file_bytes) {
  std::string out;
  for (int k = 0; out.size() < file_bytes; ++k) {
    if (ext == "rs") out += fmt::format("/// Doc {k}\npub fn f{i}_{k}(x: u32) -> u32 {{ let y = x + {k}; helper_{k}(y) }}\n\n", fmt::arg("i", i), fmt::arg("k", k));
    else if (ext == "py") out += fmt::format("def f{}_{}(x):\n    y = x + {}\n    return helper(y)\n\n", i, k, k);
    else if (ext == "ts") out += fmt::format("export function f{}_{}(x: number): number {{ return helper(x + {}); }}\n", i, k, k);
    else if (ext == "go") out += fmt::format("func F{}_{}(x int) int {{ return helper(x + {}) }}\n\n", i, k, k);
    else if (ext == "java") out += fmt::format("class C{}_{} {{ int f(int x) {{ return helper(x + {}); }} }}\n", i, k, k);
    else if (ext == "c") out += fmt::format("int f{}_{}(int x) {{ return helper(x + {}); }}\n", i, k, k);
    else out += fmt::format("namespace n{} {{ int f{}(int x) {{ return helper(x + {}); }} }}\n", k, i, k);
  }
  if (ext == "go") out = "package p\n\n" + out;
  return out;
}

// The tree of `files` files under the temporary folder, in a folder of its
// `owner` benchmark (one that changes its tree takes its own); the 10 KB
// default keeps the load benchmark's folder name, so its tree is reused.
inline std::filesystem::path generated_load_tree(std::size_t files, std::size_t file_bytes = 10000,
                                                 const std::string& owner = "load") {
  const std::string name = file_bytes == 10000 ? fmt::format("tessarin-{}-bench-{}", owner, files)
                                               : fmt::format("tessarin-{}-bench-{}-{}b", owner, files, file_bytes);
  const std::filesystem::path r = std::filesystem::temp_directory_path() / name;
  if (!std::filesystem::exists(r / ".complete")) {
    static const char* kExt[] = {"rs", "py", "ts", "go", "java", "c", "cpp"};
    for (std::size_t i = 0; i < files; ++i) {
      const std::string ext = kExt[i % 7];
      const std::filesystem::path p = r / fmt::format("pkg{}/mod{}/file{}.{}", i % 50, i % 13, i, ext);
      std::filesystem::create_directories(p.parent_path());
      std::ofstream(p) << load_tree_body(i, ext, file_bytes);
    }
    std::ofstream(r / ".complete") << "ok";
  }
  return r;
}

}  // namespace tessarin::bench
