#include "train/stream_reader.hpp"

#include "train/line_text.hpp"

namespace gf::train {

namespace {

struct SetOnExit {
    std::shared_ptr<async::LatchedNotifier> n;
    ~SetOnExit() { n->set(); }
};

}  // namespace

asio::awaitable<void> train_stream_reader(std::shared_ptr<TrainState> state, core::Pipe pipe, std::string stream,
                                          std::shared_ptr<async::LatchedNotifier> finished) {
    SetOnExit done{std::move(finished)};
    std::string buffer;
    for (;;) {
        boost::system::error_code ec;
        auto op = asio::async_read_until(pipe, asio::dynamic_buffer(buffer), '\n',
                                         asio::redirect_error(asio::use_awaitable, ec));
        std::size_t n = co_await std::move(op);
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
