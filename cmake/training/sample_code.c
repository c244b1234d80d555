// Source files written from rule tables (see sample_code.h). A rule is a
// list of alternatives; an alternative is text where `$name` or `${name}`
// expands another rule, `$name*` repeats it 1 to 4 times, `$name+` 2 to 7
// times and `$name?` 0 or 1 time, and `$$` writes a dollar sign. A newline
// starts a line at the current indent, IN and OUT move the indent. Past a
// depth the first alternative is taken, so every rule's first alternative
// must end the recursion. The generator is a fixed-seed xorshift: a
// language's file `index` is always the same text.
#include "sample_code.h"

#include <ctype.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Each marker is a one-byte string so it can be glued between literals in the rule tables and also
// compared as IN[0] in write_text. Keep them as separate literals: a hex escape swallows the hex
// digits after it, so OR "byte[]" is byte 3 followed by byte[], while a single literal
// "\x03byte[]" would read the b as part of the escape.
#define IN "\x01"
// Indentation changes only show at the next newline, so OUT has to stand before the newline of the
// line it should affect. In IN "$stmt+" OUT "\n}" the closing brace is back at the level of the
// line that opened the block.
#define OUT "\x02"
// There is no escape for this byte, so rule text cannot contain it as output. An empty alternative
// is valid: "" OR "$expr" starts with the separator, and its first choice writes nothing.
#define OR "\x03"

// One named production. A table is an array of these ended by an entry whose name is NULL, which
// is what stops the search in expand. Each table needs a rule called head and one called decl,
// since sample_file starts from those two.
struct Rule {
  // Matched by exact, case-sensitive comparison, and the first match in the table wins. The names
  // builtin knows (id, sid, Id, ID, int, hex, float, letter, words, text) are handled before the
  // table is searched, so a rule with one of those names would never be used.
  const char* name;
  // Alternatives are chosen with equal chance, so writing one twice doubles its weight. Adding,
  // removing or reordering them changes what the following draws select and with that the text of
  // generated files.
  const char* alternatives;  // separated by OR
};

// Ties the public description of a language to its private rules and size range. Only the language
// part is handed out, by sample_languages.
struct Grammar {
  struct SampleLanguage language;
  const struct Rule* rules;
  // max_bytes must be greater than min_bytes, because their difference is the divisor in draw. The
  // drawn size is a target to reach and not a cap: the last declaration is finished even when it
  // runs past it.
  unsigned min_bytes, max_bytes;  // a file's size is drawn between these
};

// ---------------------------------------------------------------- Java
static const struct Rule kJava[] = {
    {"head", "package $pkg;\n$import+\n" OR "package $pkg;\n\n$import+\n$static_import?\n"},
    {"pkg", "org.$sid.$sid" OR "com.$sid.$sid.$sid" OR "org.$sid.$sid.$sid.support"},
    {"import", "\nimport $pkg.$Id;" OR "\nimport $pkg.*;" OR "\nimport java.util.$Id;"},
    {"static_import", "\nimport static $pkg.$Id.$id;"},
    {"decl", "\n$doc?$annotation?public class $Id$tparams? extends $Id implements $type {" IN "$member+" OUT "\n}\n" OR
                 "\n$doc?public interface $Id$tparams? {" IN "$imember+" OUT "\n}\n" OR
                 "\n$doc?public abstract class $Id implements $type, $Id {" IN "$member+" OUT "\n}\n" OR
                 "\n$doc?public enum $Id {" IN "\n$ID($str), $ID($str), $ID($str);\n$member*" OUT "\n}\n" OR
                 "\n$doc?final class $Id {" IN "$member+" OUT "\n}\n" OR
                 "\n@interface $Id {" IN "\n$type $id() default $expr;" OUT "\n}\n" OR
                 "\npublic record $Id($type $id, $type $id) {" IN "$member*" OUT "\n}\n"},
    {"doc", "/**\n * $text.\n * @param $id $text\n * @return $text\n */\n" OR
                "// $text\n" OR "/* $text */\n" OR
                "/**\n * $text\n * <p>$text {@link $Id#$id}.\n * @throws $Id if $text\n * @since 4.$int\n */\n"},
    {"annotation", "@$Id\n" OR "@$Id(\"$words\")\n" OR "@$Id($id = $expr)\n" OR "@SuppressWarnings(\"unchecked\")\n" OR
                       "@$Id({$str, $str})\n"},
    {"tparams", "<T>" OR "<K, V>" OR "<T extends $Id>" OR "<T extends Comparable<? super T>>"},
    {"type", "$Id" OR "int" OR "long" OR "boolean" OR "String" OR "List<$Id>" OR "Map<String, $type>" OR "$Id[]" OR
                 "byte[]" OR "Class<?>" OR "Optional<$Id>" OR "$Id.$Id" OR "Set<? extends $Id>"},
    {"member", "\n$doc?private $type $id;" OR "\n$doc?private final $type $id = $expr;" OR
                   "\n$doc?$annotation?public $type $id($params) {" IN "$stmt+" OUT "\n}" OR
                   "\n$doc?$annotation?public $type $id($params) throws $Id {" IN "$stmt+" OUT "\n}" OR
                   "\n$doc?protected static $type $id($params) {" IN "$stmt*" OUT "\n}" OR
                   "\n$doc?public $Id($params) {" IN "\nsuper($args);$stmt*" OUT "\n}" OR
                   "\n$doc?@Override\npublic String toString() {" IN "\nreturn $str + this.$id;" OUT "\n}" OR
                   "\nprivate static final $type $ID = $expr;" OR
                   "\npublic static final String $ID = $str;" OR
                   "\n$doc?private static class $Id {" IN "$member*" OUT "\n}" OR
                   "\nstatic {" IN "$stmt*" OUT "\n}" OR
                   "\n$doc?public <T> T $id(Class<T> $id, $type $id) {" IN "$stmt+" OUT "\n}"},
    {"imember", "\n$doc?$type $id($params);" OR "\n$doc?default $type $id($params) {" IN "$stmt*" OUT "\n}" OR
                    "\n$type $ID = $expr;"},
    {"params", "" OR "$type $id" OR "$type $id, $type $id" OR "final $type $id, $type... $id" OR
                   "@Nullable $type $id"},
    {"args", "" OR "$expr" OR "$expr, $expr" OR "$expr, $expr, $expr"},
    {"stmt", "\n$type $id = $expr;" OR "\nreturn $expr;" OR "\n$expr;" OR "\nthis.$id = $id;" OR "\n$id($args);" OR
                 "\nif ($cond) {" IN "$stmt*" OUT "\n}" OR "\nif ($cond) {" IN "$stmt*" OUT "\n}\nelse {" IN "$stmt*" OUT "\n}" OR
                 "\nif ($cond) return $expr;" OR "\nfor (int $id = 0; $id < $expr; ${id}++) {" IN "$stmt*" OUT "\n}" OR
                 "\nfor ($type $id : $expr) {" IN "$stmt*" OUT "\n}" OR "\nwhile ($cond) {" IN "$stmt*" OUT "\n}" OR
                 "\ntry {" IN "$stmt*" OUT "\n}\ncatch ($Id $id) {" IN "\nthrow new $Id($str, $id);" OUT "\n}" OR
                 "\ntry {" IN "$stmt*" OUT "\n}\nfinally {" IN "$stmt" OUT "\n}" OR
                 "\nthrow new $Id($str);" OR "\n// $text" OR "\nsynchronized (this) {" IN "$stmt*" OUT "\n}" OR
                 "\nswitch ($id) {" IN "\ncase $int:" IN "$stmt\nbreak;" OUT "\ndefault:" IN "$stmt" OUT OUT "\n}" OR
                 "\nAssert.notNull($id, $str);" OR "\nlogger.debug($str + $id);" OR "\n$id += $expr;" OR
                 "\nfinal $type $id = ($type) $expr;"},
    {"cond", "$id != null" OR "$id == null" OR "!$id.isEmpty()" OR "$id > $int" OR "$id instanceof $Id" OR
                 "$cond && $cond" OR "$cond || $cond" OR "!$id($args)" OR "$id.equals($expr)" OR "($cond)"},
    {"expr", "$id" OR "$int" OR "$str" OR "null" OR "true" OR "this.$id" OR "$id.$id($args)" OR "new $Id($args)" OR
                 "new $Id<>()" OR "$id.$id().$id($args)" OR "$expr + $expr" OR "$expr * $int" OR "$Id.$ID" OR
                 "$cond ? $expr : $expr" OR "($type) $id" OR "$id -> $expr" OR "($id, $id) -> {" IN "$stmt*" OUT "\n}" OR
                 "$Id::$id" OR "$id[$int]" OR "new $Id[$int]" OR "${int}L" OR "0x$hex" OR "$float" OR "'$letter'" OR
                 "$id.stream().map($Id::$id).collect(Collectors.toList())" OR "String.format($str, $id)" OR
                 "new $Id() {" IN "\n@Override\npublic void $id() {" IN "$stmt*" OUT "\n}" OUT "\n}"},
    {"str", "\"$words\"" OR "\"$words\\n\"" OR "\"\"" OR "\"$id: \\\"$words\\\"\""},
    {NULL, NULL}};

