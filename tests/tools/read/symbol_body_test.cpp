// A located symbol body at a verbosity, with the adaptive note.
#include <gtest/gtest.h>

#include "tools/read/symbol_body.h"

namespace tessarin::tools {
namespace {

// Only the path, content and symbols are set, since the lookup and rendering below need no more.
// The path reappears in each expected footer.
live_index::IndexedFile file_with(std::string content, std::vector<parsing::SymbolRecord> symbols) {
  live_index::IndexedFile f;
  f.relative_path = "src/lib.rs";
  f.content = std::move(content);
  f.symbols = std::move(symbols);
  return f;
}

parsing::SymbolRecord sym(std::string name, std::uint32_t b0, std::uint32_t b1, std::uint32_t l0, std::uint32_t l1,
                          parsing::SymbolKind kind = parsing::SymbolKind::Function) {
  parsing::SymbolRecord s;
  s.name = std::move(name);
  s.kind = kind;
  s.byte_start = b0;
  s.byte_end = b1;
  s.line_start = l0;
  s.line_end = l1;
  return s;
}

TEST(SymbolBodyWithVerbosity, LocatesRendersAndNotesTheStepDown) {
  std::string body = "/// Loads.\nfn load_config() {\n" + std::string(500, 'x') + "\n}";
  std::string content = "// head\n" + body + "\nfn other() {}\n";
  auto f = file_with(content, {sym("load_config", 8, static_cast<std::uint32_t>(8 + body.size()), 1, 4),
                               sym("dup", 0, 3, 0, 0), sym("dup", 3, 6, 5, 5),
                               sym("stale", 10, 90000, 0, 0), sym("bad", 0, 2, 0, 0, parsing::SymbolKind::Struct)});
  EXPECT_EQ(render_symbol_body_with_verbosity(f, "load_config", std::nullopt, std::nullopt, "full", std::nullopt),
            body + "\n[fn, src/lib.rs:2-5]");
  // The body is 532 bytes, about 133 tokens at four bytes each, which is over the 100 allowed. The
  // answer steps down to compact and says so in a note.
  EXPECT_EQ(render_symbol_body_with_verbosity(f, "load_config", std::nullopt, std::nullopt, "full", 100),
            "fn load_config()\n  // Loads.\n[fn, src/lib.rs:2-5]\n[adaptive verbosity: compact \xE2\x80\x94 fits within 100 "
            "token budget]");
  // A signature was asked for, so even a budget of 1 token adds no adaptive note.
  EXPECT_EQ(render_symbol_body_with_verbosity(f, "load_config", std::nullopt, std::nullopt, "signature", 1),
            "fn load_config()\n[fn, src/lib.rs:2-5]");
  EXPECT_EQ(render_symbol_body_with_verbosity(f, "load_config", std::nullopt, std::nullopt, "summary", std::nullopt),
            "Loads.\n[fn, src/lib.rs:2-5]");
  EXPECT_EQ(render_symbol_body_with_verbosity(f, "missing", std::nullopt, std::nullopt, "full", std::nullopt), std::nullopt);
  // Two symbols share this name, and without a line the choice is ambiguous, so nothing is
  // returned.
  EXPECT_EQ(render_symbol_body_with_verbosity(f, "dup", std::nullopt, std::nullopt, "full", std::nullopt), std::nullopt);
  EXPECT_EQ(render_symbol_body_with_verbosity(f, "dup", std::nullopt, 6, "full", std::nullopt), "hea\n[fn, src/lib.rs:6-6]");
  // The recorded end, 90000, lies far past the content, so the range is refused rather than
  // clamped.
  EXPECT_EQ(render_symbol_body_with_verbosity(f, "stale", std::nullopt, std::nullopt, "full", std::nullopt), std::nullopt);
  // The symbol's range is in bounds here, but its two bytes are not valid UTF-8, and that too
  // gives no body.
  auto invalid = file_with("\xFF\xFE rest", {sym("bad", 0, 2, 0, 0)});
  EXPECT_EQ(render_symbol_body_with_verbosity(invalid, "bad", std::nullopt, std::nullopt, "full", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace tessarin::tools
