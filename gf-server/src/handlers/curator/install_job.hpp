#pragma once
// Making a new run the active one and registering it.
#include "curator/pipeline/curator.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>

namespace gf::handlers {

// Cancels whatever is active and puts `job` in its place while holding the
// active-job lock throughout registration, so two starts at the same time
// cannot both leave a run going: the one that loses is cancelled by the
// other. The registry then keeps the newest eight (the new run always, the
// run it displaced while that is still going).
boost::asio::awaitable<void> install_job(const std::shared_ptr<curator::Curator>& curator,
                                         std::shared_ptr<curator::CuratorJob> job);

}  // namespace gf::handlers