// ---------------------------------------------------------------- C
static const struct Rule kC[] = {
    {"head", "/* $text\n * $text */\n\n$include+\n$define*\n" OR "$include+\n\n$define*\n"},
    {"include", "\n#include \"$sid.h\"" OR "\n#include <$sid.h>" OR "\n#include <sys/$sid.h>"},
    {"define", "\n#define $ID $int" OR "\n#define $ID($sid) (($sid) * $int)" OR "\n#define $ID \"$words\"" OR
                   "\n#ifndef $ID\n#define $ID $int\n#endif" OR "\n#define $ID(x, y) do { \\\n  $sid(x); \\\n  $sid(y); \\\n} while (0)"},
    {"decl", "\n$comment?static $type $sid($params) {" IN "$stmt+" OUT "\n}\n" OR
                 "\n$comment?$type $sid($params) {" IN "$stmt+" OUT "\n}\n" OR
                 "\n$comment?typedef struct $sid {" IN "$field+" OUT "\n} $sid;\n" OR
                 "\nstruct $sid {" IN "$field+" OUT "\n};\n" OR "\nstatic $type $sid$array = $init;\n" OR
                 "\n$type $sid($params);\n" OR "\ntypedef enum {" IN "\n$ID = $int,\n$ID,\n$ID" OUT "\n} $sid;\n" OR
                 "\n#ifdef $ID\n$type $sid($params) {" IN "$stmt*" OUT "\n}\n#else\n#define $sid(x) (x)\n#endif\n" OR
                 "\nstatic const char *$sid[] = {" IN "\n$str,\n$str,\nNULL" OUT "\n};\n"},
    {"comment", "/* $text */\n" OR "/* $text.\n * $text. */\n" OR "// $text\n"},
    {"type", "int " OR "void " OR "char *" OR "const char *" OR "size_t " OR "long long " OR "unsigned int " OR
                 "$sid *" OR "struct $sid *" OR "uint64_t " OR "robj *" OR "sds " OR "double "},
    {"field", "\n$type$sid;" OR "\nint $sid;" OR "\nunsigned int $sid : $int;" OR "\nchar $sid[$int];" OR
                  "\nstruct $sid *$sid;" OR "\nvoid (*$sid)($params);" OR "\n$type$sid; /* $text */"},
    {"array", "" OR "[]" OR "[$int]"},
    {"init", "$int" OR "{$int, $int, $int}" OR "$str" OR "NULL"},
    {"params", "void" OR "$type$sid" OR "$type$sid, $type$sid" OR "$type$sid, int $sid, size_t $sid" OR
                   "const char *fmt, ..."},
    {"args", "" OR "$expr" OR "$expr, $expr" OR "$expr, $expr, $expr"},
    {"stmt", "\n$type$sid = $expr;" OR "\nreturn $expr;" OR "\n$expr;" OR "\n$sid($args);" OR
                 "\nif ($cond) {" IN "$stmt*" OUT "\n}" OR "\nif ($cond) $sid($args);" OR
                 "\nif ($cond) {" IN "$stmt*" OUT "\n} else {" IN "$stmt*" OUT "\n}" OR
                 "\nfor ($sid = 0; $sid < $expr; ${sid}++) {" IN "$stmt*" OUT "\n}" OR
                 "\nwhile ($cond) {" IN "$stmt*" OUT "\n}" OR "\ndo {" IN "$stmt*" OUT "\n} while ($cond);" OR
                 "\nswitch ($sid) {" IN "\ncase $ID:" IN "$stmt\nbreak;" OUT "\ndefault:" IN "$stmt\nbreak;" OUT OUT "\n}" OR
                 "\ngoto $sid;" OR "\n$sid:" IN "\n$sid($args);" OUT OR "\n/* $text */" OR "\n$sid->$sid = $expr;" OR
                 "\n$sid[$expr] = $expr;" OR "\nserverLog(LL_WARNING, $str, $sid);" OR "\n$sid += $expr;" OR
                 "\n#if $ID$stmt\n#endif" OR "\nchar $sid[$int];"},
    {"cond", "$sid == NULL" OR "$sid != NULL" OR "!$sid" OR "$sid > $int" OR "$sid->$sid" OR "$cond && $cond" OR
                 "$cond || $cond" OR "($sid & $ID)" OR "$sid($args) == -1" OR "strcmp($sid, $str) == 0"},
    {"expr", "$sid" OR "$int" OR "$str" OR "NULL" OR "$sid($args)" OR "$sid->$sid" OR "$sid.$sid" OR "&$sid" OR
                 "*$sid" OR "$expr + $expr" OR "$expr * $expr" OR "$expr << $int" OR "$cond ? $expr : $expr" OR
                 "($type)$expr" OR "sizeof($type)" OR "$sid[$expr]" OR "0x$hex" OR "${int}ULL" OR "$float" OR "'$letter'" OR
                 "'\\n'" OR "zmalloc(sizeof(*$sid))" OR "$ID" OR "${sid}++" OR "-$sid"},
    {"str", "\"$words\"" OR "\"$words: %s\\n\"" OR "\"\"" OR "\"%d %lld\""},
    {NULL, NULL}};

