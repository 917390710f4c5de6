#pragma once
// Request pacing, Retry-After and the capped image body read.
#include "gf/client/errors.hpp"
#include "gf/client/http_client.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace gf::client {

// Spaces request starts of one source by `interval`; concurrent callers get
// consecutive slots. The lock covers only the arithmetic, never the sleep.
class RateLimiter {
public:
    using Clock = std::chrono::steady_clock;

    RateLimiter(std::string label, Clock::duration interval);

    const std::string& label() const { return label_; }
    Clock::duration interval() const { return interval_; }

    // Completes when the caller may send; the slot is reserved for it.
    asio::awaitable<void> acquire();
    // No request through this limiter starts before now + delay.
    void push_back(Clock::duration delay);
    // The reserved next slot (for tests and logs).
    Clock::time_point next_slot() const;

private:
    std::string label_;
    struct Slot {
        std::mutex m;
        Clock::time_point next;
    };
    std::shared_ptr<Slot> slot_;
    Clock::duration interval_;
};

// Wait in whole seconds, 0-60, from a Retry-After header (seconds or HTTP date).
std::optional<std::uint64_t> parse_retry_after(const Headers& headers);
std::optional<std::uint64_t> parse_retry_after_value(std::string_view value, std::int64_t now_unix);

inline constexpr std::uint64_t kImageBodyCap = 134217728;  // 128 MiB
// API replies of every source are JSON read whole, never this large.
inline constexpr std::uint64_t kApiBodyCap = 32ull << 20;  // 32 MiB

// Transport "response too large (> 33554432 bytes): {url}", for an API reply over kApiBodyCap.
ClientError api_reply_too_large(std::string_view url);

// Sends an image request and reads a 2xx body under kImageBodyCap. Over the
// cap: Transport "image too large ({} bytes > {}): {}" (announced) or
// "image too large (> {} bytes): {}" (streamed). A non-2xx reply comes back
// with its body unread; other failures are transport_error_text.
asio::awaitable<std::expected<HttpResponse, ClientError>> read_body_capped(HttpClient& client, HttpRequest request,
                                                                           std::uint64_t cap = kImageBodyCap);

}  // namespace gf::client
