#include "http/h2_connection.hpp"

#include "http/body_budget.hpp"
#include "http/connection_deadline.hpp"
#include "http/h2_exchange.hpp"
#include "http/memory_return.hpp"

#include "gf/log/log.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace gf::http {

using namespace boost::asio::experimental::awaitable_operators;
using asio::ip::tcp;

namespace {

constexpr const char* log_target = "Gleanfold::http";
// Enough for every stream to hold a full window of unread body without one
// stream's backlog stalling the others.
constexpr std::int32_t connection_window = static_cast<std::int32_t>(h2_max_concurrent_streams) * 65535;
constexpr std::size_t write_batch = 256 * 1024;
// What an answered stream may still upload before it is reset instead.
constexpr std::size_t discard_limit = 8u << 20;
// A connection that ran this many exchanges hands memory back at its end.
constexpr std::size_t busy_connection_exchanges = 64;

H2Connection& self_of(void* user_data) { return *static_cast<H2Connection*>(user_data); }

H2Stream* stream_of(nghttp2_session* session, std::int32_t id) {
    return static_cast<H2Stream*>(nghttp2_session_get_stream_user_data(session, id));
}

std::vector<nghttp2_nv> as_nv(const std::vector<Headers::Field>& fields) {
    std::vector<nghttp2_nv> nv;
    nv.reserve(fields.size());
    for (const auto& [name, value] : fields) {
        nv.push_back(nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                                reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(),
                                value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    return nv;
}

}  // namespace

struct H2Connection::Callbacks {
    // Frames the stream's outbox; parks the stream (DEFERRED) while it is
    // empty and the body is not finished, and tells its task that room is
    // free. An emptied outbox gives its memory back: a stream that then
    // waits on the peer holds no buffer.
    static ssize_t read_outbox(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                               std::uint32_t* flags, nghttp2_data_source* source, void* user_data) {
        auto& st = *static_cast<H2Stream*>(source->ptr);
        const auto now = std::chrono::steady_clock::now();
        st.progress_at = now;
        if (st.abandoned) return NGHTTP2_ERR_DEFERRED;
        std::size_t avail = st.buffered();
        if (avail == 0) {
            if (st.out_eof) {
                *flags |= NGHTTP2_DATA_FLAG_EOF;
                return 0;
            }
            st.deferred = true;
            st.changed.notify_all();
            return NGHTTP2_ERR_DEFERRED;
        }
        std::size_t n = std::min(avail, length);
        std::memcpy(buf, st.outbox.data() + st.out_pos, n);
        st.out_pos += n;
        self_of(user_data).data_progress_at_ = now;
        if (st.buffered() == 0) {
            std::string().swap(st.outbox);
            st.out_pos = 0;
            if (st.out_eof) *flags |= NGHTTP2_DATA_FLAG_EOF;
            st.changed.notify_all();
        }
        return static_cast<ssize_t>(n);
    }

    // A HEADERS frame on a stream id below the highest one used opens no
    // stream; unless it is a trailer of an open stream or comes after our
    // reset, it is a connection error. nghttp2 only ignores such a frame.
    static int begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user_data) {
        if (hd->type != NGHTTP2_HEADERS) return 0;
        auto& self = self_of(user_data);
        const std::int32_t id = hd->stream_id;
        if (id > self.highest_stream_id_) {
            self.highest_stream_id_ = id;
            return 0;
        }
        if (self.streams_.count(id) || nghttp2_session_find_stream(session, id) || self.reset_by_us(id)) return 0;
        log::debug(log_target, "HTTP/2 connection failed", {{"error", std::string("HEADERS on a stream id already passed")}});
        nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
        return 0;
    }

    static int begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        auto& self = self_of(user_data);
        auto st = std::make_shared<H2Stream>(frame->hd.stream_id);
        nghttp2_session_set_stream_user_data(session, st->id, st.get());
        self.streams_[st->id] = std::move(st);
        return 0;
    }

    static int header(nghttp2_session* session, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                      void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
        H2Stream* st = stream_of(session, frame->hd.stream_id);
        if (!st || st->refused) return 0;
        auto& self = self_of(user_data);
        // A field pointing at the HPACK table costs a byte on the wire and
        // its whole size here.
        if (!self.take_head_room(*st, namelen + valuelen + 32)) {
            st->refused = true;
            self.release_head(*st);
            st->head = H2RequestHead{};
            return 0;
        }
        std::string_view n(reinterpret_cast<const char*>(name), namelen);
        std::string_view v(reinterpret_cast<const char*>(value), valuelen);
        // Refusing a field resets just this stream.
        return add_request_field(st->head, n, v) ? 0 : NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }

    static int frame_recv(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        H2Stream* st = stream_of(session, frame->hd.stream_id);
        if (!st) return 0;
        auto& self = self_of(user_data);
        if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
            st->remote_ended = true;
            st->changed.notify_all();
        }
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            if (st->refused) {
                self.refused_due_.push_back(st->id);
                return 0;
            }
            auto it = self.streams_.find(st->id);
            if (it != self.streams_.end()) self.start_exchange(it->second);
        }
        return 0;
    }

    static int data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                          std::size_t len, void* user_data) {
        H2Stream* st = stream_of(session, stream_id);
        if (!st) {
            self_of(user_data).connection_consume_due_ += len;
            return 0;
        }
        if (st->answered) {
            self_of(user_data).discard(*st, len);
            return 0;
        }
        st->inbox.append(reinterpret_cast<const char*>(data), len);
        st->unconsumed += len;
        self_of(user_data).bytes_buffered_ += len;
        st->changed.notify_all();
        return 0;
    }

    static int frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
        if (frame->hd.type == NGHTTP2_RST_STREAM) self_of(user_data).remember_reset(frame->hd.stream_id);
        if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
        if (!(frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) return 0;
        H2Stream* st = stream_of(session, frame->hd.stream_id);
        if (st && !st->remote_ended) self_of(user_data).answered_early(*st);
        return 0;
    }

    static int stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
        self_of(user_data).stream_closed(stream_id);
        return 0;
    }
};

H2Connection::H2Connection(tcp::socket socket, std::shared_ptr<const Application> app,
                           std::shared_ptr<async::LatchedNotifier> stop, ServeOptions options)
    : socket_(std::move(socket)), app_(std::move(app)), stop_(std::move(stop)), options_(std::move(options)) {
    boost::system::error_code ec;
    peer_ = socket_.remote_endpoint(ec);
    socket_.set_option(tcp::no_delay(true), ec);

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, &Callbacks::begin_frame);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, &Callbacks::begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, &Callbacks::header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, &Callbacks::frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, &Callbacks::data_chunk);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, &Callbacks::frame_send);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, &Callbacks::stream_close);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Body bytes are handed back to flow control only once a handler reads
    // them: an unread body costs at most one stream window of memory.
    nghttp2_option_set_no_auto_window_update(opt, 1);
    if (nghttp2_session_server_new2(&session_, cbs, this, opt) != 0) session_ = nullptr;
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
}

H2Connection::~H2Connection() {
    if (session_) nghttp2_session_del(session_);
}

asio::awaitable<void> serve_h2(tcp::socket socket, std::shared_ptr<const Application> app,
                               std::shared_ptr<async::LatchedNotifier> stop, ServeOptions options,
                               std::string first_bytes) {
    auto conn = std::make_shared<H2Connection>(std::move(socket), std::move(app), std::move(stop),
                                               std::move(options));
    auto op = conn->run(std::move(first_bytes));
    co_await std::move(op);
}

asio::awaitable<void> H2Connection::run(std::string first_bytes) {
    if (session_) {
        std::array<nghttp2_settings_entry, 2> settings{{
            {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, h2_max_concurrent_streams},
            {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(h2_header_list_limit)},
        }};
        bool ready = nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0 &&
                     nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, connection_window) == 0 &&
                     feed(reinterpret_cast<const std::uint8_t*>(first_bytes.data()), first_bytes.size());
        if (ready) {
            auto serving = read_loop() || write_loop() || watch_stop() || watch_idle() || watch_writes();
            co_await std::move(serving);
        }
    }
    close_all();
    if (write_stalled_) {
        log::debug(log_target, "HTTP/2 connection closed: the peer took nothing within the write deadline");
        abort_connection(socket_);
    } else {
        // The GOAWAY and what went before it may still wait for the peer.
        auto closing =
            close_when_taken(socket_, options_.write_timeout, sent_, std::chrono::steady_clock::duration::zero(), *stop_);
        co_await std::move(closing);
    }
    // Stream tasks still hold the session; it goes when the last of them ends.
    while (tasks_ > 0) co_await task_ended_.wait();
    // Many streams or large buffers leave the allocator holding their memory.
    if (exchanges_run_ >= busy_connection_exchanges || bytes_buffered_ >= large_reply_bytes)
        return_freed_memory_soon(socket_.get_executor());
}

asio::awaitable<void> H2Connection::read_loop() {
    std::array<std::uint8_t, 16384> buf;
    for (;;) {
        auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (ec) co_return;
        if (!feed(buf.data(), n)) co_return;
    }
}