// ---------------------------------------------------------------- Rust
static const struct Rule kRust[] = {
    {"head", "//! $text\n\n$use+\n" OR "$use+\n\n$attr?\n"},
    {"use", "\nuse crate::$sid::$Id;" OR "\nuse std::$sid::{$Id, $Id};" OR "\nuse super::*;" OR "\nuse $sid::$sid;" OR
                "\npub(crate) use self::$sid::$Id;" OR "\nmod $sid;"},
    {"attr", "#[derive(Debug, Clone)]\n" OR "#[inline]\n" OR "#[cfg(test)]\n" OR "#[cfg(feature = \"$sid\")]\n"},
    {"decl", "\n$doc?$attr?pub struct $Id$generics {" IN "$field+" OUT "\n}\n" OR
                 "\n$doc?impl$generics $Id {" IN "$method+" OUT "\n}\n" OR
                 "\n$doc?impl$generics $Id for $Id {" IN "$method+" OUT "\n}\n" OR
                 "\n$doc?pub enum $Id {" IN "\n$Id,\n$Id($type),\n$Id { $sid: $type }," OUT "\n}\n" OR
                 "\n$doc?pub trait $Id {" IN "\nfn $sid(&self) -> $type;$method*" OUT "\n}\n" OR
                 "\n$doc?$attr?pub fn $sid$generics($params) -> $type {" IN "$stmt+" OUT "\n}\n" OR
                 "\npub const $ID: $type = $expr;\n" OR "\npub type $Id = $type;\n" OR
                 "\nmacro_rules! $sid {" IN "\n($$x:expr) => {" IN "\n$sid($$x)" OUT "\n};" OUT "\n}\n" OR
                 "\n#[cfg(test)]\nmod tests {" IN "\nuse super::*;\n\n#[test]\nfn $sid() {" IN "$stmt+" OUT "\n}" OUT "\n}\n"},
    {"doc", "/// $text\n" OR "/// $text\n///\n/// # Examples\n///\n/// ```\n/// let $sid = $sid();\n/// ```\n" OR
                "// $text\n"},
    {"generics", "" OR "<T>" OR "<'a>" OR "<T: $Id>" OR "<T: $Id + Send + 'static>" OR "<'a, T>"},
    {"type", "$Id" OR "u32" OR "usize" OR "bool" OR "String" OR "&str" OR "&'a [u8]" OR "Vec<$type>" OR
                 "Option<$type>" OR "Result<$type, $Id>" OR "Box<dyn $Id>" OR "Arc<Mutex<$type>>" OR "&mut $Id" OR
                 "()" OR "io::Result<()>" OR "Pin<&mut Self>" OR "impl Future<Output = $type>"},
    {"field", "\n$sid: $type," OR "\npub $sid: $type," OR "\npub(crate) $sid: $type, // $text"},
    {"method", "\n$doc?pub fn $sid(&self$more) -> $type {" IN "$stmt+" OUT "\n}" OR
                   "\n$doc?fn $sid(&mut self$more) {" IN "$stmt*" OUT "\n}" OR
                   "\npub fn new($params) -> Self {" IN "\n$Id { $sid, $sid: $expr }" OUT "\n}" OR
                   "\n$attr?pub async fn $sid(&self$more) -> $type {" IN "$stmt+" OUT "\n}" OR
                   "\nunsafe fn $sid(&self) -> *const u8 {" IN "\nself.$sid.as_ptr()" OUT "\n}"},
    {"more", "" OR ", $sid: $type" OR ", $sid: $type, $sid: $type"},
    {"params", "" OR "$sid: $type" OR "$sid: $type, $sid: $type" OR "mut $sid: $type"},
    {"args", "" OR "$expr" OR "$expr, $expr" OR "&$sid, $expr"},
    {"stmt", "\nlet $sid = $expr;" OR "\nlet mut $sid: $type = $expr;" OR "\n$expr;" OR "\nreturn $expr;" OR
                 "\nif $cond {" IN "$stmt*" OUT "\n}" OR "\nif $cond {" IN "$stmt*" OUT "\n} else {" IN "$stmt*" OUT "\n}" OR
                 "\nfor $sid in $expr {" IN "$stmt*" OUT "\n}" OR "\nwhile $cond {" IN "$stmt*" OUT "\n}" OR
                 "\nmatch $expr {" IN "\n$Id::$Id => $expr,\n$Id::$Id($sid) => {" IN "$stmt*" OUT "\n}\n_ => {}" OUT "\n}" OR
                 "\nif let Some($sid) = $expr {" IN "$stmt*" OUT "\n}" OR "\nlet $sid = ${expr}?;" OR
                 "\nassert_eq!($expr, $expr);" OR "\n// $text" OR "\nself.$sid = $expr;" OR
                 "\nlet $sid = $sid.lock().unwrap();" OR "\nloop {" IN "$stmt*\nbreak;" OUT "\n}"},
    {"cond", "$sid.is_empty()" OR "!$sid" OR "$sid > $int" OR "$sid == $expr" OR "$cond && $cond" OR
                 "$sid.is_some()" OR "self.$sid"},
    {"expr", "$sid" OR "$int" OR "$str" OR "self.$sid" OR "$sid.$sid($args)" OR "$Id::new($args)" OR
                 "$Id::$sid($args)" OR "Some($expr)" OR "None" OR "Ok($expr)" OR "Err($Id::$Id)" OR "$expr + $expr" OR
                 "&$sid" OR "&mut $sid" OR "$sid.clone()" OR "vec![$expr, $expr]" OR "format!($str, $sid)" OR
                 "|$sid| $expr" OR "move || {" IN "$stmt*" OUT "\n}" OR "$sid.iter().map(|$sid| $expr).collect()" OR
                 "${int}u64" OR "0x$hex" OR "$float" OR "'$letter'" OR "b'$letter'" OR "${sid}.await" OR
                 "$sid as usize" OR "$sid[$expr]" OR "$sid::<$type>($args)" OR "r\"$words\""},
    {"str", "\"$words\"" OR "\"$words {}\\n\"" OR "\"\""},
    {NULL, NULL}};

