#pragma once
// A nestable transaction on the held connection: released by commit(),
// rolled back on every other way out, unwinding included. Its statements are
// kept prepared on the connection, since every registration opens one.
#include "store/catalog.hpp"

#include <optional>
#include <string>

namespace gf::store {

class Savepoint {
public:
    Savepoint(Connection& conn, const std::string& name)
        : conn_(conn), begin_("SAVEPOINT " + name), release_("RELEASE " + name), rollback_("ROLLBACK TO " + name) {
        conn_.cached(begin_)->exec();
    }
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint() {
        if (done_) return;
        for (const auto* sql : {&rollback_, &release_}) {
            try {
                conn_.cached(*sql)->exec();
            } catch (const SQLite::Exception&) {
            }
        }
    }
    void commit() {
        conn_.cached(release_)->exec();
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
    Connection& conn_;
    // From a constant of our own code, never outside input.
    std::string begin_;
    std::string release_;
    std::string rollback_;
    bool done_ = false;
};

}  // namespace gf::store
