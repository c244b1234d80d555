// Token arithmetic and the cuts every answer shares. One token is 4 bytes;
// a budget of 0, none, or 2^62 tokens and more means no limit.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessarin::tools::render {

inline constexpr std::uint64_t kNoLimitTokens = std::uint64_t{1} << 62;

// (bytes + 3) / 4, without overflow.
std::uint64_t estimate_tokens(std::uint64_t bytes);

// The byte budget of `max_tokens`, or none when there is no limit.
std::optional<std::uint64_t> budget_bytes(std::optional<std::uint64_t> max_tokens);

std::string truncate_to_token_budget(std::string text, std::optional<std::uint64_t> max_tokens);

// No answer text, whatever its own budget rules, is longer than this: clients
// drop larger messages and some then fail every later call.
inline constexpr std::uint64_t kAnswerCeilingBytes = std::uint64_t{1} << 20;
// The text cut like a budget of kAnswerCeilingBytes / 4 tokens, its notice
// included within the ceiling; shorter texts unchanged.
std::string cap_to_answer_ceiling(std::string text);

// A prefix of at most `max_bytes` bytes: up to the last "\n" inside them,
// else the whole characters that fit.
std::string cut_at_line_boundary(std::string_view text, std::uint64_t max_bytes);
// The length of that prefix.
std::size_t line_boundary_cut_length(std::string_view text, std::uint64_t max_bytes);

// "\n[truncated] Truncated at ~{n} tokens.[ {detail}]\n".
std::string format_truncation_notice(std::uint64_t budget_tokens, std::optional<std::string_view> detail);

void append_section_within_budget(std::string& buffer, std::string_view section, std::optional<std::uint64_t> max_tokens,
                                  std::string_view section_name, std::uint64_t omitted_count);

// The joined lines and the number of lines left out.
std::pair<std::string, std::uint64_t> join_within_budget(const std::vector<std::string>& lines,
                                                         std::uint64_t max_bytes);

}  // namespace tessarin::tools::render