// ---------------------------------------------------------------- Python
static const struct Rule kPython[] = {
    {"head", "# -*- coding: utf-8 -*-\n\"\"\"$text.\n\n$text.\n\"\"\"\n$import+\n" OR "$import+\n"},
    {"import", "\nimport $sid" OR "\nfrom $sid import $Id, $sid" OR "\nfrom .$sid import $sid" OR
                   "\nfrom $sid.$sid import (\n    $Id,\n    $sid,\n)" OR "\nimport $sid as $sid"},
    {"decl", "\n\n\n$deco?def $sid($params):" IN "$docstring?$stmt+" OUT "\n" OR
                 "\n\n\n$deco?class $Id($Id):" IN "$docstring?$member+" OUT "\n" OR
                 "\n\n\nclass $Id:" IN "$member+" OUT "\n" OR "\n\n$ID = $expr\n" OR
                 "\n\n\nasync def $sid($params):" IN "$stmt+" OUT "\n" OR
                 "\n\n\nif __name__ == \"__main__\":" IN "\n$sid()" OUT "\n"},
    {"deco", "@$sid\n" OR "@property\n" OR "@staticmethod\n" OR "@$sid.$sid($expr)\n"},
    {"docstring", "\n\"\"\"$text.\"\"\"" OR "\n\"\"\"$text.\n\n:param $sid: $text\n:rtype: $Id\n\"\"\""},
    {"member", "\n\n$deco?def $sid(self$more):" IN "$docstring?$stmt+" OUT OR
                   "\n\ndef __init__(self$more):" IN "\nself.$sid = $expr$stmt*" OUT OR "\n$sid = $expr" OR
                   "\n\n@classmethod\ndef $sid(cls$more):" IN "$stmt+" OUT},
    {"more", "" OR ", $sid" OR ", $sid, $sid=None" OR ", *args, **kwargs" OR ", $sid: $Id = $expr"},
    {"params", "" OR "$sid" OR "$sid, $sid" OR "$sid, $sid=$expr" OR "$sid: str, $sid: int = 0" OR "*args, **kwargs"},
    {"args", "" OR "$expr" OR "$expr, $expr" OR "$sid=$expr" OR "$expr, $sid=$expr"},
    {"stmt", "\n$sid = $expr" OR "\nreturn $expr" OR "\n$expr" OR "\nself.$sid = $expr" OR "\n$sid += $expr" OR
                 "\nif $cond:" IN "$stmt+" OUT OR "\nif $cond:" IN "$stmt+" OUT "\nelse:" IN "$stmt+" OUT OR
                 "\nif $cond:" IN "$stmt" OUT "\nelif $cond:" IN "$stmt" OUT OR "\nfor $sid in $expr:" IN "$stmt+" OUT OR
                 "\nwhile $cond:" IN "$stmt+" OUT OR
                 "\ntry:" IN "$stmt+" OUT "\nexcept $Id as $sid:" IN "\nraise $Id($str) from $sid" OUT OR
                 "\ntry:" IN "$stmt+" OUT "\nfinally:" IN "$stmt" OUT OR "\nwith $expr as $sid:" IN "$stmt+" OUT OR
                 "\n# $text" OR "\nraise $Id($str)" OR "\npass" OR "\nyield $expr" OR "\nassert $cond, $str" OR
                 "\n$sid, $sid = $expr, $expr" OR "\ndel $sid[$expr]" OR "\nglobal $sid"},
    {"cond", "$sid" OR "not $sid" OR "$sid is None" OR "$sid is not None" OR "$sid > $int" OR "$sid in $sid" OR
                 "$cond and $cond" OR "$cond or $cond" OR "isinstance($sid, $Id)" OR "$sid == $sid.$sid"},
    {"expr", "$sid" OR "$int" OR "$str" OR "None" OR "True" OR "self.$sid" OR "$sid.$sid($args)" OR "$Id($args)" OR
                 "$sid($args)" OR "$sid + $int" OR "$sid[$expr]" OR "$sid[$int:]" OR "[$expr, $expr]" OR
                 "{$str: $expr, $str: $expr}" OR "($expr, $expr)" OR "[$sid for $sid in $sid if $cond]" OR
                 "lambda $sid: $expr" OR "$sid if $cond else $sid" OR "f\"$words {$sid}\"" OR "$float" OR
                 "0x$hex" OR "b\"$words\"" OR "await $sid($args)" OR "len($sid)" OR "{$sid: $expr for $sid in $sid}"},
    {"str", "\"$words\"" OR "'$words'" OR "\"$words\\n\"" OR "r\"$words\"" OR "''"},
    {NULL, NULL}};

// ---------------------------------------------------------------- Go
static const struct Rule kGo[] = {
    {"head", "// Package $sid $text.\npackage $sid\n\nimport (" IN "$import+" OUT "\n)\n"},
    {"import", "\n\"$sid\"" OR "\n\"github.com/$sid/$sid\"" OR "\n$sid \"$sid/$sid\""},
    {"decl", "\n$comment?func $Id($params) $type {" IN "$stmt+" OUT "\n}\n" OR
                 "\n$comment?func ($rcv *$Id) $Id($params) ($type, error) {" IN "$stmt+\nreturn $expr, nil" OUT "\n}\n" OR
                 "\n$comment?type $Id struct {" IN "$field+" OUT "\n}\n" OR
                 "\ntype $Id interface {" IN "\n$Id($params) $type\n$Id() error" OUT "\n}\n" OR
                 "\nconst (" IN "\n$Id = iota\n$Id\n$Id" OUT "\n)\n" OR "\nvar $id = $expr\n"},
    {"comment", "// $Id $text.\n" OR "// $text\n// $text.\n"},
    {"rcv", "s" OR "c" OR "r"},
    {"type", "int" OR "string" OR "bool" OR "error" OR "*$Id" OR "[]$type" OR "map[string]$type" OR "[]byte" OR
                 "$id.$Id" OR "interface{}" OR "chan $type" OR "func($type) error"},
    {"field", "\n$Id $type" OR "\n$id $type" OR "\n$Id $type `json:\"$sid\"`" OR "\n$id $type // $text"},
    {"params", "" OR "$id $type" OR "$id, $id $type" OR "ctx context.Context, $id $type" OR "$id ...$type"},
    {"args", "" OR "$expr" OR "$expr, $expr"},
    {"stmt", "\n$id := $expr" OR "\nreturn $expr" OR "\n$expr" OR "\n$id = $expr" OR
                 "\nif $cond {" IN "$stmt*" OUT "\n}" OR "\nif err != nil {" IN "\nreturn nil, err" OUT "\n}" OR
                 "\nif $cond {" IN "$stmt*" OUT "\n} else {" IN "$stmt*" OUT "\n}" OR
                 "\nfor _, $id := range $id {" IN "$stmt*" OUT "\n}" OR "\nfor $id := 0; $id < $expr; ${id}++ {" IN "$stmt*" OUT "\n}" OR
                 "\nswitch $id {" IN "\ncase $expr:" IN "$stmt" OUT "\ndefault:" IN "$stmt" OUT OUT "\n}" OR
                 "\ndefer $id.Close()" OR "\ngo func() {" IN "$stmt*" OUT "\n}()" OR "\n// $text" OR
                 "\n$id, err := $id.$Id($args)" OR "\nvar $id $type"},
    {"cond", "$id == nil" OR "$id != nil" OR "!$id" OR "$id > $int" OR "len($id) == 0" OR "$cond && $cond" OR "$cond || $cond"},
    {"expr", "$id" OR "$int" OR "$str" OR "nil" OR "$id.$Id($args)" OR "$Id($args)" OR "&$Id{$Id: $expr}" OR
                 "$expr + $expr" OR "$id[$expr]" OR "$id.$Id" OR "[]$type{$expr, $expr}" OR "make($type, $int)" OR
                 "fmt.Errorf($str, $id)" OR "func($params) {" IN "$stmt*" OUT "\n}" OR "0x$hex" OR "$float" OR
                 "'$letter'" OR "`$words`" OR "<-$id" OR "$id.($type)"},
    {"str", "\"$words\"" OR "\"$words: %v\"" OR "\"\""},
    {NULL, NULL}};

