#pragma once
// Fixed-capacity broadcast: send never waits; each receiver reads every event
// in order, and a receiver that fell more than `capacity` behind is told how
// many events it missed and continues with the oldest one still held.
#include <boost/asio.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

namespace gf::async {

namespace asio = boost::asio;

struct Lagged {
    std::uint64_t skipped;
};
struct Closed {};

template <typename T>
using Received = std::variant<T, Lagged, Closed>;

template <typename T>
class Broadcast {
public:
    class Receiver {
    public:
        // The next event, Lagged{n} once after an overrun, Closed after close()
        // when everything sent before it was read. Cancellable.
        asio::awaitable<Received<T>> receive();
        std::optional<Received<T>> try_receive();
    };

    explicit Broadcast(std::size_t capacity);

    // Queues a copy for every receiver; answers how many receivers exist.
    std::size_t send(T value);
    // A receiver that sees only events sent after this call.
    Receiver subscribe();
    std::size_t receiver_count() const;
    void close();
};

}  // namespace gf::async
