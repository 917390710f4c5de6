#include "train/log_ring.hpp"

namespace gf::train {

TrainLogLine LogRing::push(std::string stream, std::string text) {
    std::lock_guard lock(mu_);
    // Numbered under the lock, so the ring stays in ascending order.
    std::uint64_t seq = seq_.fetch_add(1) + 1;
    lines_.push_back(TrainLogLine{seq, std::move(stream), std::move(text)});
    return lines_.back();
}

void LogRing::clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
}

std::vector<TrainLogLine> LogRing::copy() const {
    std::lock_guard lock(mu_);
    return {lines_.begin(), lines_.end()};
}

}  // namespace gf::train
