#include "mcp/call_bounds.h"

#include <string_view>

#include <fmt/format.h>

#include "tools/render/budget.h"

namespace tessarin::mcp {

namespace {

// The arguments that name what to look for. Bodies and file contents that
// edit tools take are not among them: those are as long as the code is.
constexpr std::string_view kQueryKeys[] = {"query",  "terms",        "name",         "focus",
                                           "target", "around_match", "around_symbol"};

// Bytes of the texts a value holds: a text, or a list of texts.
std::size_t text_bytes(const ojson& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().size();
  std::size_t n = 0;
  if (v.is_array()) {
    for (const auto& e : v) {
      if (e.is_string()) n += e.get_ref<const std::string&>().size();
    }
  }
  return n;
}

}  // namespace

std::optional<RpcError> refuse_oversized_arguments(const ojson& arguments) {
  if (!arguments.is_object()) return std::nullopt;
  for (std::string_view key : kQueryKeys) {
    auto it = arguments.find(std::string(key));
    if (it == arguments.end()) continue;
    const std::size_t n = text_bytes(*it);
    if (n > kMaxQueryBytes) {
      return RpcError{
          kInvalidParams,
          fmt::format("invalid params: `{}` is {} bytes long; at most {} bytes are accepted", key, n, kMaxQueryBytes),
          std::nullopt};
    }
  }
  return std::nullopt;
}

void cap_tool_result(ojson& result) {
  if (!result.is_object()) return;
  auto content = result.find("content");
  if (content == result.end() || !content->is_array()) return;
  for (auto& item : *content) {
    if (!item.is_object()) continue;
    auto text = item.find("text");
    if (text == item.end() || !text->is_string()) continue;
    auto& s = text->get_ref<std::string&>();
    if (s.size() > tools::render::kAnswerCeilingBytes) s = tools::render::cap_to_answer_ceiling(std::move(s));
  }
}

}  // namespace tessarin::mcp
