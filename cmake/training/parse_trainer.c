// Exercises the tree-sitter runtime and the grammars the way the index
// does, over the files and folders named on the command line: every file
// whose extension names a grammar is parsed (through a read callback, with
// a progress callback, as the load parses) and its tree walked with a
// cursor, its nodes' kinds, fields, ranges and children asked for. An
// instrumented build of this program writes the branch and call counts
// that the optimised build of the same sources is laid out by.
//
// `--generated` among the arguments also parses the training text of
// sample_code.h, every language's files in turn, and names per language
// how many of them hold a syntax error (rules that drifted from a grammar
// would train its error recovery instead of its parse).
//
// Prints to stderr the files and bytes parsed. Exit status 0 once at least
// one file was parsed.
#define _GNU_SOURCE
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <tree_sitter/api.h>

#include "sample_code.h"

const TSLanguage* tree_sitter_c(void);
const TSLanguage* tree_sitter_cpp(void);
const TSLanguage* tree_sitter_c_sharp(void);
const TSLanguage* tree_sitter_css(void);
const TSLanguage* tree_sitter_dart(void);
const TSLanguage* tree_sitter_elixir(void);
const TSLanguage* tree_sitter_go(void);
const TSLanguage* tree_sitter_html(void);
const TSLanguage* tree_sitter_java(void);
const TSLanguage* tree_sitter_javascript(void);
const TSLanguage* tree_sitter_kotlin(void);
const TSLanguage* tree_sitter_perl(void);
const TSLanguage* tree_sitter_php(void);
const TSLanguage* tree_sitter_python(void);
const TSLanguage* tree_sitter_ruby(void);
const TSLanguage* tree_sitter_rust(void);
const TSLanguage* tree_sitter_scss(void);
const TSLanguage* tree_sitter_swift(void);
const TSLanguage* tree_sitter_typescript(void);
const TSLanguage* tree_sitter_tsx(void);

struct Extension {
  const char* suffix;
  const TSLanguage* (*language)(void);
};

// Longer suffixes first where one ends another.
static const struct Extension kExtensions[] = {
    {".d.ts", tree_sitter_typescript}, {".c", tree_sitter_c},         {".h", tree_sitter_c},
    {".cc", tree_sitter_cpp},          {".cpp", tree_sitter_cpp},     {".cxx", tree_sitter_cpp},
    {".hpp", tree_sitter_cpp},         {".hh", tree_sitter_cpp},      {".cs", tree_sitter_c_sharp},
    {".css", tree_sitter_css},         {".dart", tree_sitter_dart},   {".ex", tree_sitter_elixir},
    {".exs", tree_sitter_elixir},      {".go", tree_sitter_go},       {".html", tree_sitter_html},
    {".java", tree_sitter_java},       {".js", tree_sitter_javascript}, {".mjs", tree_sitter_javascript},
    {".cjs", tree_sitter_javascript},  {".jsx", tree_sitter_javascript}, {".kt", tree_sitter_kotlin},
    {".kts", tree_sitter_kotlin},      {".pl", tree_sitter_perl},     {".pm", tree_sitter_perl},
    {".php", tree_sitter_php},         {".py", tree_sitter_python},   {".rb", tree_sitter_ruby},
    {".rs", tree_sitter_rust},         {".scss", tree_sitter_scss},   {".swift", tree_sitter_swift},
    {".ts", tree_sitter_typescript},   {".mts", tree_sitter_typescript}, {".tsx", tree_sitter_tsx},
};

// Files past this size are left out: a training run stays short.
#define MAX_FILE_BYTES (4u << 20)

static unsigned long files_parsed = 0;
static unsigned long long bytes_parsed = 0;
static uint64_t checksum = 0;

static const TSLanguage* language_for(const char* path) {
  size_t n = strlen(path);
  for (size_t i = 0; i < sizeof kExtensions / sizeof kExtensions[0]; ++i) {
    size_t s = strlen(kExtensions[i].suffix);
    if (n > s && strcmp(path + n - s, kExtensions[i].suffix) == 0) return kExtensions[i].language();
  }
  return NULL;
}

struct Text {
  const char* data;
  uint32_t size;
};

static const char* read_text(void* payload, uint32_t byte_index, TSPoint point, uint32_t* bytes_read) {
  (void)point;
  const struct Text* text = payload;
  if (byte_index >= text->size) {
    *bytes_read = 0;
    return "";
  }
  *bytes_read = text->size - byte_index;
  return text->data + byte_index;
}

