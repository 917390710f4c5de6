#pragma once
// The newest lines of training output, numbered for the whole life of the
// process so that a reconnecting browser can ask for what it missed.
#include "train/train_event.hpp"

#include <boost/circular_buffer.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace gf::train {

inline constexpr std::size_t log_ring_capacity = 400;

class LogRing {
public:
    explicit LogRing(std::size_t capacity = log_ring_capacity) : lines_(capacity) {}
    LogRing(const LogRing&) = delete;
    LogRing& operator=(const LogRing&) = delete;

    // Numbers the line, drops the oldest when full, and hands back a copy.
    TrainLogLine push(std::string stream, std::string text);
    // The sequence counter goes on: numbers stay unique across steps.
    void clear();
    std::vector<TrainLogLine> copy() const;
    // Lines ever pushed.
    std::uint64_t seq() const { return seq_.load(); }

private:
    mutable std::mutex mu_;
    boost::circular_buffer<TrainLogLine> lines_;
    std::atomic<std::uint64_t> seq_{0};
};

}  // namespace gf::train
