/*
 * Spaces out requests, reads Retry-After values and sends requests with a cap on the body size.
 * The limiter's state is one time point in a slot guarded by a mutex: acquire() reserves that
 * time, moves it on by the interval and then sleeps, while push_back() can only move it later. The
 * header parser yields a wait of 0 to 60 seconds, or nothing if it cannot read the value.
 * read_body_capped turns failures of the HTTP client into ClientError.
 */
#include "gf/client/ratelimit.hpp"

#include "gf/client/durations.hpp"
#include "gf/client/text.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <charconv>
#include <ctime>

namespace gf::client {

RateLimiter::RateLimiter(std::string label, Clock::duration interval)
    : label_(std::move(label)), slot_(std::make_shared<Slot>()), interval_(interval) {
    // The first acquire() therefore goes through without waiting.
    slot_->next = Clock::now();
}

asio::awaitable<void> RateLimiter::acquire() {
    auto now = Clock::now();
    Clock::time_point slot;
    {
        // The slot is reserved under the lock, and the lock is released before the coroutine
        // suspends; holding it across co_await would block other callers for the whole wait.
        std::lock_guard lock(slot_->m);
        // With an interval of 2 s, three calls at time 0 get the slots 0, 2 and 4. After an idle
        // spell the slot is now, so unused time does not build up into a burst.
        slot = std::max(slot_->next, now);
        slot_->next = saturating_add(slot, interval_);
    }
    if (slot > now) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        timer.expires_after(slot - now);
        co_await timer.async_wait(asio::use_awaitable);
    }
}

void RateLimiter::push_back(Clock::duration delay) {
    std::lock_guard lock(slot_->m);
    // The later time wins, so a short delay cannot undo a longer one. Callers already asleep in
    // acquire() keep the slot they were given.
    slot_->next = std::max(slot_->next, saturating_add(Clock::now(), delay));
}

RateLimiter::Clock::time_point RateLimiter::next_slot() const {
    std::lock_guard lock(slot_->m);
    return slot_->next;
}

namespace {

template <typename T>
std::optional<T> signed_number(std::string_view s) {
    // from_chars does not accept a leading "+", so it is taken off first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    T v{};
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size()) return std::nullopt;
    return v;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::vector<std::string_view> words(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && is_space(s[i])) ++i;
        std::size_t j = i;
        while (j < s.size() && !is_space(s[j])) ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// Days from 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
    // January and February count as the last months of the year before, which puts the leap day at
    // the end of the counted year.
    y -= m <= 2;
    // Division truncates towards zero, so negative years are shifted by 399 to round down.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1 January 1970 the era is 4 and doe is 135080; 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

}  // namespace

// Reads either a number of seconds or an HTTP date, and caps both at 60. A date 30 seconds after
// now_unix gives 30, one ten minutes ahead gives 60, and one already past gives 0.
std::optional<std::uint64_t> parse_retry_after_value(std::string_view v, std::int64_t now_unix) {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    {
        auto digits = v;
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        bool all = !digits.empty();
        for (char c : digits) all = all && c >= '0' && c <= '9';
        if (all) {
            auto n = signed_number<std::uint64_t>(v);
            // "120" gives 60. A digit string too long for 64 bits yields no number, falls through
            // to the date branch and ends there as nullopt, since it has no comma.
            if (n) return std::min<std::uint64_t>(*n, 60);
        }
    }
    // What stands before the comma, normally the weekday, is not compared with the date.
    auto comma = v.find(", ");
    if (comma == std::string_view::npos) return std::nullopt;
    auto w = words(v.substr(comma + 2));
    // Day, month, year and time are needed. A zone after them is not read; the time is taken as
    // UTC.
    if (w.size() < 4) return std::nullopt;
    static constexpr std::string_view months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    auto day = signed_number<std::int64_t>(w[0]);
    // Month 0 means that no name matched; the names are compared with exact case.
    std::int64_t month = 0;
    for (int i = 0; i < 12; ++i)
        if (w[1] == months[i]) month = i + 1;
    auto year = signed_number<std::int64_t>(w[2]);
    if (!day || !month || !year) return std::nullopt;
    std::vector<std::int64_t> hms;
    std::string_view t = w[3];
    for (int i = 0; i < 3; ++i) {
        auto colon = t.find(':');
        auto part = t.substr(0, colon);
        auto n = signed_number<std::int64_t>(part);
        if (!n) return std::nullopt;
        hms.push_back(*n);
        if (colon == std::string_view::npos) {
            // Hours, minutes and seconds must all be there: "08:49" runs out of colons at the
            // second part and is refused.
            if (i < 2) return std::nullopt;
            break;
        }
        t = t.substr(colon + 1);
    }
    if (now_unix < 0) return std::nullopt;
    std::int64_t target = days_from_civil(*year, month, *day) * 86400 + hms[0] * 3600 + hms[1] * 60 + hms[2];
    std::int64_t wait = target - now_unix;
    if (wait <= 0) return 0;
    return static_cast<std::uint64_t>(std::min<std::int64_t>(wait, 60));
}

std::optional<std::uint64_t> parse_retry_after(const Headers& headers) {
    for (auto& [k, v] : headers) {
        // The length test skips other headers before lower_ascii has to run on them.
        if (k.size() != 11) continue;
        // The first Retry-After header decides, even when its value cannot be read.
        if (lower_ascii(k) == "retry-after") return parse_retry_after_value(v, static_cast<std::int64_t>(std::time(nullptr)));
    }
    return std::nullopt;
}

ClientError api_reply_too_large(std::string_view url) {
    return ClientError::transport(fmt::format("response too large (> {} bytes): {}", kApiBodyCap, upstream_preview(url)));
}

asio::awaitable<std::expected<HttpResponse, ClientError>> read_body_capped(HttpClient& client, HttpRequest request,
                                                                           std::uint64_t cap) {
    request.body_limit = cap;
    request.body_only_on_success = true;
    // The text for error messages is taken now because request is moved into send() below.
    const std::string url = upstream_preview(request.url);
    auto r = co_await client.send(std::move(request));
    if (!r) {
        const auto& e = r.error();
        if (e.kind == HttpError::Kind::BodyTooLarge) {
            // With an announced length the message can name the real size; otherwise it can only
            // say that the cap was passed.
            if (e.announced_length)
                co_return std::unexpected(ClientError::transport(
                    fmt::format("image too large ({} bytes > {}): {}", *e.announced_length, cap, url)));
            co_return std::unexpected(ClientError::transport(fmt::format("image too large (> {} bytes): {}", cap, url)));
        }
        co_return std::unexpected(transport_error_text(e));
    }
    co_return std::move(*r);
}

}  // namespace gf::client
