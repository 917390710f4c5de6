/*
 * Speaks the client side of HTTP/2 frame by frame over a blocking loopback socket. Requests are
 * encoded by hand into HPACK blocks and go out through send_frame; what the server sends is
 * gathered and cut into frames by pump, which passes each to handle to update the public stream,
 * window and connection state. Nothing is read unless pump runs, so SETTINGS and PING also go
 * unanswered until then. Send windows are counted but not enforced, and receive windows are
 * reopened only by window_update, which lets a test overrun or starve either side on purpose.
 */
#include "h2_frame_client.hpp"

#include <nghttp2/nghttp2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <stdexcept>

namespace gf::test {

namespace {

constexpr std::uint8_t DATA = 0, HEADERS = 1, RST_STREAM = 3, SETTINGS = 4, PING = 6, GOAWAY = 7,
                       WINDOW_UPDATE = 8, CONTINUATION = 9;
// END_STREAM and ACK share bit 0x1; the frame type decides which is meant, so a flag may be tested
// only after the type is known.
constexpr std::uint8_t END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8, PRIORITY = 0x20;

// Big-endian read of four bytes; the caller must make sure that at + 4 is within the string. Each
// char passes through uint8_t first, since a negative char would otherwise spread its sign over
// the higher bytes.
std::uint32_t be32(std::string_view s, std::size_t at) {
    return (std::uint32_t(std::uint8_t(s[at])) << 24) | (std::uint32_t(std::uint8_t(s[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(s[at + 2])) << 8) | std::uint32_t(std::uint8_t(s[at + 3]));
}

void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xff);
}

// HPACK integer with an n-bit prefix.
void put_int(std::string& out, std::uint8_t first, int prefix, std::uint64_t v) {
    // A value below the prefix maximum fits in the first byte; one equal to it already needs a
    // second. With a 7-bit prefix 3900 becomes 127, then 3773 is left: 3773 % 128 + 128 = 189,
    // then 29. The value 127 itself is written as 127, 0.
    const std::uint64_t max = (1u << prefix) - 1;
    if (v < max) {
        out += static_cast<char>(first | v);
        return;
    }
    out += static_cast<char>(first | max);
    v -= max;
    while (v >= 128) {
        out += static_cast<char>((v % 128) + 128);
        v /= 128;
    }
    out += static_cast<char>(v);
}

// A literal field without indexing, name and value as they are.
void put_field(std::string& out, std::string_view name, std::string_view value) {
    // The zero byte means a literal that is not indexed and whose name follows in full. Both
    // lengths use a 7-bit prefix with the top bit clear, which marks the string as not
    // Huffman-coded.
    out += '\0';
    put_int(out, 0, 7, name.size());
    out += name;
    put_int(out, 0, 7, value.size());
    out += value;
}

}  // namespace

H2FrameClient::H2FrameClient(unsigned short port, Options options) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The buffer size has to be set before connecting, because TCP settles its window scale during
    // the handshake.
    if (options.receive_buffer > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &options.receive_buffer, sizeof options.receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect failed");
    nghttp2_hd_inflate_new(&inflater_);
    index_fields_ = options.index_fields;

    // The server expects these exact bytes before any frame, and a SETTINGS frame as the first
    // frame after them.
    static constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    std::string bytes(preface);
    ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string settings;
    if (options.initial_window) {
        // One entry is six bytes: the identifier 4 in two bytes, then the value in four.
        settings += '\0';
        settings += '\x04';
        put32(settings, *options.initial_window);
    }
    // Sent even with no entries, as the protocol wants a SETTINGS frame here in any case.
    send_frame(SETTINGS, 0, 0, settings);
    if (options.connection_window_increment > 0) {
        std::string inc;
        put32(inc, options.connection_window_increment);
        send_frame(WINDOW_UPDATE, 0, 0, inc);
    }
}

H2FrameClient::~H2FrameClient() {
    if (inflater_) nghttp2_hd_inflate_del(inflater_);
    if (fd_ >= 0) ::close(fd_);
}

// Puts the nine-byte header before the payload: length in three bytes, type, flags, and the stream
// id with its reserved top bit cleared. The payload size is not checked against the peer's frame
// limit, so callers cut it themselves.
void H2FrameClient::send_frame(std::uint8_t type, std::uint8_t flags, std::int32_t id, std::string_view payload) {
    std::string f;
    f += static_cast<char>((payload.size() >> 16) & 0xff);
    f += static_cast<char>((payload.size() >> 8) & 0xff);
    f += static_cast<char>(payload.size() & 0xff);
    f += static_cast<char>(type);
    f += static_cast<char>(flags);
    put32(f, static_cast<std::uint32_t>(id) & 0x7fffffffu);
    f += payload;
    std::size_t sent = 0;
    // The socket may take only part of a frame, so the rest is offered again. A failure is
    // recorded in closed rather than thrown, and shows up as a false return from the next pump
    // whose condition does not hold.
    while (sent < f.size()) {
        ssize_t n = ::send(fd_, f.data() + sent, f.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            closed = true;
            return;
        }
        sent += static_cast<std::size_t>(n);
    }
}

std::int32_t H2FrameClient::request(const std::string& method, const std::string& path, const Fields& fields,
                                    bool end_stream) {
    std::int32_t id = next_id_;
    // Client streams have odd ids, hence 1, 3, 5. An id given straight to request_on does not move
    // this counter, so a test that mixes both calls must keep them from colliding.
    next_id_ += 2;
    return request_on(id, method, path, fields, end_stream);
}

std::int32_t H2FrameClient::request_on(std::int32_t id, const std::string& method, const std::string& path,
                                       const Fields& fields, bool end_stream) {
    // The match is exact, so a caller's host field has to be in lower case to replace the
    // :authority.
    bool own_host = std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.first == "host"; });
    std::string block;
    if (index_fields_) {
        // One entry at a time in the peer's 4,096-byte table (the next large
        // field evicts the one before): a field already there is one byte,
        // a new large one goes in as a literal with incremental indexing.
        put_field(block, ":method", method);
        put_field(block, ":scheme", "http");
        put_field(block, ":path", path);
        if (!own_host) put_field(block, ":authority", "127.0.0.1:" + std::to_string(port_));
        for (const auto& [n, v] : fields) {
            if (v.size() < 1024) {
                put_field(block, n, v);
            } else if (table_entry_ == std::pair(n, v)) {
                // Index 62 is the first place after HPACK's 61 static entries and so names the
                // newest entry in the table. It is below 127 and fits in one byte, 0x80 | 62 =
                // 0xbe.
                put_int(block, 0x80, 7, 62);
            } else {
                block += '\x40';
                put_int(block, 0, 7, n.size());
                block += n;
                put_int(block, 0, 7, v.size());
                block += v;
                // Must mirror what the peer just stored, or the next reference would decode to
                // another field. This needs name, value and 32 bytes of overhead to fit in 4,096:
                // a 3,900-byte x-pad counts 3,937. A larger entry would empty the peer's table
                // instead.
                table_entry_ = {n, v};
            }
        }
    } else {
        put_field(block, ":method", method);
        put_field(block, ":scheme", "http");
        put_field(block, ":path", path);
        if (!own_host) put_field(block, ":authority", "127.0.0.1:" + std::to_string(port_));
        for (const auto& [n, v] : fields) put_field(block, n, v);
    }
    auto& st = streams[id];
    // A new stream starts from the server's latest announced window, which may no longer be the
    // 65,535 in the struct.
    st.send_window = initial_window_;
    send_frame(HEADERS, END_HEADERS | (end_stream ? END_STREAM : 0), id, block);
    return id;
}

