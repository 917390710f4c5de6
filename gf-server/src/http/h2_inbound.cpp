/*
 * Cuts a client's byte stream, arriving in reads of any size, into preface, frame headers and
 * payloads. H2Inbound::take is a state machine whose position lives in its members, so a frame may
 * be split anywhere between two calls. each_setting decodes a payload such as the one take hands
 * to its settings callback.
 */
#include "http/h2_inbound.hpp"

#include <algorithm>

namespace gf::http {

namespace {

constexpr std::uint8_t settings_type = 0x4;
// A SETTINGS frame larger than this is no real client's; the session
// refuses it by the frame size, so it need not be held whole.
constexpr std::size_t settings_hold_most = 16384;

// The casts keep a byte of 0x80 or more from being sign-extended. Bytes 0, 1, 2 give 258.
std::uint32_t be24(const std::string& h) {
    return (std::uint32_t(std::uint8_t(h[0])) << 16) | (std::uint32_t(std::uint8_t(h[1])) << 8) | std::uint8_t(h[2]);
}

}  // namespace

bool H2Inbound::take(std::string_view data, const std::function<bool(std::string_view)>& pass,
                     const std::function<bool(std::string_view, std::string_view)>& settings) {
    while (!data.empty()) {
        if (preface_left_ > 0) {
            const std::size_t n = std::min(preface_left_, data.size());
            if (!pass(data.substr(0, n))) return false;
            preface_left_ -= n;
            data.remove_prefix(n);
            continue;
        }
        if (payload_left_ == 0 && !holding_) {
            const std::size_t n = std::min(header_size - header_.size(), data.size());
            header_.append(data.substr(0, n));
            data.remove_prefix(n);
            if (header_.size() < header_size) break;
            payload_left_ = be24(header_);
            const bool is_settings = std::uint8_t(header_[3]) == settings_type;
            if (is_settings && payload_left_ <= settings_hold_most) {
                holding_ = true;
                held_ = header_;
            } else if (!pass(header_)) {
                return false;
            }
            header_.clear();
            // A held frame without payload must fall through to be delivered now: its header may
            // end the data, and another turn of the loop would not come until the next read.
            if (!holding_ || payload_left_ > 0) continue;
        }
        const std::size_t n = std::min(payload_left_, data.size());
        if (holding_) held_.append(data.substr(0, n));
        else if (n > 0 && !pass(data.substr(0, n))) return false;
        payload_left_ -= n;
        data.remove_prefix(n);
        if (holding_ && payload_left_ == 0) {
            holding_ = false;
            // Both views given to the callback point into this local, so they are good only until
            // it returns.
            std::string frame = std::move(held_);
            held_.clear();
            if (!settings(std::string_view(frame).substr(header_size), frame)) return false;
        }
    }
    return true;
}

void each_setting(std::string_view payload, const std::function<void(std::uint16_t, std::uint32_t)>& f) {
    // A tail shorter than six bytes is ignored: 13 bytes yield two entries.
    for (std::size_t at = 0; at + 6 <= payload.size(); at += 6) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(payload.data() + at);
        const std::uint16_t id = static_cast<std::uint16_t>((p[0] << 8) | p[1]);
        const std::uint32_t value =
            (std::uint32_t(p[2]) << 24) | (std::uint32_t(p[3]) << 16) | (std::uint32_t(p[4]) << 8) | p[5];
        f(id, value);
    }
}

}  // namespace gf::http
