/*
 * Swaps a new run in for the active one, cancelling the old, then records it by id and in arrival
 * order and drops the oldest entries beyond the limit. The locks are taken in the order active,
 * jobs, order, and all are held until the coroutine ends.
 */
#include "handlers/curator/install_job.hpp"

namespace gf::handlers {

namespace {

using JobMap = std::map<std::string, std::shared_ptr<curator::CuratorJob>>;

bool has_finished(curator::CuratorJob& job) {
    // A writer holding the counters means the run is still going.
    auto st = job.stats.try_read();
    return st && (*st)->finished;
}

// i counts the kept entries at the front, and the loop ends once the list fits or only kept ones
// remain. With a limit of 8 and nine ids, a displaced run at the front that is still going is
// stepped over and the second id goes instead.
void retain_newest(JobMap& jobs, std::vector<std::string>& order, const std::string& new_id,
                   const std::string* displaced) {
    std::size_t i = 0;
    while (order.size() > std::max(curator::kRegistryJobs, i)) {
        const std::string id = order[i];
        auto found = jobs.find(id);
        bool keep = id == new_id;
        if (!keep && found != jobs.end() && !has_finished(*found->second)) keep = displaced && id == *displaced;
        if (keep) {
            ++i;
            continue;
        }
        order.erase(order.begin() + static_cast<std::ptrdiff_t>(i));
        if (found != jobs.end()) jobs.erase(found);
    }
}

}  // namespace

boost::asio::awaitable<void> install_job(const std::shared_ptr<curator::Curator>& curator,
                                         std::shared_ptr<curator::CuratorJob> job) {
    auto aop = curator->active.write();
    auto active = co_await std::move(aop);
    // This copy keeps the old run alive after its slot is overwritten; its id is still read below.
    std::shared_ptr<curator::CuratorJob> displaced = *active;
    if (displaced) displaced->cancel();
    *active = job;

    auto jop = curator->jobs.write();
    auto jobs = co_await std::move(jop);
    auto oop = curator->order.write();
    auto order = co_await std::move(oop);
    (*jobs)[job->id] = job;
    order->push_back(job->id);
    retain_newest(*jobs, *order, job->id, displaced ? &displaced->id : nullptr);
}

}  // namespace gf::handlers
