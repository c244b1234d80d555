// get_symbol: one symbol's text, a batch of symbols and byte ranges, or the
// token cost of a symbol and its file.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "live_index/version/store.h"
#include "tools/core/result_status.h"
#include "tools/core/rpc.h"
#include "tools/core/tool_context.h"
#include "tools/core/tool_inputs.h"

namespace tessarin::tools::read_tools {

// The body: the answer text.
asio::awaitable<std::string> get_symbol(const ToolContext& server, GetSymbolInput input);

// The text of one lookup in a file: the symbol with its doc comments and
// footer, the missing-symbol text or the ambiguity text.
std::string render_symbol_lookup(const live_index::IndexedFile& file, std::string_view name,
                                 std::optional<std::string_view> kind, std::optional<std::uint32_t> symbol_line);

// One batch target after its file lookup.
struct ResolvedTarget {
  enum class Kind { Symbol, ByteRange, MissingFile };
  Kind kind = Kind::MissingFile;
  std::shared_ptr<const live_index::IndexedFile> file;  // Symbol, ByteRange
  std::string path;                                     // MissingFile: as the caller sent it
  std::string name;
  std::optional<std::string> symbol_kind;
  std::optional<std::uint32_t> symbol_line;
  std::uint32_t start = 0;
  std::optional<std::uint32_t> end;
};

std::vector<ResolvedTarget> resolve_get_symbol_file(const std::vector<SymbolTarget>& targets,
                                                    const live_index::LiveIndex& index);
std::vector<std::string> render_get_symbol_batch(const std::vector<ResolvedTarget>& targets);
// The path, a line feed and the bytes (invalid UTF-8 as U+FFFD).
std::string format_batch_entry(std::string_view path, std::string_view bytes);

// The hints after a lookup, as one tip line.
std::string get_symbol_tip_line();

}  // namespace tessarin::tools::read_tools