bool H2Connection::feed(const std::uint8_t* data, std::size_t n) {
    bool failed = false;
    auto pass = [this, &failed](std::string_view bytes) {
        if (ended_by_us_) return false;  // what follows is not looked at
        ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
        if (rv < 0) {
            log::debug(log_target, "HTTP/2 connection failed", {{"error", std::string(nghttp2_strerror(static_cast<int>(rv)))}});
            failed = true;
            return false;
        }
        return true;
    };
    auto settings = [this, &pass](std::string_view payload, std::string_view frame) {
        if (!ended_by_us_ && window_would_overflow(payload)) {
            log::debug(log_target, "HTTP/2 connection failed", {{"error", std::string("a stream's window would overflow")}});
            nghttp2_session_terminate_session(session_, NGHTTP2_FLOW_CONTROL_ERROR);
            ended_by_us_ = true;
            return false;
        }
        return pass(frame);
    };
    inbound_.take(std::string_view(reinterpret_cast<const char*>(data), n), pass, settings);
    if (failed) return false;
    settle_deferred();
    wake();
    return true;
}

// A new SETTINGS_INITIAL_WINDOW_SIZE moves every open stream's window by
// its difference to the old one; nghttp2 answers a window pushed past the
// largest one with a stream reset, where it is the connection's error.
bool H2Connection::window_would_overflow(std::string_view payload) {
    constexpr std::int64_t largest = 0x7fffffff;
    const std::int64_t old_initial =
        nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
    bool overflow = false;
    each_setting(payload, [&](std::uint16_t id, std::uint32_t value) {
        if (id != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE || value > largest) return;
        const std::int64_t delta = static_cast<std::int64_t>(value) - old_initial;
        if (delta <= 0) return;
        for (const auto& [sid, st] : streams_) {
            const std::int32_t window = nghttp2_session_get_stream_remote_window_size(session_, sid);
            if (window >= 0 && window + delta > largest) overflow = true;
        }
    });
    return overflow;
}

void H2Connection::remember_reset(std::int32_t id) {
    recent_resets_.push_back(id);
    if (recent_resets_.size() > recent_resets_kept) recent_resets_.pop_front();
}

bool H2Connection::reset_by_us(std::int32_t id) const {
    return std::find(recent_resets_.begin(), recent_resets_.end(), id) != recent_resets_.end();
}

asio::awaitable<bool> H2Connection::write_out(const std::string& out) {
    writing_ = true;
    write_started_.notify_all();
    std::size_t sent = 0;
    while (sent < out.size()) {
        auto [ec, n] = co_await socket_.async_write_some(asio::buffer(out.data() + sent, out.size() - sent),
                                                         asio::as_tuple(asio::use_awaitable));
        if (ec) break;
        sent += n;
        sent_ += n;
    }
    writing_ = false;
    co_return sent == out.size();
}

asio::awaitable<void> H2Connection::write_loop() {
    std::string out;
    for (;;) {
        wake_pending_ = false;
        out.clear();
        if (!collect(out)) co_return;
        if (!out.empty()) {
            if (!co_await write_out(out)) co_return;
            // A large batch (a burst of big frames) is not kept for the
            // next few bytes.
            if (out.capacity() > 2 * write_batch) std::string().swap(out);
            continue;
        }
        // Both false: GOAWAY is out and no stream is left, or the session
        // has ended itself after a protocol error.
        if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) co_return;
        if (!wake_pending_) co_await writer_wake_.wait();
    }
}

bool H2Connection::collect(std::string& out) {
    while (out.size() < write_batch) {
        const std::uint8_t* data = nullptr;
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n < 0) {
            log::debug(log_target, "HTTP/2 connection failed", {{"error", std::string(nghttp2_strerror(static_cast<int>(n)))}});
            return false;
        }
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
            settle_deferred();
            continue;
        }
        if (!settle_deferred()) break;
    }
    return true;
}

// True when it queued something to send.
bool H2Connection::settle_deferred() {
    bool queued = false;
    for (std::int32_t id : resets_due_) {
        if (nghttp2_session_find_stream(session_, id) &&
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR) == 0)
            queued = true;
    }
    resets_due_.clear();
    for (std::int32_t id : refused_due_) {
        if (nghttp2_session_find_stream(session_, id) &&
            nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM) == 0)
            queued = true;
    }
    refused_due_.clear();
    for (auto [id, n] : consume_due_) {
        if (nghttp2_session_find_stream(session_, id)) nghttp2_session_consume(session_, id, n);
        else nghttp2_session_consume_connection(session_, n);
        queued = true;
    }
    consume_due_.clear();
    if (connection_consume_due_ > 0) {
        nghttp2_session_consume_connection(session_, connection_consume_due_);
        connection_consume_due_ = 0;
        queued = true;
    }
    return queued;
}

