#pragma once
// A small HTTP/2 client on nghttp2's client session over one blocking
// loopback socket, for what curl 7.88 cannot do with prior knowledge: more
// than one stream per connection (it fails every reuse of such a
// connection), and resetting one stream while the connection stays.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct nghttp2_session;

namespace gf::test {

class H2RawClient {
public:
    struct Stream {
        int status = 0;
        std::string body;
        bool closed = false;
        std::uint32_t error_code = 0;
    };

    explicit H2RawClient(unsigned short port);
    ~H2RawClient();
    H2RawClient(const H2RawClient&) = delete;
    H2RawClient& operator=(const H2RawClient&) = delete;

    std::int32_t get(const std::string& path);
    void reset(std::int32_t stream_id);
    // Moves frames both ways until `until` holds, the connection ends, or
    // `limit` passes; false unless `until` held.
    bool run(const std::function<bool()>& until, std::chrono::seconds limit = std::chrono::seconds(20));

    std::map<std::int32_t, Stream> streams;
    bool goaway = false;
    bool disconnected = false;

private:
    void flush();

    int fd_ = -1;
    unsigned short port_;
    nghttp2_session* session_ = nullptr;
};

}  // namespace gf::test
