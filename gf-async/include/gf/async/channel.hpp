#pragma once
// Bounded multi-producer, multi-consumer queue between pipeline stages.
#include <boost/asio.hpp>

#include <cstddef>
#include <optional>

namespace gf::async {

namespace asio = boost::asio;

template <typename T>
class Channel {
public:
    explicit Channel(std::size_t capacity);

    // Waits while full. False when the channel is closed (value dropped).
    asio::awaitable<bool> send(T value);
    // False when full or closed; the value stays with the caller on failure.
    bool try_send(T& value);
    // Waits while empty. Nullopt once closed and drained.
    asio::awaitable<std::optional<T>> receive();
    std::optional<T> try_receive();
    // No more sends; receivers drain what is queued, then see nullopt.
    void close();
    bool is_closed() const;
    std::size_t size() const;
};

}  // namespace gf::async
