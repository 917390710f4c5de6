/*
 * Sends one GET request, reads the response head, and then hands out the stream's messages one at
 * a time. The constructor does the first two steps, so a constructed client is ready for next(),
 * which cuts the received bytes at blank lines and has parse() turn each block into a message.
 * Bytes beyond the current message stay in buffer_ for the following call.
 */
#pragma once
// Reads server-sent events off one open loopback connection, with the
// request headers a reconnecting browser would send.
#include "support/http_client_test.hpp"

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace gf::test {

// A missing id differs from an empty one, hence the optional. The event name stays empty when the
// block has no event line, and raw keeps the block without its closing blank line.
struct SseMessage {
    std::string event;
    std::optional<std::string> id;
    std::string data;
    bool keep_alive = false;
    std::string raw;
};

class SseClient {
public:
    // Throws when no head arrives, but does not look at the status, so a test that cares checks
    // head().
    SseClient(unsigned short port, const std::string& target,
              const std::vector<std::pair<std::string, std::string>>& headers = {},
              std::chrono::milliseconds timeout = std::chrono::seconds(20))
        : conn_(port, timeout) {
        std::string req = "GET " + target + " HTTP/1.1\r\nHost: localhost:" + std::to_string(port) + "\r\n";
        for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
        conn_.send(req + "\r\n");
        auto head = conn_.read_head();
        if (!head) throw std::runtime_error("no event-stream head");
        head_ = *head;
    }
    const HttpReply& head() const { return head_; }
    void set_timeout(std::chrono::milliseconds t) { conn_.set_timeout(t); }

    // The next event or keep-alive; nullopt on timeout or end of stream.
    std::optional<SseMessage> next() {
        for (;;) {
            // The buffer is searched before reading, since one chunk may hold several messages and
            // one message may span several chunks.
            auto pos = buffer_.find("\n\n");
            if (pos != std::string::npos) {
                std::string block = buffer_.substr(0, pos);
                buffer_.erase(0, pos + 2);
                return parse(block);
            }
            auto chunk = conn_.read_chunk();
            // A partial message stays in the buffer, so a later call can still complete it.
            if (!chunk || chunk->empty()) return std::nullopt;
            buffer_ += *chunk;
        }
    }
    // The next real event, skipping keep-alives.
    std::optional<SseMessage> next_event() {
        for (;;) {
            auto m = next();
            if (!m || !m->keep_alive) return m;
        }
    }
    bool wait_closed() { return conn_.wait_closed(); }

private:
    static SseMessage parse(const std::string& block) {
        SseMessage m;
        m.raw = block;
        // Only a lone colon counts as a keep-alive.
        if (block == ":") {
            m.keep_alive = true;
            return m;
        }
        std::size_t start = 0;
        while (start <= block.size()) {
            auto end = block.find('\n', start);
            std::string line = block.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // The blank after the colon is optional on the wire.
            auto value = [&](std::size_t name) { return line.substr(line.size() > name && line[name] == ' ' ? name + 1 : name); };
            // The number is the length of the field name with its colon. At most one blank is
            // dropped after it, so "id: 7" and "id:7" both give "7".
            if (line.starts_with("event:")) m.event = value(6);
            else if (line.starts_with("id:")) m.id = value(3);
            else if (line.starts_with("data:")) m.data += value(5);
            // The last line has no newline of its own because next() cut the block before the
            // blank line.
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return m;
    }

    HttpConnection conn_;
    HttpReply head_;
    std::string buffer_;
};

}  // namespace gf::test
