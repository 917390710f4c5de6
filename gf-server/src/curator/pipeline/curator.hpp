#pragma once
// The shared curator: the worker handle and the registry of the newest jobs.
#include "curator/pipeline/job.hpp"

#include "gf/async/rwlock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace gf::curator {

inline constexpr std::size_t kRegistryJobs = 8;
// What all finished runs together may hold in memory; past it the oldest go,
// and their pages hear that the run is no longer available.
inline constexpr std::size_t kFinishedJobsBytes = std::size_t(256) << 20;

struct JobSummary {
    bool active = false;
    std::string dork;
    std::string id;
    RunStats stats;
};
// {"active":...,"dork":...,"id":...,"stats":{sorted}}
boost::json::value job_summary_value(const JobSummary& s);

class Curator {
public:
    explicit Curator(std::shared_ptr<worker::PyWorker> worker) : worker(std::move(worker)) {}
    Curator(const Curator&) = delete;
    Curator& operator=(const Curator&) = delete;

    const std::shared_ptr<worker::PyWorker> worker;
    async::RwCell<std::shared_ptr<CuratorJob>> active;
    async::RwCell<std::map<std::string, std::shared_ptr<CuratorJob>>> jobs;
    async::RwCell<std::vector<std::string>> order;  // oldest first
};

// Built once at start-up; starts nothing.
std::shared_ptr<Curator> make_curator(std::shared_ptr<worker::PyWorker> worker);

asio::awaitable<std::shared_ptr<CuratorJob>> current_job(const std::shared_ptr<Curator>& c);
// A non-empty id names exactly that job; none or empty means the active one.
asio::awaitable<std::shared_ptr<CuratorJob>> find_job(const std::shared_ptr<Curator>& c,
                                                      std::optional<std::string> id);
// Makes the job active, records it and keeps the newest eight, of the
// finished ones only as many as fit in `finished_bytes`.
asio::awaitable<void> register_job(const std::shared_ptr<Curator>& c, std::shared_ptr<CuratorJob> job,
                                   std::size_t finished_bytes = kFinishedJobsBytes);
// Newest first.
asio::awaitable<std::vector<JobSummary>> list_jobs(const std::shared_ptr<Curator>& c);

}  // namespace gf::curator
