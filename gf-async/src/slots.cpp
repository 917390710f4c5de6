/*
 * Limits how many holders there are at once by keeping one token per free slot in a channel, which
 * take() draws from and a dying Held refills.
 */
#include "gf/async/slots.hpp"

namespace gf::async {

Slots::Slots(std::size_t count) : tokens_(count) {
    for (std::size_t i = 0; i < count; ++i) {
        char t = 0;
        tokens_.try_send(t);
    }
}

Slots::Held::~Held() {
    if (!owner_) return;
    char t = 0;
    owner_->tokens_.try_send(t);
}

asio::awaitable<Slots::Held> Slots::take() {
    auto got = tokens_.receive();
    (void)co_await std::move(got);
    co_return Held(this);
}

}  // namespace gf::async
