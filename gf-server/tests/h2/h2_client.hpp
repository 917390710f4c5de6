#pragma once
// libcurl transfers for the HTTP/2 tests: HTTP/2 with prior knowledge over
// loopback (or HTTP/1.1 when asked), alone or multiplexed on one connection
// through a multi handle driven by the test thread.
#include <curl/curl.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gf::test {

struct H2Spec {
    std::string method = "GET";
    std::string target = "/";
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;
    bool unsized_body = false;  // the body goes without a content-length
    bool http1 = false;
};

class Transfer {
public:
    Transfer(unsigned short port, const H2Spec& spec);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    CURL* easy() const { return easy_; }
    long status() const;
    long http_version() const;
    long new_connections() const;
    std::optional<std::string> header(std::string_view name) const;

    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool done = false;
    CURLcode result = CURLE_OK;

private:
    static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self);
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* self);
    static std::size_t on_upload(char* data, std::size_t size, std::size_t n, void* self);

    CURL* easy_;
    curl_slist* header_list_ = nullptr;
    std::string upload_;
    std::size_t upload_pos_ = 0;
};

// One transfer to its end (20 s at most).
std::unique_ptr<Transfer> fetch(unsigned short port, const H2Spec& spec);

class Multiplexer {
public:
    Multiplexer();
    ~Multiplexer();
    Multiplexer(const Multiplexer&) = delete;
    Multiplexer& operator=(const Multiplexer&) = delete;

    void add(Transfer& t);
    // Drops a transfer in flight; curl resets its stream. Transfers must
    // outlive the multiplexer they were added to.
    void remove(Transfer& t);
    // Drives the transfers until `until` holds or `limit` passes; false on timeout.
    bool run(const std::function<bool()>& until, std::chrono::seconds limit = std::chrono::seconds(20));
    bool run_all(std::chrono::seconds limit = std::chrono::seconds(20));

private:
    CURLM* multi_;
    std::vector<Transfer*> active_;
};

}  // namespace gf::test
