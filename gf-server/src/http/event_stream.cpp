#include "http/event_stream.hpp"

#include "http/memory_return.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <string_view>

namespace gf::http {

std::string format_sse(const SseEvent& ev) {
    std::string out;
    out.reserve(ev.data.size() + ev.event.size() + 32);
    append_sse(out, ev.event, ev.data, ev.id);
    return out;
}

void append_sse(std::string& out, std::string_view event, std::string_view data, const std::optional<std::string>& id) {
    if (!event.empty()) {
        out += "event: ";
        out += event;
        out += '\n';
    }
    if (id) {
        out += "id: ";
        out += *id;
        out += '\n';
    }
    // A line break inside the data would end the field early: each line gets
    // its own "data:" field and the reader joins them again with "\n".
    std::string_view rest = data;
    for (;;) {
        auto nl = rest.find_first_of("\r\n");
        out += "data: ";
        out += rest.substr(0, nl);
        out += '\n';
        if (nl == std::string_view::npos) break;
        std::size_t skip = (rest[nl] == '\r' && nl + 1 < rest.size() && rest[nl + 1] == '\n') ? 2 : 1;
        rest.remove_prefix(nl + skip);
    }
    out += '\n';
}

void SseBacklog::written(std::size_t n) {
    bytes_.fetch_sub(n, std::memory_order_relaxed);
    drained_.notify_all();
}

asio::awaitable<void> SseBacklog::wait_below(std::size_t level) {
    // Producer and transport share the connection's strand, so no write can
    // slip in between the test and the wait.
    while (bytes() >= level) co_await drained_.wait();
}

namespace {

asio::awaitable<bool> push(std::shared_ptr<SseChannel> ch, std::shared_ptr<SseBacklog> backlog, std::string wire) {
    if (!ch || !ch->is_open()) co_return false;
    const std::size_t n = wire.size();
    if (backlog) backlog->added(n);
    auto op = ch->async_send(boost::system::error_code{}, std::move(wire), asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    if (ec && backlog) backlog->written(n);
    co_return !ec;
}

}  // namespace

asio::awaitable<bool> EventSink::send(const SseEvent& ev) const { return push(ch_, backlog_, format_sse(ev)); }

asio::awaitable<bool> EventSink::send(std::string_view event, std::string_view data) const {
    SseEvent ev{std::string(event), std::nullopt, std::string(data)};
    return push(ch_, backlog_, format_sse(ev));
}

asio::awaitable<bool> EventSink::send_text(std::string wire) const { return push(ch_, backlog_, std::move(wire)); }

bool EventSink::is_open() const { return ch_ && ch_->is_open(); }

asio::awaitable<void> EventSink::wait_buffered_below(std::size_t level) const {
    if (!backlog_) co_return;
    auto op = backlog_->wait_below(level);
    co_await std::move(op);
}

namespace {

asio::awaitable<void> run_producer(EventProducer producer, std::shared_ptr<SseChannel> ch,
                                   std::shared_ptr<SseBacklog> backlog) {
    try {
        auto op = producer(EventSink(ch, std::move(backlog)));
        co_await std::move(op);
    } catch (const std::exception&) {
        // Cancelled or failed: the stream simply ends.
    }
    // A closed channel drops what it buffers, so the end travels in-band.
    auto [ec] = co_await ch->async_send(asio::error::eof, std::string(), asio::as_tuple(asio::use_awaitable));
    (void)ec;
}

}  // namespace

asio::awaitable<void> run_event_stream(EventProducer producer, EventPump pump) {
    using namespace asio::experimental::awaitable_operators;
    auto exec = co_await asio::this_coro::executor;
    auto ch = std::make_shared<SseChannel>(exec, 64);
    auto backlog = std::make_shared<SseBacklog>();
    auto cancel = std::make_shared<asio::cancellation_signal>();
    auto finished = std::make_shared<SseChannel>(exec, 1);
    asio::co_spawn(exec, run_producer(std::move(producer), ch, backlog),
                   asio::bind_cancellation_slot(cancel->slot(), [cancel, finished](std::exception_ptr) {
                       finished->try_send(boost::system::error_code{}, std::string{});
                   }));

    auto pumping = pump(*ch, *backlog);
    co_await std::move(pumping);

    ch->close();
    cancel->emit(asio::cancellation_type::terminal);
    asio::steady_timer bound(exec, std::chrono::seconds(2));
    auto settle = finished->async_receive(asio::as_tuple(asio::use_awaitable)) ||
                  bound.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(settle);
    // A stream may have held large batches; the allocator keeps freed
    // memory for itself unless asked.
    return_freed_memory_soon(exec);
}

}  // namespace gf::http