// ---------------------------------------------------------------- C#
static const struct Rule kCSharp[] = {
    {"head", "$using+\n\nnamespace $Id.$Id\n{" IN "\n" OR "$using+\n\nnamespace $Id.$Id;\n"},
    {"using", "\nusing System;" OR "\nusing System.$Id;" OR "\nusing $Id.$Id;"},
    {"decl", "\n$doc?public class $Id : $Id\n{" IN "$member+" OUT "\n}\n" OR
                 "\npublic interface I$Id\n{" IN "\n$type $Id($params);" OUT "\n}\n" OR
                 "\npublic enum $Id { $Id, $Id = $int, $Id }\n"},
    {"doc", "/// <summary>$text.</summary>\n" OR "// $text\n"},
    {"type", "int" OR "string" OR "bool" OR "$Id" OR "List<$type>" OR "Task<$type>" OR "$Id[]" OR "${Id}?"},
    {"member", "\n$doc?private readonly $type _$id;" OR
                   "\n$doc?public $type $Id { get; set; }" OR
                   "\n$doc?public $type $Id($params)\n{" IN "$stmt+" OUT "\n}" OR
                   "\npublic async Task<$type> $Id($params)\n{" IN "$stmt+" OUT "\n}" OR
                   "\n[$Id]\npublic void $Id()\n{" IN "$stmt*" OUT "\n}"},
    {"params", "" OR "$type $id" OR "$type $id, $type $id" OR "this $type $id"},
    {"args", "" OR "$expr" OR "$expr, $expr"},
    {"stmt", "\nvar $id = $expr;" OR "\nreturn $expr;" OR "\n$id.$Id($args);" OR "\nif ($cond)\n{" IN "$stmt*" OUT "\n}" OR
                 "\nforeach (var $id in $expr)\n{" IN "$stmt*" OUT "\n}" OR "\nusing (var $id = $expr)\n{" IN "$stmt*" OUT "\n}" OR
                 "\ntry\n{" IN "$stmt*" OUT "\n}\ncatch ($Id $id)\n{" IN "\nthrow;" OUT "\n}" OR "\n// $text" OR
                 "\nthrow new $Id($str);"},
    {"cond", "$id == null" OR "$id != null" OR "!$id" OR "$id > $int" OR "$cond && $cond" OR "$id is $Id"},
    {"expr", "$id" OR "$int" OR "$str" OR "null" OR "$id.$Id($args)" OR "new $Id($args)" OR "$expr + $expr" OR
                 "await $id.$Id($args)" OR "$id => $expr" OR "${id}?.$Id" OR "$id ?? $expr" OR "$$@\"$words {$id}\"" OR
                 "$id.Where($id => $cond).ToList()" OR "typeof($Id)" OR "nameof($Id)"},
    {"str", "\"$words\"" OR "@\"$words\"" OR "\"\""},
    {NULL, NULL}};

// ---------------------------------------------------------------- Kotlin
static const struct Rule kKotlin[] = {
    {"head", "package $sid.$sid\n$import+\n"},
    {"import", "\nimport $sid.$sid.$Id" OR "\nimport $sid.$sid.*"},
    {"decl", "\n$doc?class $Id(private val $id: $type) : $Id() {" IN "$member+" OUT "\n}\n" OR
                 "\n$doc?data class $Id(val $id: $type, val $id: $type)\n" OR
                 "\ninterface $Id {" IN "\nfun $id($params): $type" OUT "\n}\n" OR
                 "\nobject $Id {" IN "$member+" OUT "\n}\n" OR "\n$doc?fun $id($params): $type {" IN "$stmt+" OUT "\n}\n" OR
                 "\nenum class $Id { $ID, $ID, $ID }\n"},
    {"doc", "/** $text. */\n" OR "// $text\n"},
    {"type", "Int" OR "String" OR "Boolean" OR "$Id" OR "List<$type>" OR "${Id}?" OR "Map<String, $type>" OR "Unit"},
    {"member", "\nprivate val $id: $type = $expr" OR "\nvar $id: ${type}? = null" OR
                   "\n$doc?fun $id($params): $type {" IN "$stmt+" OUT "\n}" OR "\noverride fun $id($params) = $expr" OR
                   "\nsuspend fun $id($params): $type {" IN "$stmt+" OUT "\n}" OR "\ncompanion object {" IN "\nconst val $ID = $int" OUT "\n}"},
    {"params", "" OR "$id: $type" OR "$id: $type, $id: $type = $expr"},
    {"args", "" OR "$expr" OR "$expr, $expr" OR "$id = $expr"},
    {"stmt", "\nval $id = $expr" OR "\nreturn $expr" OR "\n$expr" OR "\nif ($cond) {" IN "$stmt*" OUT "\n}" OR
                 "\nfor ($id in $expr) {" IN "$stmt*" OUT "\n}" OR
                 "\nwhen ($id) {" IN "\n$int -> $expr\nis $Id -> $expr\nelse -> $expr" OUT "\n}" OR "\n// $text" OR
                 "\nthrow $Id($str)" OR "\n${id}?.let { $expr }"},
    {"cond", "$id == null" OR "$id != null" OR "!$id" OR "$id > $int" OR "$cond && $cond" OR "$id is $Id"},
    {"expr", "$id" OR "$int" OR "$str" OR "null" OR "$id.$id($args)" OR "$Id($args)" OR "$expr + $expr" OR
                 "${id}?.$id" OR "$id ?: $expr" OR "\"$words $$$id $${$id.$id}\"" OR "listOf($expr, $expr)" OR
                 "$id.map { it.$id }" OR "{ $id -> $expr }" OR "$id!!"},
    {"str", "\"$words\"" OR "\"\""},
    {NULL, NULL}};