asio::awaitable<void> H2Connection::watch_stop() {
    co_await stop_->wait();
    // Every stream already taken in is still answered; new ones are refused.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    // Uploads nobody reads any more are not waited for.
    for (auto& [id, st] : streams_)
        if (st->answered && !st->remote_ended) nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_NO_ERROR);
    wake();
    // Ends only by cancellation, when the connection itself ends.
    asio::steady_timer forever(socket_.get_executor(), asio::steady_timer::duration::max());
    co_await forever.async_wait(asio::use_awaitable);
}

// Sleeps until `due`; false once the connection's cancellation has come.
static asio::awaitable<bool> sleep_until(asio::steady_timer& timer, std::chrono::steady_clock::time_point due) {
    timer.expires_at(due);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto cs = co_await asio::this_coro::cancellation_state;
    co_return cs.cancelled() == asio::cancellation_type::none;
}

// A connection on which no exchange has run for the idle deadline is told
// GOAWAY and closed once that is out; a stream whose head never completed
// counts as idle, since no exchange was started for it.
asio::awaitable<void> H2Connection::watch_idle() {
    asio::steady_timer timer(socket_.get_executor());
    for (;;) {
        if (tasks_ > 0) {
            co_await task_ended_.wait();
            continue;
        }
        const auto due = idle_since_ + options_.idle_timeout;
        if (std::chrono::steady_clock::now() < due) {
            if (!co_await sleep_until(timer, due)) co_return;
            continue;
        }
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
        wake();
        // Ends only by cancellation, when the connection itself ends.
        timer.expires_at(asio::steady_timer::time_point::max());
        co_await timer.async_wait(asio::use_awaitable);
    }
}

// While bytes wait for the peer, in a socket write under way or in the
// kernel's send queue (where a reply that fit in it stays), the peer must
// take more of them within each write deadline, or the connection ends.
// Taken means acknowledged: the kernel grows its buffers for a shut window
// and accepts more, which is no progress of the peer's.
asio::awaitable<void> H2Connection::watch_writes() {
    using clock = std::chrono::steady_clock;
    asio::steady_timer timer(socket_.get_executor());
    std::uint64_t acked = 0;
    auto progress_at = clock::now();
    for (;;) {
        if (!writing_ && unacknowledged(socket_) == 0) {
            co_await write_started_.wait();
            acked = bytes_acknowledged(socket_, sent_);
            progress_at = clock::now();
            continue;
        }
        // Looked at well within the deadline, so that a peer that stops
        // just after a look is still cut close to it.
        const auto now = clock::now();
        if (const std::uint64_t now_acked = bytes_acknowledged(socket_, sent_); now_acked != acked) {
            acked = now_acked;
            progress_at = now;
        }
        const auto due = progress_at + options_.write_timeout;
        if (now >= due) {
            write_stalled_ = true;
            co_return;
        }
        if (!co_await sleep_until(timer, std::min(due, now + write_check_every(options_.write_timeout)))) co_return;
    }
}

void H2Connection::wake() {
    wake_pending_ = true;
    writer_wake_.notify_all();
}

void H2Connection::start_exchange(std::shared_ptr<H2Stream> st) {
    ++tasks_;
    ++exchanges_run_;
    // Posted: co_spawn would run the task inline, inside the session call.
    auto self = shared_from_this();
    auto exec = socket_.get_executor();
    asio::post(exec, [self, st = std::move(st), exec]() mutable {
        asio::co_spawn(exec, answer_stream(self, std::move(st)), [self](std::exception_ptr e) {
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    log::debug(log_target, "HTTP/2 stream ended with an error", {{"error", std::string(ex.what())}});
                } catch (...) {
                }
            }
            if (--self->tasks_ == 0) self->idle_since_ = std::chrono::steady_clock::now();
            self->task_ended_.notify_all();
        });
    });
}

// A reset with NO_ERROR would be the protocol's way to stop the upload, but
// clients such as curl 7.88 then report the finished exchange as failed.
void H2Connection::answered_early(H2Stream& st) {
    st.answered = true;
    st.inbox.clear();
    consume_due_.emplace_back(st.id, st.unconsumed);
    st.unconsumed = 0;
    if (stop_->is_set() || st.body_timed_out) resets_due_.push_back(st.id);
}

void H2Connection::discard(H2Stream& st, std::size_t n) {
    bool was_within = st.discarded <= discard_limit;
    st.discarded += n;
    consume_due_.emplace_back(st.id, n);
    if (was_within && st.discarded > discard_limit) resets_due_.push_back(st.id);
}

