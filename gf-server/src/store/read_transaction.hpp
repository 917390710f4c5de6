#pragma once
// One read transaction on a reader connection, so that several statements
// describe one moment of the catalog even while the writer commits.
#include <SQLiteCpp/Database.h>

namespace gf::store {

class ReadTransaction {
public:
    explicit ReadTransaction(SQLite::Database& db) : db_(db) { db_.exec("BEGIN"); }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;
    // Statements of the transaction are reset before this runs (they are
    // declared after it), so the end never finds one still active.
    ~ReadTransaction() { db_.tryExec("COMMIT"); }

private:
    SQLite::Database& db_;
};

}  // namespace gf::store
