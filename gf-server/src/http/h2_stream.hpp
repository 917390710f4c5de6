#pragma once
// What one HTTP/2 stream carries between the session callbacks and the task
// that answers it. Touched only on the connection's strand.
#include "http/h2_fields.hpp"

#include "gf/async/notifier.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace gf::http {

struct H2Stream {
    explicit H2Stream(std::int32_t stream_id) : id(stream_id) {}

    std::int32_t id;
    H2RequestHead head;  // until the request task takes it
    // What the decoded head holds of the connection's and the server's
    // header budgets, given back once the handler has its inputs.
    std::size_t head_room = 0;
    bool refused = false;  // no room for its head: reset with REFUSED_STREAM
    bool taken = false;    // the request task owns the head now

    // Request body bytes not yet read by the handler. They stay unconsumed
    // (no WINDOW_UPDATE) until read, so the peer can send at most one window
    // ahead of the handler.
    std::string inbox;
    std::size_t unconsumed = 0;
    bool remote_ended = false;
    bool continue_sent = false;
    // Our answer is complete while the body is still coming: the rest is
    // taken in and dropped, so the client can finish its upload cleanly.
    bool answered = false;
    std::size_t discarded = 0;

    // The request body's read ran past its deadline: once answered, the
    // rest of the upload is refused rather than taken in.
    bool body_timed_out = false;

    // Response body bytes the data callback has not yet framed: the one
    // buffer a stream holds, given back whenever it has been framed.
    std::string outbox;
    std::size_t out_pos = 0;
    bool out_eof = false;
    bool deferred = false;   // the data callback is parked until more output arrives
    bool abandoned = false;  // the answer was given up; the reset is on its way
    // When the data callback last ran for this stream (or the answer was
    // submitted): the stream's write-progress deadline counts from here.
    std::chrono::steady_clock::time_point progress_at{};

    bool closed = false;              // reset by either side, finished, or the connection is gone
    async::Notifier changed;          // body bytes in, output drained, closed
    async::LatchedNotifier ended;     // set with `closed`, for waits raced against others

    std::size_t buffered() const { return outbox.size() - out_pos; }
};

}  // namespace gf::http
