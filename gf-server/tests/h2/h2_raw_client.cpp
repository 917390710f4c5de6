/*
 * Drives an nghttp2 client session over a blocking loopback socket. Submitted requests and resets
 * are queued in the session and written out by flush, while run reads bytes, feeds them to the
 * session and flushes whatever it wants to answer. The session reports back through callbacks that
 * fill streams and goaway, so results change only while run is working. A failed read, write or
 * decode sets disconnected, which ends run.
 */
#include "h2_raw_client.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <stdexcept>

namespace gf::test {

namespace {

H2RawClient& self_of(void* p) { return *static_cast<H2RawClient*>(p); }

// The result points into both strings without copying them, so they must outlive the submit call
// that reads it.
nghttp2_nv field(const std::string& name, const std::string& value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

H2RawClient::H2RawClient(unsigned short port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* ud) -> int {
            std::string_view n(reinterpret_cast<const char*>(name), namelen);
            std::string_view v(reinterpret_cast<const char*>(value), valuelen);
            if (n == ":status") {
                int status = 0;
                std::from_chars(v.data(), v.data() + v.size(), status);
                // Interim 1xx answers are skipped, so a status other than 0 is the final one.
                if (status >= 200) self_of(ud).streams[frame->hd.stream_id].status = status;
            }
            return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cbs, [](nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t len,
                void* ud) -> int {
            self_of(ud).streams[id].body.append(reinterpret_cast<const char*>(data), len);
            return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        cbs, [](nghttp2_session*, std::int32_t id, std::uint32_t code, void* ud) -> int {
            auto& st = self_of(ud).streams[id];
            // Set for a normal end as well as for a reset; error_code tells them apart, being 0
            // for a normal end.
            st.closed = true;
            st.error_code = code;
            return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        cbs, [](nghttp2_session*, const nghttp2_frame* frame, void* ud) -> int {
            if (frame->hd.type == NGHTTP2_GOAWAY) self_of(ud).goaway = true;
            return 0;
        });
    // The object itself is the user data of each callback, so its address must stay the same while
    // the session lives; the deleted copy operations see to that. The session keeps its own copy
    // of the callback table, which can therefore be freed at once.
    nghttp2_session_client_new(&session_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Only queued here; the flush that follows writes it out behind the connection preface, which
    // nghttp2 adds itself.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
    flush();
}

H2RawClient::~H2RawClient() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) ::close(fd_);
}

std::int32_t H2RawClient::get(const std::string& path) {
    std::string authority = "127.0.0.1:" + std::to_string(port_);
    std::vector<std::pair<std::string, std::string>> fields{
        {":method", "GET"}, {":scheme", "http"}, {":authority", authority}, {":path", path}};
    std::vector<nghttp2_nv> nv;
    // The loop binds references to the strings in fields, not to copies, so the pointers in nv
    // stay valid until the submit call.
    for (const auto& [n, v] : fields) nv.push_back(field(n, v));
    std::int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), nullptr, nullptr);
    // Creates the entry right away, so a test can look the stream up before anything has come
    // back.
    streams[id];
    flush();
    return id;
}

void H2RawClient::reset(std::int32_t stream_id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
    flush();
}

void H2RawClient::flush() {
    for (;;) {
        const std::uint8_t* data = nullptr;
        // The returned bytes belong to the session and hold only until its next call, so the inner
        // loop sends them all before asking for more. Zero means that nothing is waiting.
        ssize_t n = nghttp2_session_mem_send(session_, &data);
        if (n <= 0) return;
        std::size_t sent = 0;
        while (sent < static_cast<std::size_t>(n)) {
            ssize_t w = ::send(fd_, data + sent, static_cast<std::size_t>(n) - sent, MSG_NOSIGNAL);
            if (w <= 0) {
                disconnected = true;
                return;
            }
            sent += static_cast<std::size_t>(w);
        }
    }
}

bool H2RawClient::run(const std::function<bool()>& until, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<std::uint8_t, 16384> buf;
    while (!until()) {
        if (disconnected || std::chrono::steady_clock::now() > deadline) return false;
        pollfd p{fd_, POLLIN, 0};
        // A timeout or an interrupted wait goes back to the top, where the condition and the
        // deadline are checked again at least every 50 ms or so.
        if (::poll(&p, 1, 50) <= 0) continue;
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) {
            disconnected = true;
            // The condition is asked once more, so a test that waits for the disconnect itself
            // gets true.
            return until();
        }
        if (nghttp2_session_mem_recv(session_, buf.data(), static_cast<std::size_t>(n)) < 0) {
            disconnected = true;
            return until();
        }
        // Reading can leave answers in the session, such as acknowledgements and window updates;
        // if they were not sent, a long body would stall once its window is used up.
        flush();
    }
    return true;
}

}  // namespace gf::test
