#pragma once
// The index of the texts the library's search reads (the source item id and
// the stored meta JSON): SQLite's full-text index with the trigram
// tokenizer, which finds any substring of three or more characters without
// reading every item.
#include <SQLiteCpp/Database.h>

namespace gf::store {

// Makes the index and the triggers that keep it, filled from the items,
// when the catalog lacks them; otherwise does nothing.
void ensure_text_index(SQLite::Database& db);

}  // namespace gf::store
