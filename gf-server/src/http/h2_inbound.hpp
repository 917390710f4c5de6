#pragma once
// Splits what an HTTP/2 client sends into what the session may take at once
// and whole SETTINGS frames, which are held back until complete so that the
// connection can judge them before the session applies them. Every other
// frame passes through as it arrives; only a frame header cut by a read is
// copied.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace gf::http {

class H2Inbound {
public:
    // Bytes of the client preface still to pass before the first frame.
    explicit H2Inbound(std::size_t preface) : preface_left_(preface) {}

    // Hands `data` on in order: `pass` for bytes the session may take, and
    // `settings` for a whole SETTINGS frame (header included) whose payload
    // it gets to judge first. Stops, returning false, as soon as either
    // says no.
    bool take(std::string_view data, const std::function<bool(std::string_view)>& pass,
              const std::function<bool(std::string_view payload, std::string_view frame)>& settings);

private:
    static constexpr std::size_t header_size = 9;
    std::size_t preface_left_;
    std::string header_;       // a frame header not yet whole
    std::size_t payload_left_ = 0;
    bool holding_ = false;     // the current frame is a SETTINGS frame
    std::string held_;
};

// The entries of a SETTINGS payload, six bytes each: identifier and value.
void each_setting(std::string_view payload, const std::function<void(std::uint16_t, std::uint32_t)>& f);

}  // namespace gf::http
