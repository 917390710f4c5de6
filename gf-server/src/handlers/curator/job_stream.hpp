#pragma once
// The event stream of one curate run: the snapshot of the run at connect,
// then every event it publishes, a lag reported in-band as "resync".
#include "curator/pipeline/job.hpp"
#include "http/event_stream.hpp"

#include <boost/asio.hpp>

#include <cstddef>
#include <memory>
#include <vector>

namespace gf::handlers {

// The subscription is taken first, then the status is copied and the item
// table's entries are listed, so nothing published after the subscription
// is lost to this reader. The items themselves are read (under the table's
// read lock, a piece at a time) only as the connection takes them: a
// finished run of thousands of items is never held in memory once per
// reader.
struct JobSnapshot {
    async::Broadcast<curator::SharedJobEvent>::Receiver receiver;
    curator::SseEvent status;
    // The table is node-based and its entries are replaced, never erased, so
    // these stay valid while the job lives; they are read only under its lock.
    std::vector<const curator::JobItem*> items;
    // Not an owner: the stream does not keep a run alive. A run dropped from
    // the registry ends the snapshot where it is.
    std::weak_ptr<curator::CuratorJob> job;
    bool worker_available = true;
    // The run's newest log lines (and its error) sent before the reader
    // subscribed: a reload or a second tab still sees why a run failed.
    std::vector<curator::SharedJobEvent> log;
};
// `subscription` must have been taken before anything else was read.
boost::asio::awaitable<JobSnapshot> job_snapshot(std::shared_ptr<curator::CuratorJob> job, bool worker_available,
                                                 curator::CuratorJob::Subscription subscription);

// What one reader may have waiting in the server (sent, not yet written to
// its connection). The snapshot waits below it; live events that find it
// full are left out and reported by one "resync" once there is room again.
inline constexpr std::size_t subscriber_buffer_cap = 256 * 1024;

// Yields the snapshot, then the live events until the channel closes.
http::EventProducer job_event_stream(JobSnapshot snapshot);

// One zero "status" event, then silence (keep-alives) until the client
// leaves; it holds no job.
http::EventProducer zero_status_stream();

}  // namespace gf::handlers
