#include "http/event_stream.hpp"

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

namespace {

asio::awaitable<bool> push(std::shared_ptr<SseChannel> ch, std::string wire) {
    if (!ch || !ch->is_open()) co_return false;
    auto op = ch->async_send(boost::system::error_code{}, std::move(wire), asio::as_tuple(asio::use_awaitable));
    auto [ec] = co_await std::move(op);
    co_return !ec;
}

}  // namespace

asio::awaitable<bool> EventSink::send(const SseEvent& ev) const { return push(ch_, format_sse(ev)); }

asio::awaitable<bool> EventSink::send(std::string_view event, std::string_view data) const {
    SseEvent ev{std::string(event), std::nullopt, std::string(data)};
    return push(ch_, format_sse(ev));
}

asio::awaitable<bool> EventSink::send_text(std::string wire) const { return push(ch_, std::move(wire)); }

bool EventSink::is_open() const { return ch_ && ch_->is_open(); }

}  // namespace gf::http
