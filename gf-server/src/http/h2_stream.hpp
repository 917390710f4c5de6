#pragma once
// What one HTTP/2 stream carries between the session callbacks and the task
// that answers it. Touched only on the connection's strand.
#include "http/h2_fields.hpp"

#include "gf/async/notifier.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace gf::http {

struct H2Stream {
    explicit H2Stream(std::int32_t stream_id) : id(stream_id) {}

    std::int32_t id;
    H2RequestHead head;  // until the request task takes it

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

    // Response body bytes the data callback has not yet framed.
    std::string outbox;
    std::size_t out_pos = 0;
    bool out_eof = false;
    bool deferred = false;  // the data callback is parked until more output arrives

    bool closed = false;              // reset by either side, finished, or the connection is gone
    async::Notifier changed;          // body bytes in, output drained, closed
    async::LatchedNotifier ended;     // set with `closed`, for waits raced against others

    std::size_t buffered() const { return outbox.size() - out_pos; }
};

}  // namespace gf::http
