// Edits of a file record's references for tests that assemble records by
// hand: the packed rows are unpacked, changed and packed again, so a test
// pays a copy per edit and the record stays immutable everywhere else.
#pragma once

#include <utility>
#include <vector>

#include "live_index/version/store.h"
#include "parsing/model.h"

namespace tessarin::testkit {

inline void append_reference(live_index::IndexedFile& f, parsing::ReferenceRecord r) {
  std::vector<parsing::ReferenceRecord> rows = f.references.to_vector();
  rows.push_back(std::move(r));
  f.references = rows;
}

template <typename F>
void edit_references(live_index::IndexedFile& f, F&& change) {
  std::vector<parsing::ReferenceRecord> rows = f.references.to_vector();
  std::forward<F>(change)(rows);
  f.references = rows;
}

}  // namespace tessarin::testkit