static bool keep_going(TSParseState* state) {
  (void)state;
  return false;
}

// One pass over the tree as the extractors make it: each node's kind and
// range, its field, and for named nodes a child asked for by field name.
static void walk(TSTree* tree) {
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  const TSLanguage* language = ts_tree_language(tree);
  const char* name_field = "name";
  TSFieldId name_id = ts_language_field_id_for_name(language, name_field, (uint32_t)strlen(name_field));
  for (;;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    checksum += ts_node_symbol(node) + ts_node_start_byte(node) + ts_node_end_byte(node);
    checksum += ts_tree_cursor_current_field_id(&cursor);
    checksum += (unsigned char)ts_node_type(node)[0];
    if (ts_node_is_named(node) && ts_node_child_count(node) > 0) {
      if (name_id != 0) checksum += ts_node_start_byte(ts_node_child_by_field_id(node, name_id));
      checksum += ts_node_start_point(ts_node_child(node, 0)).row;
      if (ts_node_has_error(node)) checksum += ts_node_is_missing(node) + ts_node_is_error(node);
    }
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return;
      }
    }
  }
}

// Returns 1 when the tree holds a syntax error.
static int train_text(TSParser* parser, const char* data, size_t size, const TSLanguage* language) {
  int erroneous = 0;
  if (size > 0 && ts_parser_set_language(parser, language)) {
    struct Text text = {data, (uint32_t)size};
    TSInput input = {&text, read_text, TSInputEncodingUTF8, NULL};
    TSParseOptions options = {NULL, keep_going};
    TSTree* tree = ts_parser_parse_with_options(parser, NULL, input, options);
    if (tree != NULL) {
      walk(tree);
      erroneous = ts_node_has_error(ts_tree_root_node(tree));
      ts_tree_delete(tree);
      ++files_parsed;
      bytes_parsed += size;
    }
    ts_parser_reset(parser);
  }
  return erroneous;
}

static void train_file(TSParser* parser, const char* path, const TSLanguage* language) {
  FILE* f = fopen(path, "rb");
  if (f == NULL) return;
  char* data = malloc(MAX_FILE_BYTES);
  size_t size = data ? fread(data, 1, MAX_FILE_BYTES, f) : 0;
  int whole = data && feof(f);
  fclose(f);
  if (whole) train_text(parser, data, size, language);
  free(data);
}

static void train_generated(TSParser* parser) {
  size_t count = 0;
  const struct SampleLanguage* languages = sample_languages(&count);
  for (size_t l = 0; l < count; ++l) {
    char name[64];
    snprintf(name, sizeof name, "sample%s", languages[l].suffix);
    const TSLanguage* language = language_for(name);
    unsigned long long bytes = 0;
    unsigned erroneous = 0;
    for (unsigned i = 0; language != NULL && i < languages[l].files; ++i) {
      size_t size = 0;
      char* data = sample_file(l, i, &size);
      erroneous += (unsigned)train_text(parser, data, size, language);
      bytes += size;
      free(data);
    }
    fprintf(stderr, "parse_trainer: generated %s: %u files, %llu bytes, %u with a syntax error\n", languages[l].name,
            languages[l].files, bytes, erroneous);
  }
}

static void train_path(TSParser* parser, const char* path) {
  struct stat st;
  if (lstat(path, &st) != 0) return;
  if (S_ISREG(st.st_mode)) {
    const TSLanguage* language = language_for(path);
    if (language != NULL && (unsigned long long)st.st_size <= MAX_FILE_BYTES) train_file(parser, path, language);
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  struct dirent** entries = NULL;
  int n = scandir(path, &entries, NULL, alphasort);
  for (int i = 0; i < n; ++i) {
    const char* name = entries[i]->d_name;
    if (name[0] != '.') {
      char* child = NULL;
      if (asprintf(&child, "%s/%s", path, name) >= 0) {
        train_path(parser, child);
        free(child);
      }
    }
    free(entries[i]);
  }
  free(entries);
}

int main(int argc, char** argv) {
  TSParser* parser = ts_parser_new();
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--generated") == 0) {
      train_generated(parser);
    } else {
      train_path(parser, argv[i]);
    }
  }
  ts_parser_delete(parser);
  fprintf(stderr, "parse_trainer: %lu files, %llu bytes (tree checksum %llu)\n", files_parsed, bytes_parsed,
          (unsigned long long)checksum);
  return files_parsed > 0 ? 0 : 1;
}
