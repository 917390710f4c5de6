#pragma once
// A single value handed from one task to another; the receiver learns when
// the sender was dropped without sending.
#include <boost/asio.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace gf::async {

namespace asio = boost::asio;

template <typename T>
class OneshotSender {
public:
    // False when the receiver is gone. Only the first send counts.
    bool send(T value);
};

template <typename T>
class OneshotReceiver {
public:
    // The value, or nullopt when the sender was destroyed without sending.
    // Cancellable.
    asio::awaitable<std::optional<T>> receive();
};

template <typename T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot();

}  // namespace gf::async