// ---------------------------------------------------------------- Ruby
static const struct Rule kRuby[] = {
    {"head", "# frozen_string_literal: true\n$require+\n"},
    {"require", "\nrequire \"$sid\"" OR "\nrequire_relative \"$sid/$sid\""},
    {"decl", "\n$comment?class $Id < $Id" IN "$member+" OUT "\nend\n" OR "\nmodule $Id" IN "$member+" OUT "\nend\n" OR
                 "\n$comment?def $sid($params)" IN "$stmt+" OUT "\nend\n"},
    {"comment", "# $text\n"},
    {"member", "\n$comment?def $sid($params)" IN "$stmt+" OUT "\nend" OR "\nattr_reader :$sid, :$sid" OR
                   "\n$ID = $expr" OR "\ndef self.$sid" IN "$stmt+" OUT "\nend" OR "\ninclude $Id" OR "\nprivate"},
    {"params", "" OR "$sid" OR "$sid, $sid = nil" OR "$sid:, $sid: $int" OR "*args, &block"},
    {"args", "" OR "$expr" OR "$expr, $expr" OR "$sid: $expr"},
    {"stmt", "\n$sid = $expr" OR "\nreturn $expr" OR "\n$expr" OR "\n@$sid = $expr" OR
                 "\nif $cond" IN "$stmt+" OUT "\nelse" IN "$stmt" OUT "\nend" OR "\n$sid.each do |$sid|" IN "$stmt+" OUT "\nend" OR
                 "\nraise $Id, $str unless $cond" OR "\nbegin" IN "$stmt+" OUT "\nrescue $Id => e" IN "\nputs e.message" OUT "\nend" OR
                 "\n# $text" OR "\ncase $sid" IN "\nwhen $expr then $expr\nelse $expr" OUT "\nend"},
    {"cond", "$sid" OR "$sid.nil?" OR "!$sid" OR "$sid > $int" OR "$cond && $cond" OR "$sid.empty?"},
    {"expr", "$sid" OR "$int" OR "$str" OR "nil" OR "@$sid" OR "$sid.$sid($args)" OR "$Id.new($args)" OR
                 "$expr + $expr" OR ":$sid" OR "[$expr, $expr]" OR "{ $sid: $expr }" OR "$sid.map { |x| x.$sid }" OR
                 "\"$words #{$sid}\"" OR "$sid[$expr]" OR "->($sid) { $expr }"},
    {"str", "\"$words\"" OR "'$words'" OR "\"\""},
    {NULL, NULL}};

// ---------------------------------------------------------------- PHP
static const struct Rule kPhp[] = {
    {"head", "<?php\n\nnamespace $Id\\$Id;\n$use+\n"},
    {"use", "\nuse $Id\\$Id;" OR "\nuse $Id\\$Id\\$Id;"},
    {"decl", "\n$doc?class $Id extends $Id\n{" IN "$member+" OUT "\n}\n" OR "\ninterface $Id\n{" IN "\npublic function $id($params);" OUT "\n}\n" OR
                 "\n$doc?function $id($params)\n{" IN "$stmt+" OUT "\n}\n"},
    {"doc", "/**\n * $text.\n * @param $Id $$$id\n */\n" OR "// $text\n"},
    {"member", "\nprivate $$$id;" OR "\nprotected $$$id = $expr;" OR "\nconst $ID = $expr;" OR
                   "\n$doc?public function $id($params)\n{" IN "$stmt+" OUT "\n}" OR
                   "\npublic static function $id($params): $Id\n{" IN "$stmt+" OUT "\n}"},
    {"params", "" OR "$$$id" OR "$Id $$$id, $$$id = null" OR "array $$$id"},
    {"args", "" OR "$expr" OR "$expr, $expr"},
    {"stmt", "\n$$$id = $expr;" OR "\nreturn $expr;" OR "\n$expr;" OR "\n$$this->$id = $expr;" OR
                 "\nif ($cond) {" IN "$stmt*" OUT "\n}" OR "\nforeach ($$$id as $$$id => $$$id) {" IN "$stmt*" OUT "\n}" OR
                 "\ntry {" IN "$stmt*" OUT "\n} catch ($Id $$e) {" IN "\nthrow new $Id($str);" OUT "\n}" OR "\n// $text" OR
                 "\necho $str;"},
    {"cond", "$$$id === null" OR "!$$$id" OR "isset($$$id)" OR "$$$id > $int" OR "$cond && $cond"},
    {"expr", "$$$id" OR "$int" OR "$str" OR "null" OR "$$this->$id" OR "$$this->$id($args)" OR "new $Id($args)" OR
                 "$Id::$id($args)" OR "$expr . $expr" OR "[$expr, $expr]" OR "[$str => $expr]" OR "$$$id[$expr]" OR
                 "fn($$$id) => $expr" OR "\"$words {$$$id}\""},
    {"str", "'$words'" OR "\"$words\"" OR "''"},
    {NULL, NULL}};

// The position in this array is the language number that sample_file takes and the index into the
// result of sample_languages. It also goes into the seed, so moving an entry changes the text of
// that language's files. New languages go at the end if the existing output has to stay the same.
static const struct Grammar kGrammars[] = {
    {{"java", ".java", 700}, kJava, 1500, 24000},
    {{"c", ".c", 500}, kC, 2000, 30000},
    {{"rust", ".rs", 300}, kRust, 1500, 20000},
    {{"python", ".py", 300}, kPython, 1500, 16000},
    {{"go", ".go", 150}, kGo, 1500, 16000},
    {{"c_sharp", ".cs", 120}, kCSharp, 1500, 12000},
    {{"kotlin", ".kt", 120}, kKotlin, 1500, 12000},
    {{"ruby", ".rb", 120}, kRuby, 1500, 12000},
    {{"php", ".php", 120}, kPhp, 1500, 12000},
};
// A constant expression, so it can also give the size of the static array in sample_languages,
// which grows along with the table.
#define GRAMMAR_COUNT (sizeof kGrammars / sizeof kGrammars[0])

// Words names and prose are made of.
static const char* const kWords[] = {
    "user", "order", "item", "count", "value", "name", "index", "buffer", "request", "response", "config",
    "cache", "node", "items", "table", "key", "result", "error", "state", "handler", "context", "service", "factory",
    "bean", "signal", "message", "stream", "path", "file", "size", "offset", "length", "token", "session", "query",
    "entry", "source", "target", "field", "kind", "client", "server", "reader", "writer", "parser", "scope",
    "table", "row", "column", "view", "model", "method", "unit", "channel", "task", "worker", "queue", "guard",
    "timer", "limit", "fallback", "local", "remote", "header", "body", "child", "parent", "root", "tree", "block"};
// Follows the list by itself, but it is the divisor in each word draw, so adding or removing a
// word changes the generated files. A word listed twice, as table is, comes up twice as often as
// the others.
#define WORD_COUNT (sizeof kWords / sizeof kWords[0])

// State of one file being written: the random sequence, the output so far and the current indent.
// It is passed through all the helpers, so the order in which they call draw is part of the
// result, and an extra or missing draw alters everything after it.
struct Writer {
  const struct Rule* rules;
  // Must not be zero: the shifts and exclusive ors in draw would keep a zero state at zero
  // forever. A nonzero state never becomes zero.
  uint64_t seed;
  // Heap buffer owned by the writer until sample_file returns it. It is NULL until the first put,
  // and from then on it is terminated by a zero byte at data[size].
  char* data;
  // size leaves out the terminating zero and capacity includes room for it, so size stays below
  // capacity once anything has been written.
  size_t size, capacity;
  // Counted in levels of four spaces, not in characters. Rules may leave it above zero on purpose:
  // the first C# head opens a namespace block and does not close it, so what follows is written
  // one level in.
  int indent;
};

// Advances the state by one xorshift step and returns a number from 0 to n - 1. n must not be
// zero. With n equal to 1 the result is 0, but the state still moves on, so such a call cannot be
// dropped as a no-op without changing the output.
static uint32_t draw(struct Writer* w, uint32_t n) {
  w->seed ^= w->seed << 13;
  w->seed ^= w->seed >> 7;
  w->seed ^= w->seed << 17;
  // The low 11 bits are discarded and the remainder is taken in 64 bits before the cast, so the
  // result is below n and fits in 32 bits.
  return (uint32_t)((w->seed >> 11) % n);
}

