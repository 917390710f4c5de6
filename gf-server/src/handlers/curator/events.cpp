#include "handlers/curator/events.hpp"

#include "curator/pipeline/curator.hpp"
#include "curator/worker/py_worker.hpp"
#include "handlers/curator/form.hpp"
#include "handlers/curator/job_stream.hpp"

namespace gf::handlers {

boost::asio::awaitable<http::Response> curate_events(const AppState& state, http::Request& req) {
    auto find = curator::find_job(state.curator, query_value(req.query, "job"));
    std::shared_ptr<curator::CuratorJob> job = co_await std::move(find);
    if (!job) co_return http::event_stream_reply(zero_status_stream());

    // The subscription comes first; the worker answer, status and items follow it.
    auto subscription = job->subscribe_with_log();
    bool worker_available = true;
    if (state.curator->worker) {
        auto op = state.curator->worker->is_available();
        worker_available = co_await std::move(op);
    }
    auto op = job_snapshot(job, worker_available, std::move(subscription));
    JobSnapshot ready = co_await std::move(op);
    job.reset();  // the stream holds the run only while it reads a piece of the table
    co_return http::event_stream_reply(job_event_stream(std::move(ready)));
}

}  // namespace gf::handlers
