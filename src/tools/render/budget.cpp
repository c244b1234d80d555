/*
 * Converts between tokens and bytes and shortens output that exceeds a budget, leaving a notice in
 * its place. The cutting functions share one rule for where a text may end, a line break if
 * possible and a character boundary otherwise. They differ in what they spare: some cut a text,
 * one drops a whole section, one drops trailing lines. They also differ in whether the notice
 * counts towards the limit, which matters when choosing between them.
 */
#include "tools/render/budget.h"

#include "tools/render/chars.h"

namespace tessarin::tools::render {

// Rounds up: 8 bytes are 2 tokens, 9 are 3. Adding the remainder separately avoids the wrap that
// bytes + 3 would have near the top of the range.
std::uint64_t estimate_tokens(std::uint64_t bytes) { return bytes / 4 + (bytes % 4 != 0 ? 1 : 0); }

std::optional<std::uint64_t> budget_bytes(std::optional<std::uint64_t> max_tokens) {
  // The upper bound also protects the multiplication: 2^62 * 4 would wrap to 0, while 2^62 - 1
  // still fits.
  if (!max_tokens || *max_tokens == 0 || *max_tokens >= kNoLimitTokens) return std::nullopt;
  return *max_tokens * 4;
}

std::size_t line_boundary_cut_length(std::string_view text, std::uint64_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  // The text is longer than max_bytes, so max_bytes fits a size_t.
  auto limit = static_cast<std::size_t>(max_bytes);
  // Searching from limit - 1 finds a line feed only within the first `limit` bytes; a limit of 0
  // is set apart because the subtraction would wrap. For "ab\ncd" and 4 bytes the feed is at 2, so
  // 3 bytes stay, the feed included.
  std::size_t nl = limit == 0 ? std::string_view::npos : text.rfind('\n', limit - 1);
  if (nl != std::string_view::npos) return nl + 1;
  // No line feed fits, so whole characters are stepped over. Each step is at least 1 byte, so the
  // loop ends. A two-byte character that starts at byte 1 is left out under a limit of 2, giving
  // 1.
  std::size_t end = 0;
  while (end < text.size()) {
    std::size_t next = end + char_length_at(text, end);
    if (next > limit) break;
    end = next;
  }
  return end;
}

std::string cut_at_line_boundary(std::string_view text, std::uint64_t max_bytes) {
  return std::string(text.substr(0, line_boundary_cut_length(text, max_bytes)));
}

std::string format_truncation_notice(std::uint64_t budget_tokens, std::optional<std::string_view> detail) {
  std::string out = "\n[truncated] Truncated at ~";
  append_number(out, budget_tokens);
  out += " tokens.";
  if (detail && !detail->empty()) {
    out += ' ';
    out += *detail;
  }
  out += '\n';
  return out;
}

std::string truncate_to_token_budget(std::string text, std::optional<std::uint64_t> max_tokens) {
  auto limit = budget_bytes(max_tokens);
  // A limit exists only if `max_tokens` holds a value, so the dereferences below are valid. The
  // original size must be estimated before the resize.
  if (!limit || text.size() <= *limit) return text;
  std::uint64_t whole = estimate_tokens(text.size());
  std::string detail = "Original output is ~";
  append_number(detail, whole);
  detail += " tokens; budget is ";
  append_number(detail, *max_tokens);
  detail += " tokens.";
  text.resize(line_boundary_cut_length(text, *limit));
  // The notice comes on top of the budget; only the kept text is measured against it.
  text += format_truncation_notice(*max_tokens, detail);
  return text;
}

std::string cap_to_answer_ceiling(std::string text) {
  if (text.size() <= kAnswerCeilingBytes) return text;
  const std::uint64_t budget = kAnswerCeilingBytes / 4;
  std::string detail = "Original output is ~";
  append_number(detail, estimate_tokens(text.size()));
  detail += " tokens; budget is ";
  append_number(detail, budget);
  detail += " tokens.";
  // Built before the cut because its length is subtracted from the ceiling, so text and notice
  // together stay within 2^20 bytes.
  const std::string notice = format_truncation_notice(budget, detail);
  text.resize(line_boundary_cut_length(text, kAnswerCeilingBytes - notice.size()));
  text += notice;
  return text;
}

void append_section_within_budget(std::string& buffer, std::string_view section, std::optional<std::uint64_t> max_tokens,
                                  std::string_view section_name, std::uint64_t omitted_count) {
  auto limit = budget_bytes(max_tokens);
  std::uint64_t total = buffer.size() + section.size();  // sizes of live strings cannot overflow 64 bits
  // All or nothing: the section goes in whole or is replaced by a notice. What the buffer already
  // holds is never shortened.
  if (!limit || total <= *limit) {
    buffer.append(section);
    return;
  }
  buffer += "\n\n[truncated] Truncated at ~";
  append_number(buffer, *max_tokens);
  buffer += " tokens. ";
  buffer += section_name;
  buffer += " section omitted ";
  append_number(buffer, omitted_count);
  buffer += " item(s).";
}

std::pair<std::string, std::uint64_t> join_within_budget(const std::vector<std::string>& lines,
                                                         std::uint64_t max_bytes) {
  std::size_t kept = lines.size();
  if (!lines.empty() && max_bytes != 0) {
    std::uint64_t running = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // Every line but the last is charged for its line feed. With lines of 4, 3 and 2 bytes and a
      // limit of 8, the running sum is 5, then 9, so only the first is kept and 2 are reported as
      // omitted.
      std::uint64_t add = lines[i].size() + (i + 1 < lines.size() ? 1 : 0);
      running = running > UINT64_MAX - add ? UINT64_MAX : running + add;
      // The first line stays even when it alone exceeds the limit, so a non-empty list never
      // yields just a notice. A limit of 0 skips the loop and keeps everything.
      if (running > max_bytes && i > 0) {
        kept = i;
        break;
      }
    }
  }
  std::string out;
  for (std::size_t i = 0; i < kept; ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  std::uint64_t omitted = lines.size() - kept;
  if (omitted > 0) {
    out += "\n[truncated] Truncated at ~";
    append_number(out, estimate_tokens(max_bytes));
    out += " tokens. ";
    append_number(out, omitted);
    out += " additional output line(s) not shown.";
  }
  return {std::move(out), omitted};
}

}  // namespace tessarin::tools::render