void H2FrameClient::data(std::int32_t id, std::string_view bytes, bool end_stream) {
    // The body runs at least once, so empty bytes with end_stream still send an empty DATA frame
    // that ends the stream. 40,000 bytes go out as 16,384, 16,384 and 7,232, with END_STREAM only
    // on the last.
    do {
        std::string_view piece = bytes.substr(0, 16384);
        bytes.remove_prefix(piece.size());
        // Both counters may go below zero, since nothing here waits for room.
        streams[id].send_window -= static_cast<std::int64_t>(piece.size());
        connection_send_window -= static_cast<std::int64_t>(piece.size());
        send_frame(DATA, end_stream && bytes.empty() ? END_STREAM : 0, id, piece);
    } while (!bytes.empty());
}

void H2FrameClient::settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& entries) {
    std::string payload;
    for (auto [id, value] : entries) {
        payload.push_back(static_cast<char>(id >> 8));
        payload.push_back(static_cast<char>(id & 0xff));
        put32(payload, value);
    }
    send_frame(SETTINGS, 0, 0, payload);
}

void H2FrameClient::window_update(std::int32_t id, std::uint32_t increment) {
    std::string inc;
    put32(inc, increment & 0x7fffffffu);
    send_frame(WINDOW_UPDATE, 0, id, inc);
}

