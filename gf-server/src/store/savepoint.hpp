#pragma once
// A nestable transaction on the held connection: released by commit(),
// rolled back on every other way out, unwinding included.
#include <SQLiteCpp/Database.h>

#include <optional>
#include <string>

namespace gf::store {

class Savepoint {
public:
    Savepoint(SQLite::Database& db, std::string name) : db_(db), name_(std::move(name)) {
        db_.exec("SAVEPOINT " + name_);
    }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint() {
        if (done_) return;
        db_.tryExec("ROLLBACK TO " + name_);
        db_.tryExec("RELEASE " + name_);
    }
    void commit() {
        db_.exec("RELEASE " + name_);
        done_ = true;
    }
    // For writers that report nothing: the error text of a failed commit
    // (then rolled back by the destructor), none on success.
    std::optional<std::string> try_commit() noexcept {
        try {
            commit();
            return std::nullopt;
        } catch (const SQLite::Exception& e) {
            return std::string(e.what());
        }
    }

private:
    SQLite::Database& db_;
    std::string name_;  // a constant of our own code, never outside input
    bool done_ = false;
};

}  // namespace gf::store
