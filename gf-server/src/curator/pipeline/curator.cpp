/*
 * Keeps the registry of runs: the active job, a map of jobs by id and their order by age, each
 * behind its own lock. register_job puts a new run in and then trims old ones, first by count and
 * then by the memory that finished runs hold. Lookups hand out shared pointers, so a job dropped
 * here lives on for whoever still holds it. Where both are needed, `jobs` is locked before
 * `order`; new code must keep that order to avoid a deadlock.
 */
#include "curator/pipeline/curator.hpp"

#include "gf/log/log.hpp"

#include <algorithm>

namespace gf::curator {

boost::json::value job_summary_value(const JobSummary& s) {
    boost::json::object o;
    o["active"] = s.active;
    o["dork"] = s.dork;
    o["id"] = s.id;
    o["stats"] = run_stats_to_value(s.stats);
    return o;
}

std::shared_ptr<Curator> make_curator(std::shared_ptr<worker::PyWorker> worker) {
    return std::make_shared<Curator>(std::move(worker));
}

// Gives null when no job is active. `c` is held by reference, so the caller's pointer must live
// until the await ends.
asio::awaitable<std::shared_ptr<CuratorJob>> current_job(const std::shared_ptr<Curator>& c) {
    auto op = c->active.read();
    auto a = co_await std::move(op);
    co_return *a;
}

asio::awaitable<std::shared_ptr<CuratorJob>> find_job(const std::shared_ptr<Curator>& c,
                                                      std::optional<std::string> id) {
    if (!id || id->empty()) {
        auto cur = current_job(c);
        co_return co_await std::move(cur);
    }
    auto op = c->jobs.read();
    auto jobs = co_await std::move(op);
    auto it = jobs->find(*id);
    // An unknown id gives null and does not fall back to the active job.
    co_return it == jobs->end() ? nullptr : it->second;
}

namespace {

bool is_finished(CuratorJob& job) {
    // Does not wait: while someone writes the stats, the job counts as unfinished. Waiting here
    // would hold up the registry, whose locks the callers hold.
    if (auto st = job.stats.try_read()) return (*st)->finished;
    return false;
}

// Drops the oldest finished jobs until the finished ones fit in `bytes`.
void bound_finished(std::map<std::string, std::shared_ptr<CuratorJob>>& jobs, std::vector<std::string>& order,
                    const std::string& newest, std::size_t bytes) {
    std::size_t held = 0;
    // The newest job and unfinished ones are left out of the sum, as the loop below may not drop
    // them.
    for (const auto& id : order)
        if (auto it = jobs.find(id); it != jobs.end() && id != newest && is_finished(*it->second))
            held += it->second->memory_estimate();
    // Goes from the oldest and stops as soon as the rest fits: with 300 MiB held, a bound of 256
    // and an oldest run of 100, one run goes and 200 remain. `i` moves only past jobs that stay,
    // since an erase brings the next id to the same place.
    for (std::size_t i = 0; held > bytes && i < order.size();) {
        auto it = jobs.find(order[i]);
        if (it == jobs.end() || order[i] == newest || !is_finished(*it->second)) {
            ++i;
            continue;
        }
        const std::size_t freed = it->second->memory_estimate();
        log::info("Gleanfold::curator::pipeline",
                  "a finished run is no longer kept in memory: finished runs would hold more than " +
                      std::to_string(bytes >> 20) + " MiB",
                  {log::display("run", it->first), log::display("mib", std::to_string(freed >> 20))});
        // The estimate is taken a second time and may have grown since the sum; the min keeps the
        // unsigned `held` from wrapping round.
        held -= std::min(held, freed);
        jobs.erase(it);
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
    }
}

}  // namespace

asio::awaitable<void> register_job(const std::shared_ptr<Curator>& c, std::shared_ptr<CuratorJob> job,
                                   std::size_t finished_bytes) {
    // Remembered before the new job takes its place, so the trimming below can spare a run that
    // has just been replaced.
    std::optional<std::string> previous;
    {
        auto op = c->active.write();
        auto a = co_await std::move(op);
        if (*a) previous = (*a)->id;
        *a = job;
    }
    auto jop = c->jobs.write();
    auto jobs = co_await std::move(jop);
    auto oop = c->order.write();
    auto order = co_await std::move(oop);
    (*jobs)[job->id] = job;
    order->push_back(job->id);
    std::size_t i = 0;
    // With a ninth job the oldest goes. If that one is the replaced run and still unfinished, it
    // is passed over and the next oldest goes instead. Other unfinished jobs get no such
    // protection.
    while (order->size() > kRegistryJobs && i < order->size()) {
        const std::string id = (*order)[i];
        if (id == job->id) {
            ++i;
            continue;
        }
        auto found = jobs->find(id);
        if (found == jobs->end()) {
            // An id without a job takes up a place in the count, so it is removed alone.
            order->erase(order->begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        const bool finished = is_finished(*found->second);
        if (!finished && previous && id == *previous) {
            ++i;  // still winding down after its cancellation
            continue;
        }
        jobs->erase(found);
        order->erase(order->begin() + static_cast<std::ptrdiff_t>(i));
    }
    bound_finished(*jobs, *order, job->id, finished_bytes);
}

asio::awaitable<std::vector<JobSummary>> list_jobs(const std::shared_ptr<Curator>& c) {
    std::string active_id;
    {
        auto op = c->active.read();
        auto a = co_await std::move(op);
        if (*a) active_id = (*a)->id;
    }
    // The pointers are collected first and the registry locks released, so waiting for a busy
    // job's stats below does not block register_job.
    std::vector<std::shared_ptr<CuratorJob>> found;
    {
        auto jop = c->jobs.read();
        auto jobs = co_await std::move(jop);
        auto oop = c->order.read();
        auto order = co_await std::move(oop);
        for (auto it = order->rbegin(); it != order->rend(); ++it)
            if (auto j = jobs->find(*it); j != jobs->end()) found.push_back(j->second);
    }
    std::vector<JobSummary> out;
    for (auto& j : found) {
        auto op = j->stats.read();
        auto st = co_await std::move(op);
        out.push_back(JobSummary{!active_id.empty() && active_id == j->id, j->dork, j->id, *st});
    }
    co_return out;
}

}  // namespace gf::curator
