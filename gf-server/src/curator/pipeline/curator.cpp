#include "curator/pipeline/curator.hpp"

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
    co_return it == jobs->end() ? nullptr : it->second;
}

asio::awaitable<void> register_job(const std::shared_ptr<Curator>& c, std::shared_ptr<CuratorJob> job) {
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
    while (order->size() > kRegistryJobs && i < order->size()) {
        const std::string id = (*order)[i];
        if (id == job->id) {
            ++i;
            continue;
        }
        auto found = jobs->find(id);
        if (found == jobs->end()) {
            order->erase(order->begin() + static_cast<std::ptrdiff_t>(i));
            continue;
        }
        bool finished = false;
        if (auto st = found->second->stats.try_read()) finished = (*st)->finished;
        if (!finished && previous && id == *previous) {
            ++i;  // still winding down after its cancellation
            continue;
        }
        jobs->erase(found);
        order->erase(order->begin() + static_cast<std::ptrdiff_t>(i));
    }
}

asio::awaitable<std::vector<JobSummary>> list_jobs(const std::shared_ptr<Curator>& c) {
    std::string active_id;
    {
        auto op = c->active.read();
        auto a = co_await std::move(op);
        if (*a) active_id = (*a)->id;
    }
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
