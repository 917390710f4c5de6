#pragma once
// A fixed number of slots that tasks take in turn, first come first served.
// A task waiting for one holds no thread; the slot goes back when its Held
// is destroyed. Slot sets that tasks may still hold at exit are made once
// and never destroyed.
#include "gf/async/channel.hpp"

#include <cstddef>

namespace gf::async {

class Slots {
public:
    explicit Slots(std::size_t count);
    Slots(const Slots&) = delete;
    Slots& operator=(const Slots&) = delete;

    class Held {
    public:
        explicit Held(Slots* owner) : owner_(owner) {}
        Held(Held&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Held(const Held&) = delete;
        Held& operator=(const Held&) = delete;
        Held& operator=(Held&&) = delete;
        ~Held();

    private:
        Slots* owner_;
    };

    // Waits for a free slot. Cancellable: a cancelled wait takes none.
    asio::awaitable<Held> take();

private:
    Channel<char> tokens_;
};

}  // namespace gf::async
