#include "train/stream_reader.hpp"

#include "train/line_text.hpp"

namespace gf::train {

namespace {

struct SetOnExit {
    std::shared_ptr<async::LatchedNotifier> n;
    ~SetOnExit() { n->set(); }
};

// Where a full buffer without a line feed is cut: at its end, or before a
// UTF-8 sequence it holds only the start of, so no character is split.
std::size_t cut_point(std::string_view bytes) {
    std::size_t size = bytes.size();
    for (std::size_t back = 1; back <= 4 && back <= size; ++back) {
        auto c = static_cast<unsigned char>(bytes[size - back]);
        if ((c & 0xC0) == 0x80) continue;
        std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return need > back && back < size ? size - back : size;
    }
    return size;
}

}  // namespace

asio::awaitable<void> train_stream_reader(std::shared_ptr<TrainState> state, core::Pipe pipe, std::string stream,
                                          std::shared_ptr<async::LatchedNotifier> finished) {
    SetOnExit done{std::move(finished)};
    std::string buffer;
    buffer.reserve(8192);
    for (;;) {
        boost::system::error_code ec;
        // The buffer never grows past the cap: a script that writes no line
        // feed gets its output cut into capped lines instead of filling the
        // server's memory.
        auto op = asio::async_read_until(pipe, asio::dynamic_buffer(buffer, max_train_line_bytes), '\n',
                                         asio::redirect_error(asio::use_awaitable, ec));
        std::size_t n = co_await std::move(op);
        if (ec == asio::error::not_found) {
            std::size_t cut = cut_point(buffer);
            push_train_log(*state, stream, train_line_text(std::string_view(buffer.data(), cut)));
            buffer.erase(0, cut);
            continue;
        }
        if (ec) {
            // A last line without a line feed still counts; a read error ends
            // the reader quietly with what it has pushed so far.
            if (ec == asio::error::eof && !buffer.empty()) push_train_log(*state, stream, train_line_text(buffer));
            co_return;
        }
        std::string_view line(buffer.data(), n);
        push_train_log(*state, stream, train_line_text(line));
        buffer.erase(0, n);
    }
}

}  // namespace gf::train