// Appends n bytes, and all output goes through here. s must not point into w->data, since growing
// the buffer may move it.
static void put(struct Writer* w, const char* s, size_t n) {
  // The extra 1 reserves room for the terminator. With size 4090 and capacity 4096, adding 6 bytes
  // needs 4097 and therefore grows the buffer to 8192, while adding 5 still fits.
  if (w->size + n + 1 > w->capacity) {
    // Starts at 4096 because doubling a capacity of zero would never end. Doubling also keeps the
    // number of reallocations small, although most text arrives one byte at a time.
    size_t c = w->capacity ? w->capacity : 4096;
    while (w->size + n + 1 > c) c *= 2;
    // The first call passes a NULL pointer, for which realloc acts like malloc.
    char* grown = realloc(w->data, c);
    // Running out of memory ends the program, so no caller has to check for a failed write and
    // sample_file has no error result.
    if (grown == NULL) abort();
    w->data = grown;
    w->capacity = c;
  }
  memcpy(w->data + w->size, s, n);
  w->size += n;
  // Ending the text after each append keeps the buffer a valid C string at all times, so the
  // caller of sample_file may use it with or without the length.
  w->data[w->size] = '\0';
}

// Writes one random word. capital raises only its first letter and upper raises all of them; upper
// wins when both are set. For the word user the results are User and USER.
static void put_word(struct Writer* w, int capital, int upper) {
  const char* word = kWords[draw(w, WORD_COUNT)];
  for (const char* p = word; *p; ++p) {
    char c = *p;
    // The cast to unsigned char is needed because toupper is only defined for such values and EOF,
    // and a plain char may be negative.
    if (upper || (capital && p == word)) c = (char)toupper((unsigned char)c);
    put(w, &c, 1);
  }
}

// name: 1 to 3 words joined as the style asks.
static void put_name(struct Writer* w, char style) {
  // The words are drawn independently, so a name may repeat one, as in key_key, and the same name
  // may turn up again for something else in the file.
  unsigned n = 1 + draw(w, 3);
  for (unsigned i = 0; i < n; ++i) {
    // With the words user and order, style s gives user_order, U gives USER_ORDER, c gives
    // userOrder and P gives UserOrder. Only s and U use a separator; the other two mark the word
    // borders by capitals.
    if (i > 0 && (style == 's' || style == 'U')) put(w, "_", 1);
    put_word(w, style == 'P' || (style == 'c' && i > 0), style == 'U');
  }
}

