/*
 * Wraps libcurl handles so that a test can make a request and then inspect its reply. A Transfer
 * turns a spec into options on an easy handle, and curl's callbacks write headers and body back
 * into that same object through a raw pointer, so it must stay where it is. It is driven either by
 * fetch, which blocks until the end, or by a Multiplexer, which runs several on the calling
 * thread. Both record the outcome in done and result, which should be read before the reply is
 * trusted.
 */
#include "h2_client.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace gf::test {

namespace {

// The four-iterator form of equal also compares lengths. The casts are needed because tolower is
// undefined for negative char values.
bool iequal(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return std::string(s);
}

}  // namespace

Transfer::Transfer(unsigned short port, const H2Spec& spec) : easy_(curl_easy_init()) {
    std::string url = "http://127.0.0.1:" + std::to_string(port) + spec.target;
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    // Prior knowledge speaks HTTP/2 from the first byte, without an upgrade. The long casts matter
    // since curl_easy_setopt is variadic and reads a long.
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION,
                     spec.http1 ? long(CURL_HTTP_VERSION_1_1) : long(CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE));
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(easy_, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    // Makes a transfer wait for a pending connection that it may share, where curl would otherwise
    // open another.
    curl_easy_setopt(easy_, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(easy_, CURLOPT_PROXY, "");
    if (std::getenv("GF_CURL_VERBOSE")) curl_easy_setopt(easy_, CURLOPT_VERBOSE, 1L);
    for (const auto& h : spec.headers) header_list_ = curl_slist_append(header_list_, h.c_str());
    if (spec.body) {
        // Copied into the object because on_upload reads it while the transfer runs, when the spec
        // may be gone.
        upload_ = *spec.body;
        curl_easy_setopt(easy_, CURLOPT_POST, 1L);
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &Transfer::on_upload);
        curl_easy_setopt(easy_, CURLOPT_READDATA, this);
        // Without a size curl cannot announce a content-length, and the end of the body is known
        // when on_upload returns 0.
        if (!spec.unsized_body)
            curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(upload_.size()));
        // A name with nothing after the colon removes the header, so curl does not hold the body
        // back for a 100 Continue.
        header_list_ = curl_slist_append(header_list_, "Expect:");
    }
    // HEAD needs NOBODY, or curl would wait for a body that never comes; CUSTOMREQUEST changes
    // just the method's name.
    if (spec.method == "HEAD") curl_easy_setopt(easy_, CURLOPT_NOBODY, 1L);
    else if (spec.method != "GET" && spec.method != "POST")
        curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
    else if (spec.method == "POST" && !spec.body)
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, "");
    // Set after the last append, and not copied by curl, so the list is freed after the handle in
    // the destructor.
    if (header_list_) curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, header_list_);
}

Transfer::~Transfer() {
    curl_easy_cleanup(easy_);
    curl_slist_free_all(header_list_);
}

long Transfer::status() const {
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    return code;
}

long Transfer::http_version() const {
    long v = 0;
    curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &v);
    return v;
}

// Zero means that the transfer reused an open connection, which is how sharing shows.
long Transfer::new_connections() const {
    long n = 0;
    curl_easy_getinfo(easy_, CURLINFO_NUM_CONNECTS, &n);
    return n;
}

std::optional<std::string> Transfer::header(std::string_view name) const {
    for (const auto& [n, v] : headers)
        if (iequal(n, name)) return v;
    return std::nullopt;
}

// Returning less than was offered would make curl abort the transfer.
std::size_t Transfer::on_body(char* data, std::size_t size, std::size_t n, void* self) {
    static_cast<Transfer*>(self)->body.append(data, size * n);
    return size * n;
}

// Called with one header line at a time, not null-terminated. The blank line that ends a head has
// no colon and is passed over.
std::size_t Transfer::on_header(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
        t->headers.clear();  // a new head (after an interim answer)
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return size * n;
}

std::size_t Transfer::on_upload(char* data, std::size_t size, std::size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    // Hands out at most what is left. With a 65536-byte buffer, 100000 bytes go as 65536, then
    // 34464, then 0 for the end.
    std::size_t take = std::min(size * n, t->upload_.size() - t->upload_pos_);
    std::memcpy(data, t->upload_.data() + t->upload_pos_, take);
    t->upload_pos_ += take;
    return take;
}

std::unique_ptr<Transfer> fetch(unsigned short port, const H2Spec& spec) {
    auto t = std::make_unique<Transfer>(port, spec);
    t->result = curl_easy_perform(t->easy());
    t->done = true;
    return t;
}

Multiplexer::Multiplexer() : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
}

Multiplexer::~Multiplexer() {
    // Handles are detached before the multi handle is cleaned up; they belong to their Transfers,
    // which free them.
    for (Transfer* t : active_) curl_multi_remove_handle(multi_, t->easy());
    curl_multi_cleanup(multi_);
}

void Multiplexer::add(Transfer& t) {
    curl_multi_add_handle(multi_, t.easy());
    active_.push_back(&t);
}

void Multiplexer::remove(Transfer& t) {
    curl_multi_remove_handle(multi_, t.easy());
    std::erase(active_, &t);
}

// Alternates between letting curl work and waiting for sockets until the condition holds.
bool Multiplexer::run(const std::function<bool()>& until, std::chrono::seconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!until()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        int running = 0;
        curl_multi_perform(multi_, &running);
        int queued = 0;
        // A message is valid just until curl is called again, so its result is copied at once to
        // the Transfer with the same handle.
        while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
            if (msg->msg != CURLMSG_DONE) continue;
            for (Transfer* t : active_) {
                if (t->easy() != msg->easy_handle) continue;
                t->done = true;
                t->result = msg->data.result;
            }
        }
        // Checked again before polling, so a condition just met does not cost a wait of up to 50
        // ms.
        if (until()) break;
        curl_multi_poll(multi_, nullptr, 0, 50, nullptr);
    }
    return true;
}

// Finished transfers stay in the list and count as done; with an empty list this returns true at
// once.
bool Multiplexer::run_all(std::chrono::seconds limit) {
    return run([this] { return std::all_of(active_.begin(), active_.end(), [](Transfer* t) { return t->done; }); },
               limit);
}

}  // namespace gf::test
