// A text saved with a byte-order mark must extract as its unmarked twin: the
// same symbols on the same lines, every byte offset three further on.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "parsing/config_extractors/mod.h"

namespace tessarin::parsing::config_extractors {

// `also(plain symbol, marked symbol)` adds a format's own checks.
template <typename Also>
void expect_marked_twin(const std::string& text, const ConfigExtraction& plain, const ConfigExtraction& marked,
                        Also also) {
  ASSERT_EQ(marked.symbols.size(), plain.symbols.size()) << text;
  for (std::size_t i = 0; i < plain.symbols.size(); ++i) {
    const SymbolRecord& p = plain.symbols[i];
    const SymbolRecord& m = marked.symbols[i];
    EXPECT_EQ(m.byte_start, p.byte_start + 3) << text << " / " << p.name.view();
    EXPECT_EQ(m.byte_end, p.byte_end + 3) << text << " / " << p.name.view();
    EXPECT_EQ(m.line_start, p.line_start) << text << " / " << p.name.view();
    EXPECT_EQ(m.line_end, p.line_end) << text << " / " << p.name.view();
    also(p, m);
  }
}

}  // namespace tessarin::parsing::config_extractors