// Writes a decimal number below bound, which must not be zero, without leading zeros.
static void put_number(struct Writer* w, uint32_t bound) {
  char digits[16];
  int n = 0;
  // Three times out of four the number is below 16, and otherwise it is spread evenly below bound,
  // so small values dominate as they do in real code. The condition is evaluated first and then
  // only one of the two branches, so exactly two draws are used either way.
  uint32_t v = draw(w, 4) == 0 ? draw(w, bound) : draw(w, 16);
  // Digits come out lowest first: 407 is stored as 7, 0, 4 and then written from the back. The
  // body runs before the test so that the value 0 still gives one digit. A 32-bit value has at
  // most ten digits, so the array is large enough.
  do {
    digits[n++] = (char)('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) put(w, &digits[--n], 1);
}

// Writes the names that stand for random leaves and returns 1, or returns 0 without drawing or
// writing anything, which tells expand to look in the language's table. These leaves are shared by
// all languages and never recurse.
static int builtin(struct Writer* w, const char* name) {
  // Case matters here: id, Id and ID are three different spellings of a name, and sid is the one
  // with underscores.
  if (strcmp(name, "id") == 0) {
    put_name(w, 'c');
  } else if (strcmp(name, "sid") == 0) {
    put_name(w, 's');
  } else if (strcmp(name, "Id") == 0) {
    put_name(w, 'P');
  } else if (strcmp(name, "ID") == 0) {
    put_name(w, 'U');
  } else if (strcmp(name, "int") == 0) {
    put_number(w, 100000);
  } else if (strcmp(name, "hex") == 0) {
    static const char kHex[] = "0123456789abcdefABCDEF";
    // Writes 1 to 8 digits. The 22 in the draw is the number of characters in kHex without its
    // terminator, so the two must change together. Upper and lower case may mix within one number,
    // and the 0x prefix comes from the rule text.
    for (unsigned i = 0, n = 1 + draw(w, 8); i < n; ++i) put(w, &kHex[draw(w, 22)], 1);
  } else if (strcmp(name, "float") == 0) {
    // Both halves are plain numbers, so the part after the point has no leading zeros: 3 and 14
    // give 3.14, and a fraction such as .05 does not occur.
    put_number(w, 1000);
    put(w, ".", 1);
    put_number(w, 1000);
  } else if (strcmp(name, "letter") == 0) {
    char c = (char)('a' + draw(w, 26));
    put(w, &c, 1);
  } else if (strcmp(name, "words") == 0 || strcmp(name, "text") == 0) {
    // The first letter tells the two names apart: words gives 1 to 6 words in lower case, as for
    // string literals, and text gives 3 to 8 with the first one capitalised, as for comments.
    // Neither adds a full stop; rules that want one write it themselves.
    unsigned n = (name[0] == 'w' ? 1 : 3) + draw(w, 6);
    for (unsigned i = 0; i < n; ++i) {
      // A comma follows a word one time in eight. The test on i comes first so that no draw is
      // spent before the first word; swapping the operands would shift the whole sequence.
      if (i > 0 && draw(w, 8) == 0) put(w, ",", 1);
      if (i > 0) put(w, " ", 1);
      put_word(w, i == 0 && name[0] == 't', 0);
    }
  } else {
    return 0;
  }
  return 1;
}

// Declared ahead because write_text and expand call each other: expand picks an alternative and
// write_text writes it, expanding the names it finds there.
static void expand(struct Writer* w, const char* name, int depth);

// Past this depth a repeated rule is written its fewest times, so a file
// grows by its declarations rather than by ever bushier nesting.
#define BUSHY 5

// Writes the rule text from p up to end, which is passed explicitly because an alternative usually
// stops at a separator in the middle of a longer string. depth is the level of the rule this text
// belongs to; the names in it are expanded one level deeper.
static void write_text(struct Writer* w, const char* p, const char* end, int depth) {
  while (p < end) {
    char c = *p;
    // This has to be tested before the plain dollar case, which would otherwise read an empty
    // name. Pairs are taken from the left, so $$$id in the PHP rules writes a dollar sign and then
    // expands id, giving something like $userName.
    if (c == '$' && p + 1 < end && p[1] == '$') {
      put(w, "$", 1);
      p += 2;
    } else if (c == '$') {
      char name[32];
      size_t n = 0;
      // Braces end a name where the next character would be misread. In ${id}++ the plus signs are
      // output, while $id++ would take the first as a repeat mark, and ${int}L keeps the L out of
      // the name. A braced name therefore cannot be repeated.
      int braced = p + 1 < end && p[1] == '{';
      p += braced ? 2 : 1;
      while (p < end && (isalnum((unsigned char)*p) || *p == '_') && n + 1 < sizeof name) name[n++] = *p++;
      name[n] = '\0';
      unsigned lo = 1, hi = 1;
      if (braced) {
        // The brace is skipped without being looked at, so a rule must close it directly after the
        // name.
        ++p;  // the closing brace
      } else if (p < end && (*p == '*' || *p == '+' || *p == '?')) {
        // Unlike in regular expressions, a star means at least one and a plus at least two, so
        // only the question mark can leave a rule out. A block written with $stmt* is therefore
        // not left empty by the repeat itself.
        lo = *p == '*' ? 1 : *p == '+' ? 2 : 0;
        hi = *p == '*' ? 4 : *p == '+' ? 7 : 1;
        ++p;
        // From here on a star gives one copy, a plus two and a question mark none. A declaration
        // sits at depth 1, so a block in a member (2), in its statement (3) and in a nested
        // statement (4) still varies, and one level further no longer does.
        if (depth >= BUSHY) hi = lo;
      }
      // A plus gives 2 + draw(6), which is 2 to 7 copies. The draw is made even when lo equals hi,
      // so a plain $name uses one as well, and skipping it there would change the generated text.
      // The count is fixed before the first copy is expanded.
      for (unsigned i = 0, times = lo + draw(w, hi - lo + 1); i < times; ++i) expand(w, name, depth + 1);
    } else if (c == '\n') {
      // The indent is written right after the newline, using the level in force at that moment.
      // Rules therefore begin their lines with a newline instead of ending them with one, and a
      // blank line inside a block carries the indent's spaces.
      put(w, "\n", 1);
      for (int i = 0; i < w->indent; ++i) put(w, "    ", 4);
      ++p;
    } else if (c == IN[0]) {
      // The markers write nothing themselves. The level outlives this call, since it belongs to
      // the writer, so a rule that opens a level has to close it in the same alternative unless
      // everything after it is meant to stay indented.
      ++w->indent;
      ++p;
    } else if (c == OUT[0]) {
      --w->indent;
      ++p;
    } else {
      // Everything else is copied as it is, including braces and repeat characters that do not
      // follow a name.
      put(w, p++, 1);
    }
  }
}

// Past this depth a rule takes its first alternative; far past it, nothing.
#define DEEP 9
// A backstop for rules whose first alternative does not end the recursion. Up to depth 40 names
// are still looked up; from 41 on a table rule writes nothing, while the built-in names are still
// written.
#define DEEPEST 40

// Replaces one name by its text: a built-in leaf, or a random alternative of the rule with that
// name. head is called at depth 0 and decl at depth 1, and each step through write_text adds one.
static void expand(struct Writer* w, const char* name, int depth) {
  // builtin is called first so that identifiers, numbers and words appear at any depth. With the
  // tests the other way round, very deep text would lose its names too.
  if (builtin(w, name) || depth > DEEPEST) return;
  for (const struct Rule* r = w->rules; r->name != NULL; ++r) {
    if (strcmp(r->name, name) != 0) continue;
    unsigned count = 1;
    // Adds one for each separator, on top of the initial one, because n separators divide n + 1
    // alternatives.
    for (const char* p = r->alternatives; *p; ++p) count += *p == OR[0];
    // Beyond DEEP no draw is made at all, so the state does not move for the choice. Turning this
    // into a draw whose result is ignored would give different files.
    unsigned pick = depth > DEEP ? 0 : draw(w, count);
    // Skips one separator for each alternative passed over. In A OR B OR C a pick of 2 steps over
    // two separators and lands on C. pick is below count, so strchr finds a separator each time
    // and its result can be used unchecked.
    const char* from = r->alternatives;
    while (pick-- > 0) from = strchr(from, OR[0]) + 1;
    // The last alternative has no separator after it, so strchr returns NULL and the end of the
    // string is used instead.
    const char* to = strchr(from, OR[0]);
    write_text(w, from, to ? to : from + strlen(from), depth);
    return;
  }
  // The program stops instead of leaving a gap in the text. A misspelt name is only noticed when
  // the alternative that contains it is drawn, so one generated file without an abort does not
  // prove a changed table correct; generate many indexes.
  abort();  // a rule table names a rule it lacks
}

// Returns the languages in the order of kGrammars and stores their number in count. The position
// of an entry is the number to pass to sample_file. The array is static, so it stays valid and
// must not be freed by the caller.
const struct SampleLanguage* sample_languages(size_t* count) {
  static struct SampleLanguage languages[GRAMMAR_COUNT];
  // Copied because the public part is embedded in the larger Grammar entries and cannot be handed
  // out as a contiguous array. Each call fills in the same values again.
  for (size_t i = 0; i < GRAMMAR_COUNT; ++i) languages[i] = kGrammars[i].language;
  *count = GRAMMAR_COUNT;
  return languages;
}

// Builds one file: the head, then declarations until the target size is reached, then the closing
// braces still due. language must be below the count given by sample_languages. The caller owns
// the returned buffer and releases it with free; length does not include the terminating zero.
char* sample_file(size_t language, unsigned index, size_t* length) {
  const struct Grammar* g = &kGrammars[language];
  // The language goes in from bit 40 up and the index in the low 32 bits, so they do not overlap
  // and each pair has its own seed. Bits 32 to 39 of the constant are touched by neither and are
  // not all zero, so the seed cannot be zero. The cast comes before the shift, which has to be
  // done in 64 bits.
  struct Writer w = {g->rules, 0x9e3779b97f4a7c15ull ^ ((uint64_t)(language + 1) << 40) ^ (index + 1), NULL, 0, 0, 0};
  // The results are thrown away. Seeds of neighbouring indexes differ in only a few bits, and
  // these steps spread the difference before the first draw that counts. Changing their number
  // changes every file.
  for (int i = 0; i < 4; ++i) draw(&w, 2);
  // For Java this is 1500 + draw(22500), so 1500 to 23999 bytes. The head counts towards the
  // target, and declarations are added while the size is below it. That loop ends because each
  // decl alternative starts with a newline and so adds at least one byte.
  size_t target = g->min_bytes + draw(&w, g->max_bytes - g->min_bytes);
  // The head comes first because it may set the indent that all declarations inherit, as the first
  // C# alternative does. The second one ends its namespace line with a semicolon and leaves the
  // indent at zero.
  expand(&w, "head", 0);
  while (w.size < target) expand(&w, "decl", 1);
  // A namespace or block the head opened is closed at the end.
  while (w.indent > 0) {
    // Lowered before the brace is written so that it lines up with the line that opened the block.
    // After the C# namespace the level goes from 1 to 0 and the brace stands in the first column.
    --w.indent;
    write_text(&w, "\n}", "\n}" + 2, 0);
  }
  // Ends the last line. It comes after the closing braces and before the length is taken, so this
  // newline is counted.
  put(&w, "\n", 1);
  *length = w.size;
  // The buffer may be larger than the text, as it is not trimmed to the final size.
  return w.data;
}
