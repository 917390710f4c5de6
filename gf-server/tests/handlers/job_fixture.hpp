/*
 * Builds a job, fills its shared state and registers it with a test server. make_job creates the
 * object, the coroutines change or copy its items, counters and manual decisions through the job's
 * own read and write guards, and install hands it to the server's curator state on the server's
 * runtime.
 */
#pragma once
// Runs built by hand and put into the registry the way a start does, so the
// listings, decisions and event streams can be tested without a search.
#include "curate_server.hpp"
#include "handlers/curator/install_job.hpp"

#include "gf/dork/parse.hpp"

namespace gf::handlers::test {

// Text that fails to parse still gives a job: params.dork then stays as the caller passed it.
// Parsing comes before the return because dork_text is moved into the job there.
inline std::shared_ptr<curator::CuratorJob> make_job(std::string dork_text, curator::CurateParams params = {}) {
    auto parsed = dork::parse_dork(dork_text);
    if (parsed) params.dork = *parsed;
    return std::make_shared<curator::CuratorJob>(curator::new_job_id(), std::move(dork_text), std::move(params));
}

// A rejected item is marked by the `low_score` flag; a kept one leaves flags at its default. The
// item is completed before the write guard is requested, and an existing entry with the same id is
// replaced.
inline asio::awaitable<void> put_item(std::shared_ptr<curator::CuratorJob> job, std::string id,
                                      curator::ItemStage stage, bool kept) {
    curator::JobItem item;
    item.item.id = id;
    item.item.image_url = "http://img.example/" + id + ".jpg";
    item.url = "/cache/" + id + ".jpg";
    item.stage = stage;
    if (!kept) item.flags = std::vector<std::string>{"low_score"};
    auto op = job->items.write();
    auto items = co_await std::move(op);
    (*items)[id] = std::move(item);
}

// The classified count is derived, so 3 kept and 2 rejected give 5. Other counters keep their
// values.
inline asio::awaitable<void> set_counts(std::shared_ptr<curator::CuratorJob> job, std::uint64_t kept,
                                        std::uint64_t rejected, bool finished) {
    auto op = job->stats.write();
    auto st = co_await std::move(op);
    st->kept = kept;
    st->rejected = rejected;
    st->classified = kept + rejected;
    st->finished = finished;
}

// Returns a copy, so the caller can inspect it after the read guard is gone.
inline asio::awaitable<curator::RunStats> read_stats(std::shared_ptr<curator::CuratorJob> job) {
    auto op = job->stats.read();
    auto st = co_await std::move(op);
    co_return *st;
}

inline asio::awaitable<std::optional<curator::JobItem>> read_item(std::shared_ptr<curator::CuratorJob> job,
                                                                  std::string id) {
    auto op = job->items.read();
    auto items = co_await std::move(op);
    auto it = items->find(id);
    if (it == items->end()) co_return std::nullopt;
    co_return it->second;
}

// nullopt means no decision was recorded for the id, which differs from a recorded false.
inline asio::awaitable<std::optional<bool>> read_manual(std::shared_ptr<curator::CuratorJob> job, std::string id) {
    auto op = job->manual_decisions.read();
    auto m = co_await std::move(op);
    auto it = m->find(id);
    if (it == m->end()) co_return std::nullopt;
    co_return it->second;
}

inline void install(CurateServer& server, std::shared_ptr<curator::CuratorJob> job) {
    server.on_runtime(install_job(server.state.curator, std::move(job)));
}

}  // namespace gf::handlers::test