void H2FrameClient::handle(std::uint8_t type, std::uint8_t flags, std::int32_t id, std::string_view p) {
    switch (type) {
        case DATA: {
            // The first byte gives the padding length: a 10-byte payload that starts with 3 holds
            // 6 bytes of data. No WINDOW_UPDATE answers the data, so the server's room shrinks
            // until the test opens it.
            if (flags & PADDED) p = p.substr(1, p.size() - 1 - std::uint8_t(p[0]));
            auto& st = streams[id];
            st.body.append(p);
            if (flags & END_STREAM) st.ended = true;
            break;
        }
        case HEADERS:
        case CONTINUATION: {
            if (type == HEADERS) {
                std::size_t pad = 0;
                if (flags & PADDED) {
                    pad = std::uint8_t(p[0]);
                    p.remove_prefix(1);
                }
                // The order matters: the pad length comes first, then five bytes of priority, then
                // the fragment, with the padding at the end.
                if (flags & PRIORITY) p.remove_prefix(5);
                p.remove_suffix(pad);
                header_block_.clear();
                header_stream_ = id;
                // END_STREAM is carried by HEADERS and never by CONTINUATION, so it is noted now,
                // before the block is complete.
                if (flags & END_STREAM) streams[id].ended = true;
            }
            header_block_.append(p);
            // A block is decoded only when whole, as the call below tells the inflater that no
            // more input follows.
            if (!(flags & END_HEADERS)) break;
            auto* in = reinterpret_cast<const std::uint8_t*>(header_block_.data());
            std::size_t left = header_block_.size();
            for (;;) {
                nghttp2_nv nv;
                int out_flags = 0;
                ssize_t n = nghttp2_hd_inflate_hd2(inflater_, &nv, &out_flags, in, left, 1);
                // The HPACK table is shared by all streams of the connection, so after a decoding
                // error no later block can be read and the connection counts as closed.
                if (n < 0) {
                    closed = true;
                    return;
                }
                in += n;
                left -= static_cast<std::size_t>(n);
                if (out_flags & NGHTTP2_HD_INFLATE_EMIT) {
                    std::string_view name(reinterpret_cast<const char*>(nv.name), nv.namelen);
                    std::string_view value(reinterpret_cast<const char*>(nv.value), nv.valuelen);
                    // Only the status is kept, but every field still has to go through the
                    // inflater to keep its table in step with the server's.
                    if (name == ":status") {
                        int status = 0;
                        std::from_chars(value.data(), value.data() + value.size(), status);
                        // Interim 1xx answers are passed over, so status stays 0 until the final
                        // one.
                        if (status >= 200) streams[header_stream_].status = status;
                    }
                }
                if (out_flags & NGHTTP2_HD_INFLATE_FINAL) {
                    nghttp2_hd_inflate_end_headers(inflater_);
                    break;
                }
                if ((out_flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
            }
            break;
        }
        case RST_STREAM: {
            auto& st = streams[id];
            st.reset = true;
            st.reset_code = be32(p, 0);
            break;
        }
        case SETTINGS: {
            if (flags & ACK) break;
            for (std::size_t at = 0; at + 6 <= p.size(); at += 6) {
                std::uint16_t key = static_cast<std::uint16_t>((std::uint8_t(p[at]) << 8) | std::uint8_t(p[at + 1]));
                std::uint32_t value = be32(p, at + 2);
                if (key == 4) {
                    // A changed initial window moves every known stream by the difference, which
                    // may be negative: from 65,535 to 1,000 takes 64,535 from each. The connection
                    // window is not affected by this setting.
                    auto delta = static_cast<std::int64_t>(value) - initial_window_;
                    for (auto& [sid, st] : streams) st.send_window += delta;
                    initial_window_ = value;
                }
            }
            send_frame(SETTINGS, ACK, 0, {});
            break;
        }
        case PING:
            // The same payload goes back with ACK. An ACK is not answered, or the two sides would
            // go on forever.
            if (!(flags & ACK)) send_frame(PING, ACK, 0, p);
            break;
        case GOAWAY:
            goaway = true;
            // The last stream id fills the first four bytes and the error code the next four.
            if (p.size() >= 8) goaway_code = static_cast<std::uint32_t>(be32(p, 4));
            break;
        case WINDOW_UPDATE: {
            std::int64_t inc = be32(p, 0) & 0x7fffffffu;
            if (id == 0) connection_send_window += inc;
            else streams[id].send_window += inc;
            break;
        }
        default:
            break;
    }
}

bool H2FrameClient::pump(const std::function<bool()>& until, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 65536> buf;
    for (;;) {
        // Whole frames first: what is already here may be all `until` needs.
        while (in_.size() >= 9) {
            std::size_t len = (std::size_t(std::uint8_t(in_[0])) << 16) | (std::size_t(std::uint8_t(in_[1])) << 8) |
                              std::size_t(std::uint8_t(in_[2]));
            // An incomplete frame stays in in_ until a later read brings the rest.
            if (in_.size() < 9 + len) break;
            auto type = static_cast<std::uint8_t>(in_[3]);
            auto flags = static_cast<std::uint8_t>(in_[4]);
            auto id = static_cast<std::int32_t>(be32(in_, 5) & 0x7fffffffu);
            std::string payload = in_.substr(9, len);
            in_.erase(0, 9 + len);
            handle(type, flags, id, payload);
        }
        // Asked before closed is looked at, so a condition met by the last frames before the peer
        // hung up still counts.
        if (until()) return true;
        if (closed) return false;
        auto now = std::chrono::steady_clock::now();
        auto wait = std::max<long long>(0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
        // Looked at once even when the time is up, so a zero limit reads
        // what is there.
        pollfd p{fd_, POLLIN, 0};
        // Waits at most 50 ms at a time, so that a condition which changes without any traffic is
        // noticed too.
        if (::poll(&p, 1, static_cast<int>(std::min<long long>(wait, 50))) <= 0) {
            if (now >= deadline) return false;
            continue;
        }
        ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
        if (n <= 0) {
            closed = true;
            continue;
        }
        bytes_received += static_cast<std::size_t>(n);
        in_.append(buf.data(), static_cast<std::size_t>(n));
    }
}

void H2FrameClient::pump_for(std::chrono::milliseconds span) {
    pump([] { return false; }, span);
}

}  // namespace gf::test