void H2Connection::stream_closed(std::int32_t id) {
    auto it = streams_.find(id);
    if (it == streams_.end()) return;
    H2Stream& st = *it->second;
    if (!st.taken) release_head(st);
    // Bytes nobody will read still count against the connection window.
    connection_consume_due_ += st.unconsumed;
    st.unconsumed = 0;
    st.closed = true;
    st.ended.set();
    st.changed.notify_all();
    streams_.erase(it);
}

void H2Connection::close_all() {
    alive_ = false;
    for (auto& [id, st] : streams_) {
        if (!st->taken) release_head(*st);
        st->closed = true;
        st->ended.set();
        st->changed.notify_all();
    }
    streams_.clear();
}

bool H2Connection::respond(H2Stream& st, const std::vector<Headers::Field>& fields, bool body) {
    if (!alive_ || st.closed) return false;
    auto nv = as_nv(fields);
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = &Callbacks::read_outbox;
    st.progress_at = std::chrono::steady_clock::now();
    if (body) bytes_buffered_ += st.buffered();
    int rv = nghttp2_submit_response(session_, st.id, nv.data(), nv.size(), body ? &provider : nullptr);
    wake();
    return rv == 0;
}

void H2Connection::append_output(H2Stream& st, std::string bytes) {
    if (!alive_ || st.closed || st.abandoned) return;
    bytes_buffered_ += bytes.size();
    if (st.buffered() == 0) {
        // Nothing was waiting: the stream's write deadline starts now.
        st.progress_at = std::chrono::steady_clock::now();
        st.outbox = std::move(bytes);
        st.out_pos = 0;
    } else {
        if (st.out_pos > 0) {
            st.outbox.erase(0, st.out_pos);
            st.out_pos = 0;
        }
        st.outbox.append(bytes);
    }
    output_ready(st);
}

void H2Connection::stalled(H2Stream& st) {
    if (!alive_ || st.closed || st.abandoned) return;
    st.abandoned = true;
    std::string().swap(st.outbox);
    st.out_pos = 0;
    if (std::chrono::steady_clock::now() - data_progress_at_ >= options_.write_timeout) {
        // GOAWAY ends every stream at once; the connection closes once it is out.
        log::debug(log_target, "HTTP/2 connection ended: no stream got a byte out within the write deadline");
        nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    } else {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
    }
    wake();
}

bool H2Connection::take_head_room(H2Stream& st, std::size_t n) {
    if (headers_held_ + n > options_.connection_header_budget) return false;
    if (options_.header_budget && !options_.header_budget->try_take(n)) return false;
    headers_held_ += n;
    st.head_room += n;
    return true;
}

void H2Connection::release_head(H2Stream& st) {
    if (st.head_room == 0) return;
    if (options_.header_budget) options_.header_budget->give_back(st.head_room);
    headers_held_ -= std::min(headers_held_, st.head_room);
    st.head_room = 0;
}

bool H2Connection::reserve_body(std::size_t n) {
    // A small body always has a share, as it has room on the server.
    const bool small = options_.body_budget && n <= options_.body_budget->limits().floor;
    if (!small && body_reserved_ > 0 && body_reserved_ + n > options_.connection_body_budget) return false;
    body_reserved_ += n;
    return true;
}

void H2Connection::release_body(std::size_t n) {
    body_reserved_ -= std::min(n, body_reserved_);
    body_room_.notify_all();
}

void H2Connection::finish_output(H2Stream& st) {
    if (!alive_ || st.closed) return;
    st.out_eof = true;
    output_ready(st);
}

void H2Connection::output_ready(H2Stream& st) {
    if (st.deferred) {
        st.deferred = false;
        nghttp2_session_resume_data(session_, st.id);
    }
    wake();
}

void H2Connection::consume(H2Stream& st, std::size_t n) {
    if (!alive_ || st.closed || n == 0) return;
    n = std::min(n, st.unconsumed);
    st.unconsumed -= n;
    nghttp2_session_consume(session_, st.id, n);
    wake();
}

void H2Connection::send_continue(H2Stream& st) {
    if (!alive_ || st.closed || st.continue_sent) return;
    st.continue_sent = true;
    std::vector<Headers::Field> fields{{":status", "100"}};
    auto nv = as_nv(fields);
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, st.id, nullptr, nv.data(), nv.size(), nullptr);
    wake();
}

void H2Connection::reset(H2Stream& st, std::uint32_t error_code) {
    if (!alive_ || st.closed) return;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st.id, error_code);
    wake();
}

}  // namespace gf::http
