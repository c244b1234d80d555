// Training text of our own: source files written from small per-language
// rule tables with a fixed seed, so the optimised build's profile sees
// every language a real project holds in proportions like a real load's,
// and the same text on every machine. Nothing here is read from disk.
#ifndef TESSARIN_SAMPLE_CODE_H
#define TESSARIN_SAMPLE_CODE_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct SampleLanguage {
  const char* name;    // the grammar's name, as in cmake/Grammars.cmake
  const char* suffix;  // a file suffix the index reads as that language
  unsigned files;      // how many files a training run writes
};

// The languages with rule tables; `count` gets their number.
const struct SampleLanguage* sample_languages(size_t* count);

// Writes file `index` of `language` into a buffer the caller frees and
// returns its length. The same arguments give the same text.
char* sample_file(size_t language, unsigned index, size_t* length);

#ifdef __cplusplus
}
#endif

#endif
