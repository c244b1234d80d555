// The 1 MB Codex config.toml the init benchmark edits: a comment, a root
// key, then servers with a header comment, a string, an array and an inline
// table each. The reader's tomllib check reads the same file.
#pragma once

#include <string>

#include <fmt/format.h>

namespace tessarin::bench {

inline std::string big_codex_toml() {
  std::string out = "# settings\nmodel = \"o3\"\n\n";
  for (int i = 0; out.size() < 1024 * 1024; ++i) {
    out += fmt::format("[mcp_servers.s{}]  # server {}\ncommand = \"/opt/s{}/bin/server\"\nargs = [\"--a\", \"--b\"]\n"
                       "env = {{ KEY = \"v{}\" }}\n\n",
                       i, i, i, i);
  }
  return out;
}

}  // namespace tessarin::bench
