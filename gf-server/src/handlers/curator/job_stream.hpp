#pragma once
// The event stream of one curate run: the snapshot of the run at connect,
// then every event it publishes, a lag reported in-band as "resync".
#include "curator/pipeline/job.hpp"
#include "http/event_stream.hpp"

#include <boost/asio.hpp>

#include <memory>
#include <vector>

namespace gf::handlers {

// The subscription is taken first, then the status and every item are
// copied (each table under its own read lock, held only while copying), so
// nothing published after the subscription is lost to this reader.
struct JobSnapshot {
    async::Broadcast<curator::SharedJobEvent>::Receiver receiver;
    std::vector<curator::SseEvent> events;  // status, then one item event per item
};
// `receiver` must have been subscribed before anything else was read.
boost::asio::awaitable<JobSnapshot> job_snapshot(curator::CuratorJob& job, bool worker_available,
                                                 async::Broadcast<curator::SharedJobEvent>::Receiver receiver);

// Yields the snapshot, then the live events until the channel closes.
http::EventProducer job_event_stream(JobSnapshot snapshot);

// One zero "status" event, then silence (keep-alives) until the client
// leaves; it holds no job.
http::EventProducer zero_status_stream();

}  // namespace gf::handlers
