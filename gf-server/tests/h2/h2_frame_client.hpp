#pragma once
// A client that writes its HTTP/2 frames itself, for the peers no library
// plays: a window that never opens, a body that stops short, a socket that
// is never read. Only the header blocks it receives go through nghttp2's
// HPACK decoder.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct nghttp2_hd_inflater;

namespace gf::test {

class H2FrameClient {
public:
    struct Options {
        // SETTINGS_INITIAL_WINDOW_SIZE announced in the preface; none: the default.
        std::optional<std::uint32_t> initial_window;
        // Extra room on the connection window, sent right after the preface.
        std::uint32_t connection_window_increment = 0;
        // SO_RCVBUF before connecting; 0: the system's.
        int receive_buffer = 0;
        // A field of 1 KiB or more goes into the peer's HPACK table, so that
        // repeating it, within a request or across them, costs a byte.
        bool index_fields = false;
    };
    struct Stream {
        int status = 0;
        std::string body;
        bool ended = false;  // END_STREAM from the server
        bool reset = false;
        std::uint32_t reset_code = 0;
        std::int64_t send_window = 65535;  // what this client may still send on it
    };

    explicit H2FrameClient(unsigned short port, Options options);
    explicit H2FrameClient(unsigned short port) : H2FrameClient(port, Options{}) {}
    ~H2FrameClient();
    H2FrameClient(const H2FrameClient&) = delete;
    H2FrameClient& operator=(const H2FrameClient&) = delete;

    using Fields = std::vector<std::pair<std::string, std::string>>;
    // HEADERS on a new stream: the pseudo-fields (an :authority naming this
    // port unless `fields` brings a host of its own) and then `fields`.
    std::int32_t request(const std::string& method, const std::string& path, const Fields& fields = {},
                         bool end_stream = true);
    // The same on a stream id of the caller's choosing, in or out of order.
    std::int32_t request_on(std::int32_t id, const std::string& method, const std::string& path,
                            const Fields& fields = {}, bool end_stream = true);
    // A SETTINGS frame of these entries (identifier, value).
    void settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries);
    // DATA frames of at most 16 KiB; the caller minds the windows.
    void data(std::int32_t id, std::string_view bytes, bool end_stream = false);
    // Opens the window of a stream (0: of the connection) by `increment`.
    void window_update(std::int32_t id, std::uint32_t increment);
    // Reads and answers frames until `until` holds, the peer closes or
    // `limit` passes; false unless `until` held.
    bool pump(const std::function<bool()>& until, std::chrono::milliseconds limit);
    // The same, for a moment, whatever holds.
    void pump_for(std::chrono::milliseconds span);

    // The socket, for a test that reads it (or stops reading it) itself.
    int fd() const { return fd_; }

    std::map<std::int32_t, Stream> streams;
    std::int64_t connection_send_window = 65535;
    bool goaway = false;
    std::uint32_t goaway_code = 0;
    bool closed = false;
    std::size_t bytes_received = 0;

private:
    void send_frame(std::uint8_t type, std::uint8_t flags, std::int32_t id, std::string_view payload);
    void handle(std::uint8_t type, std::uint8_t flags, std::int32_t id, std::string_view payload);

    int fd_ = -1;
    unsigned short port_;
    std::string in_;
    std::string header_block_;
    std::int32_t header_stream_ = 0;
    std::int32_t next_id_ = 1;
    std::uint32_t initial_window_ = 65535;  // the server's, for our sending
    nghttp2_hd_inflater* inflater_ = nullptr;
    bool index_fields_ = false;
    std::pair<std::string, std::string> table_entry_;  // the one field in the peer's table
};

}  // namespace gf::test
