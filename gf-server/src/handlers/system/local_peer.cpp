/*
 * Decides from the peer's address alone whether a request comes from this computer, and builds the
 * refusal shared by the local-only handlers.
 */
#include "handlers/system/local_peer.hpp"

namespace gf::handlers {

bool is_local_peer(const boost::asio::ip::tcp::endpoint& peer) {
    auto addr = peer.address();
    if (addr.is_v4()) return addr.to_v4().to_bytes()[0] == 127;
    return addr.to_v6() == boost::asio::ip::address_v6::loopback();
}

http::Response not_local_refusal() {
    return http::text_reply(403, "Only available from the computer running Gleanfold.");
}

}  // namespace gf::handlers
