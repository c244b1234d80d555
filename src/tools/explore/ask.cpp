/*
 * Turns a plain question into a call of one other tool and puts a header before its answer saying
 * which tool ran and why. The route comes from an ordered table of opening phrases, then from the
 * shape of the text, and a broad question may still be narrowed to a symbol. The tool runs before
 * the header is built, because an empty result lowers the stated confidence. A route carries one
 * value and an optional extra, which is a path scope for callers and a symbol kind for lookups.
 * The tool name, the printed invocation and the actual call are chosen by separate switches over
 * the route kind, which have to agree.
 */
#include "tools/explore/ask.h"

#include <array>

#include "common/text.h"
#include "tools/change/change_tools.h"
#include "tools/core/result_status.h"
#include "tools/core/tool_catalogue.h"
#include "tools/explore/ask_refine.h"
#include "tools/explore/classify.h"
#include "tools/explore/explore.h"
#include "tools/read/get_symbol_context.h"
#include "tools/render/budget.h"
#include "tools/search/frame.h"
#include "tools/search/search_files.h"
#include "tools/search/search_text.h"
#include "tools/search/search_tools.h"

namespace tessarin::tools {
namespace {

using Kind = SmartQueryRouteKind;
using smart_query::extract_query_target;

// How the text after an opening phrase becomes the route's arguments.
enum class Rest { Target, TargetOnly, Unchanged, Definition, Explanation, Literal, None };

// One row of the phrase table. The text must be lower case, since it is compared with the lowered
// question, and a longer phrase must stand before a shorter one that begins it: "where is file "
// comes before "where is ", or file questions would become symbol lookups. The array size must
// equal the number of rows; a size too large would leave rows with empty text, which every
// question starts with.
struct Phrase {
  std::string_view text;
  Kind kind;
  Rest rest;
};

// The opening phrases in the order they are tried. A phrase ending in a
// blank needs a non-empty rest; the change phrases are prefixes only.
constexpr std::array<Phrase, 65> kPhrases = {{
    {"who calls ", Kind::Callers, Rest::Target},
    {"what calls ", Kind::Callers, Rest::Target},
    {"callers of ", Kind::Callers, Rest::Target},
    {"callers for ", Kind::Callers, Rest::Target},
    {"references to ", Kind::Callers, Rest::Target},
    {"references for ", Kind::Callers, Rest::Target},
    {"find references ", Kind::Callers, Rest::Target},
    {"usages of ", Kind::Callers, Rest::Target},
    {"who uses ", Kind::Callers, Rest::Target},
    {"what depends on ", Kind::Dependents, Rest::TargetOnly},
    {"depends on ", Kind::Dependents, Rest::TargetOnly},
    {"dependents of ", Kind::Dependents, Rest::TargetOnly},
    {"dependents for ", Kind::Dependents, Rest::TargetOnly},
    {"who imports ", Kind::Dependents, Rest::TargetOnly},
    {"what imports ", Kind::Dependents, Rest::TargetOnly},
    {"implementations of ", Kind::Implementations, Rest::TargetOnly},
    {"implementors of ", Kind::Implementations, Rest::TargetOnly},
    {"who implements ", Kind::Implementations, Rest::TargetOnly},
    {"what implements ", Kind::Implementations, Rest::TargetOnly},
    {"implementations for ", Kind::Implementations, Rest::TargetOnly},
    {"where is file ", Kind::FileLookup, Rest::Unchanged},
    {"locate file ", Kind::FileLookup, Rest::Unchanged},
    {"where is ", Kind::SymbolLookup, Rest::Definition},
    {"find symbol ", Kind::SymbolLookup, Rest::Definition},
    {"definition of ", Kind::SymbolLookup, Rest::Definition},
    {"show me ", Kind::SymbolLookup, Rest::Definition},
    {"go to ", Kind::SymbolLookup, Rest::Definition},
    {"jump to ", Kind::SymbolLookup, Rest::Definition},
    {"locate ", Kind::SymbolLookup, Rest::Definition},
    {"find definition ", Kind::SymbolLookup, Rest::Definition},
    {"find function ", Kind::SymbolLookup, Rest::Definition},
    {"find struct ", Kind::SymbolLookup, Rest::Definition},
    {"find class ", Kind::SymbolLookup, Rest::Definition},
    {"find type ", Kind::SymbolLookup, Rest::Definition},
    {"find method ", Kind::SymbolLookup, Rest::Definition},
    {"find enum ", Kind::SymbolLookup, Rest::Definition},
    {"find trait ", Kind::SymbolLookup, Rest::Definition},
    {"find interface ", Kind::SymbolLookup, Rest::Definition},
    {"find file ", Kind::FileLookup, Rest::Unchanged},
    {"path to ", Kind::FileLookup, Rest::Unchanged},
    {"which file ", Kind::FileLookup, Rest::Unchanged},
    {"what changed", Kind::Changes, Rest::None},
    {"recent changes", Kind::Changes, Rest::None},
    {"uncommitted", Kind::Changes, Rest::None},
    {"what's changed", Kind::Changes, Rest::None},
    {"show changes", Kind::Changes, Rest::None},
    {"git status", Kind::Changes, Rest::None},
    {"what did i change", Kind::Changes, Rest::None},
    {"how does ", Kind::Explanation, Rest::Explanation},
    {"how do ", Kind::Explanation, Rest::Explanation},
    {"explain ", Kind::Explanation, Rest::Explanation},
    {"understand ", Kind::Explanation, Rest::Explanation},
    {"what is ", Kind::Explanation, Rest::Explanation},
    {"what are ", Kind::Explanation, Rest::Explanation},
    {"describe ", Kind::Explanation, Rest::Explanation},
    {"tell me about ", Kind::Explanation, Rest::Explanation},
    {"help me understand ", Kind::Explanation, Rest::Explanation},
    {"walk me through ", Kind::Explanation, Rest::Explanation},
    {"search for ", Kind::CodeSearch, Rest::Literal},
    {"search ", Kind::CodeSearch, Rest::Literal},
    {"grep ", Kind::CodeSearch, Rest::Literal},
    {"find in code ", Kind::CodeSearch, Rest::Literal},
    {"look for ", Kind::CodeSearch, Rest::Literal},
    {"find text ", Kind::CodeSearch, Rest::Literal},
    {"find string ", Kind::CodeSearch, Rest::Literal},
}};

// Maps a word in the question to the kind filter of the symbol search, with synonyms sharing one
// kind. The closing blank keeps "const " from matching "constant x" and "type " from matching
// "typename"; the check for a trailing word cuts that blank off again.
struct KindWord {
  std::string_view word;
  std::string_view kind;
};

constexpr std::array<KindWord, 13> kKindWords = {{
    {"function ", "fn"},
    {"fn ", "fn"},
    {"struct ", "struct"},
    {"class ", "class"},
    {"type ", "type"},
    {"method ", "method"},
    {"enum ", "enum"},
    {"trait ", "trait"},
    {"interface ", "interface"},
    {"constant ", "constant"},
    {"const ", "constant"},
    {"variable ", "variable"},
    {"var ", "variable"},
}};

// Removes the suffix as often as it occurs at the end. The suffix must not be empty: every text
// ends with an empty one and removing it shortens nothing, so the loop would not stop.
std::string_view trim_suffixes(std::string_view s, std::string_view suffix) {
  while (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

// The ends are trimmed independently, so a single unpaired quote goes too, while the same
// character inside the text stays.
std::string_view trim_both_ends(std::string_view s, char c) {
  while (!s.empty() && s.front() == c) s.remove_prefix(1);
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

// Builds the route once a phrase has matched. `rest` is the trimmed text behind the phrase, cut
// from the lowered question; `question` still has its original letters and is handed to
// extract_query_target beside it. The result holds its own strings, so neither view has to outlive
// the call.
SmartQueryRoute route_from_rest(const Phrase& p, std::string_view rest, std::string_view question) {
  switch (p.rest) {
    case Rest::Target: {
      auto t = extract_query_target(rest, question);
      std::optional<std::string> scope;
      // The scope travels in the route's extra field and ends up as the path argument of
      // find_references.
      if (t.scope) scope = smart_query::clean_query_scope(*t.scope);
      return {p.kind, smart_query::clean_query_term(t.target), std::move(scope)};
    }
    case Rest::TargetOnly:
      // A scope found here is dropped, because the dependents and implementations calls take only
      // the one value from the route.
      return {p.kind, smart_query::clean_query_term(extract_query_target(rest, question).target), std::nullopt};
    case Rest::Unchanged:
      return {p.kind, std::string(rest), std::nullopt};
    case Rest::Definition: {
      // The inner call runs first, so " declaration" goes before " defined": "router defined" is
      // left as "router".
      std::string_view part = trim_suffixes(trim_suffixes(rest, " defined"), " declaration");
      std::optional<std::string> kind;
      // Only the first matching kind word is taken off: "struct router" gives kind "struct" and
      // leaves "router" for the name.
      for (const auto& k : kKindWords) {
        if (part.starts_with(k.word)) {
          kind = std::string(k.kind);
          part.remove_prefix(k.word.size());
          break;
        }
      }
      std::string name = smart_query::clean_query_term(extract_query_target(part, question).target);
      // "the Router struct": the kind word may also follow the name.
      if (!kind) {
        // Lowering ASCII letters keeps the byte length, so a length measured on the lowered copy
        // can be cut from the name itself, whose letters stay as they are.
        const std::string lowered = text::ascii_lower(name);
        for (const auto& k : kKindWords) {
          const std::string trailing = " " + std::string(k.word.substr(0, k.word.size() - 1));
          // The strict comparison makes sure some name is left. For "Router struct" the trailing
          // text " struct" has 7 of the 13 bytes, so the name is cut to the 6 bytes of "Router".
          if (lowered.size() > trailing.size() && lowered.ends_with(trailing)) {
            kind = std::string(k.kind);
            name.resize(name.size() - trailing.size());
            break;
          }
        }
      }
      return {p.kind, std::move(name), std::move(kind)};
    }
    case Rest::Explanation:
      return {p.kind, std::string(trim_suffixes(trim_suffixes(trim_suffixes(rest, " work"), " works"), "?")),
              std::nullopt};
    case Rest::Literal:
      // Double quotes are trimmed first and single quotes after them. So "'a'" in double quotes
      // loses both pairs, while a double-quoted text inside single quotes keeps its double quotes.
      return {p.kind, std::string(trim_both_ends(trim_both_ends(rest, '"'), '\'')), std::nullopt};
    case Rest::None:
      break;
  }
  return {p.kind, {}, std::nullopt};
}

// The header prints this name as the tool that ran, so each case must name the tool
// run_routed_body calls for the same kind.
std::string_view tool_of(Kind k) {
  switch (k) {
    case Kind::Callers:
    case Kind::TraitImplementations:
    case Kind::Implementations:
      return "find_references";
    case Kind::SymbolLookup:
      return "search_symbols";
    case Kind::FileLookup:
      return "search_files";
    case Kind::Changes:
      return "what_changed";
    case Kind::Explanation:
    case Kind::Fallback:
      return "explore";
    case Kind::ExactSymbol:
      return "get_symbol_context";
    case Kind::CodeSearch:
      return "search_text";
    case Kind::Dependents:
      return "find_dependents";
  }
  return "explore";
}

// The text a header gives for a route. The views point at string literals, so copies can be passed
// around freely. The confidence is more than display text: format_route_header compares it with
// "exact" to decide whether an empty answer lowers it.
struct Explanation {
  std::string_view confidence;
  std::string_view rationale;
  std::string_view next_step;  // empty: none
};

constexpr std::string_view kNarrowedNextStep =
    "If this route is too narrow, ask about the wider concept explicitly or call `explore` directly.";

// Symbol, file and code-search routes can come from a phrase or from the shape of the text, so
// only these look at explicit_phrase. Each other kind arises in one way and has a fixed text; the
// exact-symbol and trait routes come from the narrowing step in ask.
Explanation explain(const RouteChoice& c) {
  const bool ex = c.explicit_phrase;
  switch (c.route.kind) {
    case Kind::Callers:
      return {"exact", "matched explicit caller/reference phrasing", {}};
    case Kind::SymbolLookup:
      if (ex) return {"exact", "matched explicit definition/lookup phrasing", {}};
      return {"inferred", "inferred a symbol lookup from a symbol-like query",
              "If this route looks wrong, call `search_files` for paths or `search_text` for literal text instead."};
    case Kind::FileLookup:
      if (ex) return {"exact", "matched explicit file/path phrasing", {}};
      return {"inferred", "inferred a file lookup from path-like input",
              "If this route looks wrong, call `search_text` for literal content or `search_symbols` for code names."};
    case Kind::Changes:
      return {"exact", "matched explicit change/status phrasing", {}};
    case Kind::Explanation:
      return {"exact", "matched explicit explanation/understanding phrasing", {}};
    case Kind::ExactSymbol:
      return {"inferred", "detected an exact indexed symbol inside a broad explanation query", kNarrowedNextStep};
    case Kind::TraitImplementations:
      return {"inferred",
              "detected a distinctive trait-like symbol inside a broad explanation query about implementations or "
              "types",
              kNarrowedNextStep};
    case Kind::CodeSearch:
      if (ex) return {"exact", "matched explicit code-search phrasing", {}};
      return {"inferred", "inferred literal or pattern search from code-like syntax",
              "If this route looks wrong, call `search_symbols` for names or rephrase with `search for ...`."};
    case Kind::Dependents:
      return {"exact", "matched explicit dependent/import phrasing", {}};
    case Kind::Implementations:
      return {"exact", "matched explicit implementation phrasing", {}};
    case Kind::Fallback:
      break;
  }
  return {"fallback", "no stronger route matched, so Tessarin fell back to conceptual exploration",
          "If this is too broad, rephrase with a direct intent like `who calls`, `find symbol`, `find file`, or "
          "`search for`."};
}

constexpr std::string_view kEmptyRouteNextStep =
    "The routed call found nothing; check the name's spelling, or call `search_text` or `explore` directly.";

// The lookup routes answer a miss with a text of their own, all opening so.
bool found_nothing(Kind kind, std::string_view body) {
  // Only the opening of the body is compared, and case matters, so a lookup tool that words its
  // miss differently would keep the "exact" label. The kinds left to the default are not treated
  // as misses, whatever their body says; for those of them already marked "inferred" or "fallback"
  // it would change nothing in the header.
  switch (kind) {
    case Kind::Callers:
    case Kind::SymbolLookup:
    case Kind::FileLookup:
    case Kind::CodeSearch:
    case Kind::Dependents:
    case Kind::Implementations:
      return body.empty() || body.starts_with("No ") || body.starts_with("File not found");
    default:
      return false;
  }
}

// Gives name="run" for the field name and the value run; the value is copied as it stands, with no
// escaping, since the text is meant for reading.
std::string quoted(std::string_view field, std::string_view value) {
  std::string out(field);
  out += "=\"";
  out += value;
  out += '"';
  return out;
}

// Fills the input of the chosen tool from the route and awaits it. The route and the server are
// held by reference across the suspension, so the caller must keep both alive until the answer
// arrives, as ask does by awaiting the call directly. Only explore receives the cancellation
// token.
asio::awaitable<std::string> run_routed_body(const ToolContext& server, const SmartQueryRoute& r,
                                             runtime::CancellationToken cancel) {
  switch (r.kind) {
    case Kind::Callers: {
      FindReferencesInput in;
      in.name = r.value;
      in.path = r.extra;
      in.compact = true;
      co_return co_await search_tools::find_references(server, std::move(in));
    }
    case Kind::TraitImplementations:
    case Kind::Implementations: {
      FindReferencesInput in;
      in.name = r.value;
      in.mode = "implementations";
      co_return co_await search_tools::find_references(server, std::move(in));
    }
    case Kind::SymbolLookup: {
      SearchSymbolsInput in;
      in.query = r.value;
      in.kind = r.extra;
      co_return co_await search_tools::search_symbols(server, std::move(in));
    }
    case Kind::FileLookup: {
      SearchFilesInput in;
      in.query = r.value;
      co_return co_await search_tools::search_files(server, std::move(in));
    }
    // The route's value is empty for this kind and is not read; all arguments are fixed here.
    case Kind::Changes: {
      WhatChangedInput in;
      in.uncommitted = true;
      in.code_only = true;
      in.include_symbol_diff = true;
      co_return co_await what_changed(server, std::move(in));
    }
    case Kind::ExactSymbol: {
      GetSymbolContextInput in;
      in.name = r.value;
      in.verbosity = "compact";
      co_return co_await read_tools::get_symbol_context(server, std::move(in));
    }
    case Kind::CodeSearch: {
      SearchTextInput in;
      in.query = r.value;
      co_return co_await search_tools::search_text(server, std::move(in));
    }
    case Kind::Dependents: {
      FindDependentsInput in;
      in.path = r.value;
      in.compact = true;
      co_return co_await search_tools::find_dependents(server, std::move(in));
    }
    case Kind::Explanation:
    case Kind::Fallback:
      break;
  }
  // Explanation and fallback routes both end here. The depth is written out again as "depth=2" in
  // format_route_invocation for explanations, so the two must be changed together.
  ExploreInput in;
  in.query = r.value;
  in.depth = 2;
  co_return co_await explore(server, std::move(in), std::move(cancel));
}

}  // namespace

// Tries the phrases in table order and takes the first that matches with a usable rest; only such
// a match sets explicit_phrase. "Where is file main.rs" is lowered, matches "where is file " and
// becomes a file lookup for "main.rs". Without a phrase the shape of the text decides, and the
// fallback takes whatever is left.
RouteChoice choose_smart_query_route(std::string_view question) {
  const std::string lowered = text::ascii_lower(question);
  for (const Phrase& p : kPhrases) {
    if (p.rest == Rest::None) {
      // These phrases need nothing behind them, and any text that follows is ignored: "git status
      // please" is still a changes route. The bare word "changes" is no row of the table; it is
      // accepted here by whole-text equality, so that longer questions opening with it are not
      // caught.
      if (lowered.starts_with(p.text) || lowered == "changes") return {{Kind::Changes, {}, std::nullopt}, true};
      continue;
    }
    if (!lowered.starts_with(p.text)) continue;
    std::string_view rest = text::trim(std::string_view(lowered).substr(p.text.size()));
    // An untrimmed question such as "explain" followed by two blanks matches its phrase but leaves
    // nothing to ask about, so the later rows and then the shape tests get their turn.
    if (rest.empty()) continue;
    return {route_from_rest(p, rest, question), true};
  }
  std::string q(question);
  // The order decides for text that passes more than one test: path before symbol, symbol before
  // code. These routes keep the question's own letter case, since they copy the question and not
  // the lowered text.
  if (smart_query::looks_like_path(question)) return {{Kind::FileLookup, std::move(q), std::nullopt}, false};
  if (smart_query::looks_like_symbol(question)) return {{Kind::SymbolLookup, std::move(q), std::nullopt}, false};
  if (smart_query::looks_like_code(question)) return {{Kind::CodeSearch, std::move(q), std::nullopt}, false};
  return {{Kind::Fallback, std::move(q), std::nullopt}, false};
}

// Renders the call for the header in a shortened form. Some arguments that run_routed_body sets
// are not shown, such as the compact flag of the callers route or code_only for changes, so a
// reader repeating the printed call may get a differently shaped answer.
std::string format_route_invocation(const SmartQueryRoute& r) {
  std::string args;
  switch (r.kind) {
    case Kind::Callers:
      args = quoted("name", r.value);
      if (r.extra) args += ", " + quoted("path", *r.extra);
      break;
    case Kind::SymbolLookup:
      args = quoted("query", r.value);
      if (r.extra) args += ", " + quoted("kind", *r.extra);
      break;
    case Kind::FileLookup:
    case Kind::CodeSearch:
    case Kind::Fallback:
      args = quoted("query", r.value);
      break;
    case Kind::Changes:
      args = "uncommitted=true";
      break;
    case Kind::Explanation:
      args = quoted("query", r.value) + ", depth=2";
      break;
    case Kind::ExactSymbol:
      args = quoted("name", r.value);
      break;
    case Kind::TraitImplementations:
    case Kind::Implementations:
      args = quoted("name", r.value) + ", " + quoted("mode", "implementations");
      break;
    case Kind::Dependents:
      args = quoted("path", r.value);
      break;
  }
  return std::string(tool_of(r.kind)) + "(" + args + ")";
}

// `original` is given only when it differs from the text that was routed, and adds a line of its
// own. `found_nothing` is the verdict on the body, so this has to be called after the tool has
// answered.
std::string format_route_header(const RouteChoice& choice, std::optional<std::string_view> original,
                                bool found_nothing) {
  const std::string invocation = format_route_invocation(choice.route);
  Explanation e = explain(choice);
  // A phrase that matched but led to an empty answer is no sure route.
  if (found_nothing && e.confidence == "exact") {
    // The rationale still names the phrase that matched; only the confidence drops. A route with
    // advice of its own would keep it, and the general hint fills the gap for the others.
    e.confidence = "inferred";
    if (e.next_step.empty()) e.next_step = kEmptyRouteNextStep;
  }
  std::string out = "[Routed to: " + invocation + "]";
  out += "\nRoute confidence: ";
  out += e.confidence;
  out += "\nChosen tool: ";
  out += tool_of(choice.route.kind);
  out += "\nInvocation: " + invocation;
  out += "\nRationale: ";
  out += e.rationale;
  if (original) {
    out += "\nOriginal query: ";
    out += *original;
  }
  if (!e.next_step.empty()) {
    out += "\nSuggested next step: ";
    out += e.next_step;
  }
  return out;
}

// Answers one question from start to end. The input is taken by value, so the views of its query
// made below stay valid while the coroutine is suspended; the server is only referenced and must
// outlive the call.
asio::awaitable<std::string> ask(const ToolContext& server, SmartQueryInput input, runtime::CancellationToken cancel) {
  const std::string_view trimmed = text::trim(input.query);
  const std::string_view stripped = smart_query::strip_leading_article(trimmed);
  if (stripped.empty()) co_return "query requires a non-empty question.";
  // Two forms are kept from here on: `question`, trimmed and stripped once more, picks the route,
  // while `stripped` goes to the narrowing step and decides whether the header repeats the query.
  const std::string_view question = smart_query::strip_leading_article(text::trim(stripped));

  RouteChoice choice = choose_smart_query_route(question);
  // Only the two routes that would end in explore are narrowed; the others already carry a
  // specific target. The whole route is replaced, so no old extra is left behind, and the choice
  // no longer counts as an explicit phrase.
  if (choice.route.kind == Kind::Explanation || choice.route.kind == Kind::Fallback) {
    if (auto narrowed = refine_explanation_route(server, stripped)) {
      choice.route = {narrowed->kind == RouteNarrowing::Kind::Implementations ? Kind::TraitImplementations
                                                                               : Kind::ExactSymbol,
                      std::move(narrowed->name), std::nullopt};
      choice.explicit_phrase = false;
    }
  }
  // The last point at which a cancelled call can stop before a tool starts; it gives an empty
  // answer with no header and no token record.
  if (cancel.is_cancelled()) co_return std::string();

  std::optional<std::string_view> original;
  // The stripped text is what remains of the trimmed one, so equal sizes mean nothing was taken
  // off and the header need not repeat the query.
  if (stripped.size() != trimmed.size()) original = trimmed;
  const std::string body = co_await run_routed_body(server, choice.route, cancel);
  std::string text = format_route_header(choice, original, found_nothing(choice.route.kind, body));
  text += "\n\n";
  text += body;
  // Must come before the next statement, which moves the text away. The size recorded is that of
  // the full answer in bytes, header included, before the token budget is applied.
  search_tools::record_answer_tokens(server, "ask", text.size(), std::nullopt);
  co_return render::truncate_to_token_budget(std::move(text), input.max_tokens);
}

// Registers the handler under "ask". The lambda captures nothing and takes input and call by
// value, so its coroutine owns both across suspensions. The request's cancel token is passed on,
// which lets the check in ask see a cancelled call and hands the token to explore.
void install_ask(ToolCatalogue& catalogue) {
  // Plain text answers: no outcome class, status or analytics record.
  std::function<asio::awaitable<RpcOutcome>(const ToolContext&, SmartQueryInput, ToolCall)> run =
      [](const ToolContext& server, SmartQueryInput input, ToolCall call) -> asio::awaitable<RpcOutcome> {
    co_return result_status::plain_text_result(co_await ask(server, std::move(input), call.request.cancel));
  };
  catalogue.set_handler("ask", record_handler<SmartQueryInput>(std::move(run)));
}

}  // namespace tessarin::tools
