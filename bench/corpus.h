// The generated per-language corpus shared by the parse and reference
// benchmarks: each template repeated with a running number.
#pragma once

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "parsing/model.h"

namespace tessarin::bench {

using tessarin::parsing::LanguageId;

// Builds a repeatable source text for each language and registers one benchmark per language over
// it. Registration first fills every corpus by appending numbered copies of that language's unit
// until a byte floor is reached. The texts then stay in a function-level static, because the
// registered callbacks keep pointers into it and run only later, when the library starts them. So
// registration has to come before that start, and nothing may change the static vector afterwards.
struct Template {
  LanguageId language;
  const char* unit;  // "~" is replaced by a running number
};

// Numbering gives the copies their own names, so declarations do not simply repeat: copy 7 of the
// Rust unit has Item7, LIMIT_7 and m7. In the C++ unit the class stays Item, but its namespace is
// numbered. No unit may use a tilde for anything else, such as a destructor or a CSS sibling
// selector, since each one is replaced. The PHP unit closes its tag so that the next copy can open
// it again.
inline const Template kTemplates[] = {
    {LanguageId::Rust,
     "/// Docs for item ~.\n#[derive(Debug, Clone)]\npub struct Item~ { id: u64, name: String }\n\n"
     "impl Item~ {\n    /// Makes one.\n    pub fn new(id: u64) -> Self { Self { id, name: format!(\"i{}\", id) } }\n"
     "    fn score(&self) -> u64 { let mut s = 0; for i in 0..self.id { s += i * 2; } s }\n}\n\n"
     "impl std::fmt::Display for Item~ {\n    fn fmt(&self, f: &mut std::fmt::Formatter) -> std::fmt::Result { write!(f, \"{}\", self.name) }\n}\n"
     "const LIMIT_~: usize = 16;\nmod m~ { pub fn helper(x: i32) -> i32 { x + 1 } }\n\n"},
    {LanguageId::Python,
     "class Item~(Base):\n    \"\"\"Docs.\"\"\"\n    def __init__(self, x):\n        self.x = x\n\n"
     "    @property\n    def score(self):\n        return sum(i * 2 for i in range(self.x))\n\n"
     "def helper_~(a, b=2, *args, **kw):\n    if a > b:\n        return [a, b]\n    return {'a': a, 'b': b}\n\n"},
    {LanguageId::JavaScript,
     "/** Docs. */\nexport class Item~ extends Base {\n  constructor(x) { super(); this.x = x; }\n"
     "  score() { let s = 0; for (let i = 0; i < this.x; i++) { s += i * 2; } return s; }\n}\n"
     "const helper~ = (a, b) => a + b;\nfunction make~(x) { return new Item~(x); }\nlet counter~ = 0;\n\n"},
    {LanguageId::TypeScript,
     "/** Docs. */\nexport interface Shape~ { area(): number; name?: string }\n"
     "export class Item~ implements Shape~ {\n  private x: number = 0;\n  area(): number { return this.x * 2; }\n}\n"
     "type Alias~ = Shape~ | null;\nenum Mode~ { A, B }\nconst helper~ = (a: number): number => a + 1;\n\n"},
    {LanguageId::Go,
     "// Item~ is an item.\ntype Item~ struct {\n\tID   int\n\tName string\n}\n\n"
     "// Score computes.\nfunc (it *Item~) Score() int {\n\ts := 0\n\tfor i := 0; i < it.ID; i++ {\n\t\ts += i * 2\n\t}\n\treturn s\n}\n\n"
     "func helper~(a, b int) (int, error) { return a + b, nil }\n\nconst (\n\tLimit~ = 16\n)\n\n"},
    {LanguageId::Java,
     "/** Docs. */\nclass Item~ extends Base implements Shape {\n  private int x;\n"
     "  public Item~(int x) { this.x = x; }\n  @Override\n  public int score() { int s = 0; for (int i = 0; i < x; i++) { s += i * 2; } return s; }\n"
     "  enum Mode { A, B }\n}\n\n"},
    {LanguageId::C,
     "/* Docs. */\nstruct item~ { int id; char *name; };\ntypedef struct item~ item~_t;\n"
     "static int score~(const item~_t *it) { int s = 0; for (int i = 0; i < it->id; i++) { s += i * 2; } return s; }\n"
     "#define LIMIT_~ 16\nenum mode~ { MODE~_A, MODE~_B };\n\n"},
    {LanguageId::Cpp,
     "namespace ns~ {\n/// Docs.\nclass Item : public Base {\n public:\n  explicit Item(int x) : x_(x) {}\n"
     "  int score() const { int s = 0; for (int i = 0; i < x_; ++i) { s += i * 2; } return s; }\n private:\n  int x_;\n};\n"
     "template <typename T> T helper(T a, T b) { return a + b; }\n}  // namespace ns~\n\n"},
    {LanguageId::CSharp,
     "namespace N~ {\n  /// <summary>Docs.</summary>\n  public class Item : Base, IShape {\n    private int x;\n"
     "    public int Score() { var s = 0; for (var i = 0; i < x; i++) { s += i * 2; } return s; }\n"
     "    public string Name { get; set; }\n  }\n  public enum Mode { A, B }\n}\n\n"},
    {LanguageId::Ruby,
     "# Docs.\nclass Item~ < Base\n  attr_reader :x\n  def initialize(x)\n    @x = x\n  end\n\n"
     "  def score\n    (0...@x).sum { |i| i * 2 }\n  end\nend\n\nmodule Helper~\n  def self.add(a, b) = a + b\nend\n\n"},
    {LanguageId::Php,
     "<?php\n/** Docs. */\nclass Item~ extends Base implements Shape {\n  private int $x;\n"
     "  public function score(): int { $s = 0; for ($i = 0; $i < $this->x; $i++) { $s += $i * 2; } return $s; }\n}\n"
     "function helper~($a, $b) { return $a + $b; }\n?>\n<p>text ~</p>\n"},
    {LanguageId::Swift,
     "/// Docs.\nstruct Item~: Shape {\n  var x: Int\n  func score() -> Int { var s = 0; for i in 0..<x { s += i * 2 }; return s }\n}\n"
     "extension Item~ { var name: String { \"i\\(x)\" } }\nprotocol P~ { func f() }\nfunc helper~(_ a: Int, _ b: Int) -> Int { a + b }\n\n"},
    {LanguageId::Kotlin,
     "/** Docs. */\ndata class Item~(val x: Int) : Base() {\n  fun score(): Int { var s = 0; for (i in 0 until x) { s += i * 2 }; return s }\n}\n"
     "object Registry~ { val items = mutableListOf<Item~>() }\nfun helper~(a: Int, b: Int) = a + b\n\n"},
    {LanguageId::Dart,
     "/// Docs.\nclass Item~ extends Base {\n  final int x;\n  Item~(this.x);\n"
     "  int score() { var s = 0; for (var i = 0; i < x; i++) { s += i * 2; } return s; }\n}\n"
     "mixin Mix~ {}\nenum Mode~ { a, b }\nint helper~(int a, int b) => a + b;\n\n"},
    {LanguageId::Perl,
     "package Item~;\nuse strict;\n# Docs.\nsub new { my ($class, %args) = @_; return bless {%args}, $class; }\n"
     "sub score { my $self = shift; my $s = 0; for my $i (0 .. $self->{x}) { $s += $i * 2; } return $s; }\n1;\n\n"},
    {LanguageId::Elixir,
     "defmodule Item~ do\n  @moduledoc \"Docs.\"\n  defstruct [:x]\n  @doc \"Score.\"\n"
     "  def score(%Item~{x: x}), do: Enum.sum(for i <- 0..x, do: i * 2)\n  defp helper(a, b), do: a + b\nend\n\n"},
    {LanguageId::Html,
     "<section id=\"s~\" class=\"card\">\n  <h2>Title ~</h2>\n  <my-widget #w~ [value]=\"v\"></my-widget>\n"
     "  @if (show~) {\n  <p>Shown <b>bold</b> text</p>\n  }\n  <ul><li>a</li><li>b</li></ul>\n</section>\n"},
    {LanguageId::Css,
     ".card-~ > .title, .card-~ .sub {\n  color: #333;\n  --accent-~: rgb(1, 2, 3);\n  margin: 0 auto;\n}\n"
     "@media (max-width: 600px) { .card-~ { padding: 4px; } }\n#id~:hover { background: url(x.png); }\n\n"},
    {LanguageId::Scss,
     "$accent-~: #333;\n@mixin center-~ { display: flex; align-items: center; }\n"
     ".card-~ {\n  color: $accent-~;\n  .title { font-weight: bold; &:hover { color: red; } }\n  @include center-~;\n}\n\n"},
};

// 196,608 bytes, a floor and not a cap. Sharing it keeps the languages' figures comparable.
constexpr std::size_t kBytesPerLanguage = 192 * 1024;

// One copy of a template's unit with its running number.
inline void append_unit(std::string& out, const std::string& unit, const std::string& num) {
  // One pass over the unit, so inserted digits are not scanned again: with num "12", score~(const
  // item~_t becomes score12(const item12_t. `out` is only appended to, which lets the caller build
  // the whole corpus in one string.
  for (char c : unit) {
    if (c == '~') {
      out += num;
    } else {
      out += c;
    }
  }
}

inline std::string corpus_for(const Template& t) {
  std::string out;
  std::string unit = t.unit;
  // Size is tested before each copy, so the text ends on a whole unit and no construct is cut in
  // half. If each copy came to 600 bytes, 328 of them, numbered 0 to 327, would give 196,800
  // bytes. A unit must not be empty: the size would stay at 0 and the loop would not end.
  for (int n = 0; out.size() < kBytesPerLanguage; ++n) append_unit(out, unit, std::to_string(n));
  return out;
}

// Registers "{prefix}/{language}" for every template, each over its corpus.
inline void register_per_language(const std::string& prefix,
                                  void (*run)(benchmark::State&, LanguageId, const std::string&)) {
  // Filled by the first call and reused by later ones, so a second prefix registers over the same
  // texts. Pointers are taken only once the vector is complete, when no growth can move the
  // strings.
  static std::vector<std::string> corpora = [] {
    std::vector<std::string> out;
    // Keeps the table's order, so one index finds both a language and its text.
    for (const auto& t : kTemplates) out.push_back(corpus_for(t));
    return out;
  }();
  for (std::size_t i = 0; i < std::size(kTemplates); ++i) {
    LanguageId lang = kTemplates[i].language;
    // Points into the static and is copied into the callback with `lang` and `run`. Capturing
    // these locals by reference would leave the callback with dead variables, since it runs after
    // this function has returned.
    const std::string* text = &corpora[i];
    benchmark::RegisterBenchmark((prefix + "/" + std::string(tessarin::parsing::language_name(lang))).c_str(),
                                 [run, lang, text](benchmark::State& s) { run(s, lang, *text); })
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace tessarin::bench
