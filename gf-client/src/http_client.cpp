#include "gf/client/http_client.hpp"
#include "gf/client/own_address.hpp"
#include "gf/client/settings.hpp"

#include "gf/client/text.hpp"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

namespace gf::client {

namespace {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Every client's curl work runs on a loop with a thread of its own. On the
// program's shared pool each socket event of a transfer woke another thread
// and waited in the pool's queue behind the run's other work: on a busy
// machine that made an image fetch take several times what curl takes for
// it. Here a transfer's events run where they arrive and only the reply
// crosses to the caller. A few such loops, clients dealt to them in turn:
// one thread copying every reply out of the kernel was the download stage's
// limit. Each client stays on one loop, so its curl work is never run by two
// threads. Never destroyed: a client may outlive main.
asio::io_context& client_loop() {
    struct Loop {
        asio::io_context io{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    };
    static const std::vector<Loop*> loops = [] {
        const std::size_t count = std::clamp<std::size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
        std::vector<Loop*> made;
        for (std::size_t i = 0; i < count; ++i) {
            auto* l = new Loop;
            std::thread([l] {
                for (;;) {
                    try {
                        l->io.run();
                        return;
                    } catch (...) {
                        // A curl callback has nothing that throws; the loop must
                        // outlive one that did all the same.
                    }
                }
            }).detach();
            made.push_back(l);
        }
        return made;
    }();
    static std::atomic<std::size_t> next{0};
    return loops[next.fetch_add(1, std::memory_order_relaxed) % loops.size()]->io;
}

// For a caller that must know the client thread is done with something
// before it goes on.
template <typename F>
void run_and_wait(const asio::strand<asio::any_io_executor>& strand, F fn) {
    if (strand.running_in_this_thread()) {
        fn();
        return;
    }
    std::promise<void> done;
    asio::post(strand, [&] {
        fn();
        done.set_value();
    });
    done.get_future().wait();
}

HttpError make_error(HttpError::Kind k, std::string desc, std::optional<std::string> url) {
    HttpError e;
    e.kind = k;
    e.description = std::move(desc);
    e.url = std::move(url);
    return e;
}

}  // namespace

// ---- cookie jar ---------------------------------------------------------

struct CookieJar::Impl {
    CURLSH* share = nullptr;
    std::mutex locks[CURL_LOCK_DATA_LAST];

    Impl() {
        global_init();
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data d, curl_lock_access, void* p) {
            static_cast<Impl*>(p)->locks[d].lock();
        });
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data d, void* p) {
            static_cast<Impl*>(p)->locks[d].unlock();
        });
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
    }
    ~Impl() { curl_share_cleanup(share); }
};

std::shared_ptr<CookieJar> CookieJar::create() {
    auto jar = std::make_shared<CookieJar>();
    jar->impl_ = std::make_shared<Impl>();
    return jar;
}

const std::string* HttpResponse::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (k == name) return &v;
    return nullptr;
}

// ---- client -------------------------------------------------------------

using Outcome = std::expected<HttpResponse, HttpError>;
using Handler = asio::any_completion_handler<void(Outcome)>;

// One per descriptor curl polls. Handlers hold the object itself, so a
// descriptor closed and reopened under the same number is told apart by
// identity (see `live`).
struct Sock {
    std::optional<asio::generic::stream_protocol::socket> own;  // opened for curl
    std::optional<asio::posix::stream_descriptor> foreign;      // dup of a descriptor curl made itself
    int action = CURL_POLL_NONE;  // what curl last asked for
    // A wait or a queued re-run is outstanding for that direction.
    bool reading = false, writing = false, closed = false;
    // The identity of `own` when it was opened. curl closes some of the
    // sockets it was given without asking us (a transfer taken off while it
    // connects): the number may then be anybody's, and closing it would
    // close theirs.
    dev_t dev = 0;
    ino_t ino = 0;

    bool still_ours(int fd) const {
        struct stat st {};
        return ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
    }
    // Lets go of an own socket curl closed itself: its number is never
    // closed again, nor waited on.
    void forget() {
        closed = true;
        if (!own) return;
        boost::system::error_code ec;
        own->release(ec);
        own.reset();
    }
    ~Sock() {
        if (own && own->is_open() && !still_ours(own->native_handle())) forget();
    }
};

struct Transfer;

// The caller's half of a transfer: its handler and the executor it runs on,
// which counts the request as work of the caller's loop until the reply has
// run there.
struct Reply {
    Handler handler;
    asio::any_io_executor work;
};

// The transfers whose replies go to one execution context (a caller's loop).
// Shutting that context down takes them back from the client first: after
// that the client thread never posts there again, and the callers' frames are
// dropped with the context's other handlers, on the thread that shuts it down.
class CallerLoop final : public asio::execution_context::service {
public:
    static asio::execution_context::id id;
    explicit CallerLoop(asio::execution_context& ctx) : service(ctx) {}

    // False once the context is shut down.
    bool add(const std::shared_ptr<Transfer>& t);
    // Posts `reply` with `r` and forgets the transfer. Under the lock that
    // shutdown takes, so a post in progress is never cut off by the context
    // going away.
    void deliver(Transfer* t, Reply reply, Outcome r);

private:
    void shutdown() override;

    std::mutex m_;
    bool down_ = false;
    std::unordered_map<Transfer*, std::weak_ptr<Transfer>> live_;
};

asio::execution_context::id CallerLoop::id;

struct Transfer {
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    curl_slist* resolve = nullptr;
    HttpRequest req;
    HttpResponse resp;
    char errbuf[CURL_ERROR_SIZE] = {};
    enum class Stop { none, skip_body, too_large_announced, too_large_stream } stop = Stop::none;
    bool follow = false;
    std::string wire_url;  // the URL as curl is given it
    bool own_address = false;  // a connection to this program's own listener was refused
    HttpClient::Impl* impl = nullptr;  // for the socket callbacks, set at the start
    // Set from the start until the reply is handed over or taken back.
    std::optional<Reply> reply;
    CallerLoop* home = nullptr;
    std::weak_ptr<HttpClient::Impl> owner;

    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
        curl_slist_free_all(resolve);
    }
};

struct HttpClient::Impl : std::enable_shared_from_this<Impl> {
    // Socket events run on the strand, on the client's loop. A request
    // starts on its caller's thread instead: a post to the loop's sleeping
    // thread cost as much as the request itself on a busy machine. So every
    // use of curl and of the state below, on the strand or off it, holds
    // `mu`.
    asio::strand<asio::any_io_executor> strand;
    std::mutex mu;
    // Inside a start, whose immediate timeout the start runs itself; the
    // timer's generation when curl asked for it.
    bool starting = false;
    std::optional<std::uint64_t> skipped_now;
    asio::steady_timer timer;
    std::uint64_t timer_gen = 0;  // bumps on every curl timer change; stale expiries are dropped
    CURLM* multi = nullptr;
    HttpClientOptions options;
    std::map<curl_socket_t, std::shared_ptr<Sock>> sockets;
    std::map<CURL*, std::shared_ptr<Transfer>> transfers;

    asio::any_io_executor caller;  // for handlers without an executor of their own

    Impl(asio::any_io_executor ex, HttpClientOptions o)
        : strand(asio::make_strand(client_loop().get_executor())),
          timer(strand),
          options(std::move(o)),
          caller(std::move(ex)) {}

    ~Impl() {
        for (auto& [easy, t] : transfers) curl_multi_remove_handle(multi, easy);
        transfers.clear();
        if (multi) curl_multi_cleanup(multi);
        for (auto& [fd, s] : sockets) {
            boost::system::error_code ec;
            if (s->own && !s->still_ours(fd)) s->forget();
            s->closed = true;
            if (s->own) s->own->close(ec);
            if (s->foreign) s->foreign->close(ec);
        }
    }

    bool init() {
        multi = curl_multi_init();
        if (!multi) return false;
        curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Impl::on_socket);
        curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
        curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Impl::on_timer);
        curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
        // The default cache follows the number of transfers in flight and
        // drops warm connections between bursts.
        curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 64L);
        return true;
    }

    // -- curl callbacks (all run inside curl_multi_*, under `mu`) --

    static curl_socket_t on_open(void* p, curlsocktype, curl_sockaddr* addr) {
        auto* t = static_cast<Transfer*>(p);
        if (reaches_own_listener(&addr->addr, addr->addrlen)) {
            t->own_address = true;
            return CURL_SOCKET_BAD;
        }
        auto* self = t->impl;
        const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
        if (fd < 0) return CURL_SOCKET_BAD;
        // An entry under this number is one curl closed without telling
        // us: let go of it before the number is waited on again.
        if (auto stale = self->sockets.find(fd); stale != self->sockets.end()) {
            stale->second->forget();
            self->sockets.erase(stale);
        }
        auto s = std::make_shared<Sock>();
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        s->dev = st.st_dev;
        s->ino = st.st_ino;
        s->own.emplace(self->strand);
        boost::system::error_code ec;
        s->own->assign(asio::generic::stream_protocol(addr->family, addr->protocol), fd, ec);
        if (ec) {
            s->own.reset();
            ::close(fd);
            return CURL_SOCKET_BAD;
        }
        self->sockets[fd] = s;
        return fd;
    }

    static int on_close(void* p, curl_socket_t fd) {
        auto* self = static_cast<Impl*>(p);
        auto it = self->sockets.find(fd);
        if (it == self->sockets.end()) return ::close(fd);
        auto s = it->second;
        self->sockets.erase(it);
        s->closed = true;
        boost::system::error_code ec;
        if (s->own) s->own->close(ec);
        if (s->foreign) s->foreign->close(ec);
        return 0;
    }

    static int on_socket(CURL*, curl_socket_t fd, int what, void* p, void*) {
        auto* self = static_cast<Impl*>(p);
        auto it = self->sockets.find(fd);
        if (what == CURL_POLL_REMOVE) {
            if (it != self->sockets.end()) {
                it->second->action = CURL_POLL_NONE;
                if (it->second->foreign) {
                    it->second->closed = true;
                    boost::system::error_code ec;
                    it->second->foreign->close(ec);
                    self->sockets.erase(it);
                }
            }
            return 0;
        }
        std::shared_ptr<Sock> s;
        if (it != self->sockets.end() && it->second->own && !it->second->still_ours(fd)) {
            // The number of an own socket curl closed itself, now another of
            // its descriptors.
            it->second->forget();
            self->sockets.erase(it);
            it = self->sockets.end();
        }
        if (it == self->sockets.end()) {
            // A descriptor curl made without us (its resolver's wake-up pair):
            // wait on a duplicate so closing ours never touches curl's.
            int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
            if (dup < 0) return -1;
            // The duplicate may take the number of an own socket curl closed
            // itself: that one is let go of before the number is waited on.
            if (auto stale = self->sockets.find(dup); stale != self->sockets.end() && stale->second->own) {
                stale->second->forget();
                self->sockets.erase(stale);
            }
            s = std::make_shared<Sock>();
            s->foreign.emplace(self->strand, dup);
            self->sockets[fd] = s;
        } else {
            s = it->second;
        }
        s->action = what;
        self->arm(fd, s);
        return 0;
    }

    static int on_timer(CURLM*, long ms, void* p) {
        auto* self = static_cast<Impl*>(p);
        auto gen = ++self->timer_gen;
        self->timer.cancel();
        if (ms < 0) return 0;
        if (ms == 0 && self->starting) {
            self->skipped_now = gen;
            return 0;
        }
        // Curl forbids re-entering the multi from its own callback.
        if (ms == 0) {
            self->run_timeout_soon(gen);
            return 0;
        }
        auto fire = [w = self->weak_from_this(), gen] {
            auto self = w.lock();
            if (!self) return;
            std::lock_guard lock(self->mu);
            if (self->timer_gen == gen) self->act(CURL_SOCKET_TIMEOUT, 0);
        };
        self->timer.expires_after(std::chrono::milliseconds(ms));
        self->timer.async_wait(asio::bind_executor(self->strand, [fire = std::move(fire)](auto ec) {
            if (!ec) fire();
        }));
        return 0;
    }

    void run_timeout_soon(std::uint64_t gen) {
        asio::post(strand, [w = weak_from_this(), gen] {
            auto self = w.lock();
            if (!self) return;
            std::lock_guard lock(self->mu);
            if (self->timer_gen == gen) self->act(CURL_SOCKET_TIMEOUT, 0);
        });
    }

    static size_t on_header(char* data, size_t size, size_t n, void* p) {
        auto* t = static_cast<Transfer*>(p);
        std::string_view line(data, size * n);
        if (line.starts_with("HTTP/")) {
            t->resp.headers.clear();
            return line.size();
        }
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
            if (code / 100 == 1) return line.size();
            if (t->follow && code / 100 == 3 && t->resp.header("location")) return line.size();
            t->resp.status = static_cast<std::uint16_t>(code);
            curl_off_t cl = -1;
            curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
            if (cl >= 0) t->resp.content_length = static_cast<std::uint64_t>(cl);
            bool ok = code >= 200 && code <= 299;
            if (t->req.body_only_on_success && !ok) {
                t->stop = Transfer::Stop::skip_body;
                return 0;
            }
            if (t->resp.content_length && *t->resp.content_length > t->req.body_limit) {
                t->stop = Transfer::Stop::too_large_announced;
                return 0;
            }
            if (t->resp.content_length) t->resp.body.reserve(*t->resp.content_length);
            return line.size();
        }
        auto colon = line.find(':');
        if (colon != std::string_view::npos)
            t->resp.headers.emplace_back(lower_ascii(trim_ows(line.substr(0, colon))),
                                         std::string(trim_ows(line.substr(colon + 1))));
        return line.size();
    }

    static size_t on_write(char* data, size_t size, size_t n, void* p) {
        auto* t = static_cast<Transfer*>(p);
        size_t len = size * n;
        if (t->resp.body.size() + len > t->req.body_limit) {
            t->stop = Transfer::Stop::too_large_stream;
            return 0;
        }
        t->resp.body.append(data, len);
        return len;
    }

    // -- driving the multi --

    // Re-runs in a row on a socket that stays ready; past it we wait for the
    // reactor, so a socket curl leaves unread cannot keep the loop busy.
    static constexpr int kReadyRuns = 16;

    bool live(curl_socket_t fd, const std::shared_ptr<Sock>& s) const {
        if (s->closed) return false;
        auto it = sockets.find(fd);
        return it != sockets.end() && it->second == s;
    }

    static int want_of(bool read) { return read ? CURL_POLL_IN : CURL_POLL_OUT; }

    // Called from inside curl: never drives the multi itself.
    void arm(curl_socket_t fd, const std::shared_ptr<Sock>& s) {
        for (bool read : {true, false}) {
            bool& busy = read ? s->reading : s->writing;
            if (!(s->action & want_of(read)) || busy) continue;
            busy = true;
            resume(fd, s, read, kReadyRuns);
        }
    }

    // Asio's reactor is edge-triggered: readiness that arrived while no wait
    // was queued (a reply landing before curl asked for it, bytes curl left
    // unread) raises no new event. So look at this socket's level first and
    // queue another run when it is ready; wait only when it is not.
    void resume(curl_socket_t fd, const std::shared_ptr<Sock>& s, bool read, int runs) {
        bool& busy = read ? s->reading : s->writing;
        if (!live(fd, s) || !(s->action & want_of(read))) {
            busy = false;
            return;
        }
        if (runs > 0 && ready_now(fd, read)) {
            asio::post(strand, [w = weak_from_this(), s, fd, read, runs] {
                auto self = w.lock();
                if (!self) return;
                std::lock_guard lock(self->mu);
                self->run_ready(fd, s, read, runs - 1);
            });
            return;
        }
        auto h = asio::bind_executor(strand, [w = weak_from_this(), s, fd, read](boost::system::error_code ec) {
            auto self = w.lock();
            if (!self) return;
            std::lock_guard lock(self->mu);
            if (ec) {
                (read ? s->reading : s->writing) = false;
                return;
            }
            self->run_ready(fd, s, read, kReadyRuns);
        });
        if (s->own)
            s->own->async_wait(read ? asio::socket_base::wait_read : asio::socket_base::wait_write, std::move(h));
        else
            s->foreign->async_wait(
                read ? asio::posix::descriptor_base::wait_read : asio::posix::descriptor_base::wait_write,
                std::move(h));
    }

    // The direction stays marked busy while curl runs, so a socket callback
    // inside it queues no second wait; resume picks up afterwards.
    void run_ready(curl_socket_t fd, const std::shared_ptr<Sock>& s, bool read, int runs) {
        if (live(fd, s) && (s->action & want_of(read))) act(fd, read ? CURL_CSELECT_IN : CURL_CSELECT_OUT);
        resume(fd, s, read, runs);
    }

    static bool ready_now(curl_socket_t fd, bool read) {
        pollfd p{fd, static_cast<short>(read ? POLLIN : POLLOUT), 0};
        return ::poll(&p, 1, 0) > 0 && (p.revents & (read ? (POLLIN | POLLHUP | POLLERR) : (POLLOUT | POLLERR)));
    }

    void act(curl_socket_t fd, int mask) {
        int running = 0;
        curl_multi_socket_action(multi, fd, mask, &running);
        drain();
    }

    void drain() {
        int left = 0;
        while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
            if (m->msg != CURLMSG_DONE) continue;
            auto it = transfers.find(m->easy_handle);
            if (it == transfers.end()) continue;
            auto t = it->second;
            CURLcode code = m->data.result;
            curl_multi_remove_handle(multi, t->easy);
            transfers.erase(it);
            finish(t, outcome_of(*t, code));
        }
    }

    Outcome outcome_of(Transfer& t, CURLcode code) {
        using K = HttpError::Kind;
        if (t.stop == Transfer::Stop::skip_body) {
            t.resp.body.clear();
            fill_info(t);
            return std::move(t.resp);
        }
        if (t.stop == Transfer::Stop::too_large_announced || t.stop == Transfer::Stop::too_large_stream) {
            auto e = make_error(K::BodyTooLarge, "response body too large", t.req.url);
            if (t.stop == Transfer::Stop::too_large_announced) e.announced_length = t.resp.content_length;
            e.limit = t.req.body_limit;
            return std::unexpected(std::move(e));
        }
        if (code == CURLE_OK) {
            fill_info(t);
            return std::move(t.resp);
        }
        HttpError e;
        e.url = t.req.url;
        std::string detail = t.errbuf[0] ? std::string(t.errbuf) : std::string();
        e.description = curl_easy_strerror(code);
        if (!detail.empty() && detail != e.description) e.description += ": " + detail;
        if (t.own_address) {
            e.kind = K::Connect;
            e.description = own_address_refusal;
            return std::unexpected(std::move(e));
        }
        switch (code) {
            case CURLE_COULDNT_RESOLVE_HOST:
            case CURLE_COULDNT_RESOLVE_PROXY:
            case CURLE_COULDNT_CONNECT:
            case CURLE_SSL_CONNECT_ERROR:
            case CURLE_PEER_FAILED_VERIFICATION:
            case CURLE_SSL_CERTPROBLEM:
            case CURLE_SSL_CACERT_BADFILE: e.kind = K::Connect; break;
            case CURLE_OPERATION_TIMEDOUT: e.kind = K::Timeout; break;
            case CURLE_SEND_ERROR: e.kind = K::Send; break;
            case CURLE_RECV_ERROR:
            case CURLE_PARTIAL_FILE:
            case CURLE_GOT_NOTHING:
            case CURLE_HTTP2:
            case CURLE_HTTP2_STREAM:
            case CURLE_BAD_CONTENT_ENCODING:
            case CURLE_WEIRD_SERVER_REPLY: e.kind = K::Receive; break;
            case CURLE_TOO_MANY_REDIRECTS: e.kind = K::Redirect; break;
            case CURLE_UNSUPPORTED_PROTOCOL: {
                long redirects = 0;
                curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_COUNT, &redirects);
                bool http = t.req.url.starts_with("http://") || t.req.url.starts_with("https://");
                e.kind = (redirects > 0 || http) ? K::Redirect : K::Build;
                break;
            }
            case CURLE_URL_MALFORMAT:
            case CURLE_BAD_FUNCTION_ARGUMENT:
            case CURLE_OUT_OF_MEMORY: e.kind = K::Build; break;
            default: e.kind = K::Other;
        }
        return std::unexpected(std::move(e));
    }

    void fill_info(Transfer& t) {
        long code = 0;
        curl_easy_getinfo(t.easy, CURLINFO_RESPONSE_CODE, &code);
        t.resp.status = static_cast<std::uint16_t>(code);
        char* eff = nullptr;
        curl_easy_getinfo(t.easy, CURLINFO_EFFECTIVE_URL, &eff);
        t.resp.url = eff ? eff : t.req.url;
    }

    void finish(const std::shared_ptr<Transfer>& t, Outcome r) {
        if (!t->reply) return;
        auto reply = std::move(*t->reply);
        t->reply.reset();
        t->home->deliver(t.get(), std::move(reply), std::move(r));
    }

    // For the caller's loop shutting down: the transfer ends here without a reply.
    std::optional<Reply> take_back(const std::shared_ptr<Transfer>& t) {
        auto it = transfers.find(t->easy);
        if (t->easy && it != transfers.end() && it->second == t) {
            curl_multi_remove_handle(multi, t->easy);
            transfers.erase(it);
        }
        auto reply = std::move(t->reply);
        t->reply.reset();
        return reply;
    }

    void cancel(const std::shared_ptr<Transfer>& t) {
        auto it = transfers.find(t->easy);
        if (it == transfers.end() || it->second != t) return;
        curl_multi_remove_handle(multi, t->easy);
        transfers.erase(it);
        finish(t, std::unexpected(make_error(HttpError::Kind::Aborted, "request cancelled", t->req.url)));
    }

    void cancel_all() {
        auto all = std::move(transfers);
        transfers.clear();
        for (auto& [easy, t] : all) {
            curl_multi_remove_handle(multi, easy);
            finish(t, std::unexpected(make_error(HttpError::Kind::Aborted, "request cancelled", t->req.url)));
        }
    }

    void start(std::shared_ptr<Transfer> t) {
        if (!t->reply) return;  // its loop was shut down before it began
        auto fail = [&](std::string why) {
            finish(t, std::unexpected(make_error(HttpError::Kind::Build, std::move(why), t->req.url)));
        };
        // curl reads the URL up to its first NUL: `/a\0b.png` would fetch `/a`.
        for (unsigned char c : t->req.url)
            if (c < 0x20 || c == 0x7F) return fail("the URL holds a control character");
        // curl takes no international host: it goes out in its ASCII form.
        auto wire_url = ascii_request_url(t->req.url);
        if (!wire_url) return fail("invalid URL: " + wire_url.error());
        t->easy = curl_easy_init();
        if (!t->easy) return fail("cannot create a transfer");
        CURL* e = t->easy;
        t->impl = this;
        const auto& o = options;
        const auto& r = t->req;
        t->wire_url = std::move(*wire_url);
        curl_easy_setopt(e, CURLOPT_URL, t->wire_url.c_str());
        curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::on_write);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::on_header);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
        curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Impl::on_open);
        curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, t.get());
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &Impl::on_close);
        curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
        auto total = r.timeout.value_or(o.request_timeout);
        curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(o.idle_timeout.count()));
        if (o.tcp_keepalive) {
            curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
            curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o.tcp_keepalive->count()));
            curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o.tcp_keepalive->count()));
        }
        t->follow = o.max_redirects > 0;
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follow ? 1L : 0L);
        curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(o.max_redirects));
        if (o.cookies) {
            curl_easy_setopt(e, CURLOPT_SHARE, o.cookies->impl()->share);
            curl_easy_setopt(e, CURLOPT_COOKIEFILE, "");
        }
        for (auto& entry : o.resolve) t->resolve = curl_slist_append(t->resolve, entry.c_str());
        if (t->resolve) curl_easy_setopt(e, CURLOPT_RESOLVE, t->resolve);

        Headers merged = r.headers;
        for (auto& [k, v] : o.default_headers) {
            bool overridden = false;
            for (auto& [rk, rv] : r.headers) overridden = overridden || lower_ascii(rk) == lower_ascii(k);
            if (!overridden) merged.emplace_back(k, v);
        }
        for (auto& [k, v] : merged) {
            // Values come from callers that refuse control characters; this is the last guard.
            for (char c : k + v)
                if (c == '\r' || c == '\n' || c == '\0') return fail("header value holds a line break");
            auto line = v.empty() ? k + ";" : k + ": " + v;
            t->headers = curl_slist_append(t->headers, line.c_str());
        }
        if (t->headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

        if (r.body) {
            curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
            curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
        }
        if (r.method == "HEAD")
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        else if (r.method != "GET" && !(r.method == "POST" && r.body))
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());

        transfers[e] = t;
        starting = true;
        const auto added = curl_multi_add_handle(multi, e);
        starting = false;
        if (added != CURLM_OK) {
            transfers.erase(e);
            return fail("cannot start the transfer");
        }
        // Curl asks for an immediate timeout to start the transfer; running
        // it here (outside any curl callback) sends the request now instead
        // of after a trip through the loop's queue.
        act(CURL_SOCKET_TIMEOUT, 0);
        // Curl set no timer since: the one it asked for is still due.
        if (auto skipped = std::exchange(skipped_now, std::nullopt); skipped && *skipped == timer_gen)
            run_timeout_soon(*skipped);
    }
};

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(asio::any_io_executor ex,
                                                                         HttpClientOptions options) {
    global_init();
    auto impl = std::make_shared<Impl>(std::move(ex), std::move(options));
    if (!impl->init()) return std::unexpected(make_error(HttpError::Kind::Build, "cannot create a curl multi handle", std::nullopt));
    return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

bool CallerLoop::add(const std::shared_ptr<Transfer>& t) {
    std::lock_guard lock(m_);
    if (down_) return false;
    live_.emplace(t.get(), t);
    return true;
}

void CallerLoop::deliver(Transfer* t, Reply reply, Outcome r) {
    std::lock_guard lock(m_);
    live_.erase(t);
    // The work travels with the reply and ends on the caller's loop after the
    // reply has run. Dropped here instead, on the client's thread, it could be
    // the last work of that loop and stop it after the caller had moved on.
    auto ex = asio::prefer(reply.work, asio::execution::outstanding_work.untracked);
    asio::post(ex, [reply = std::move(reply), r = std::move(r)]() mutable { std::move(reply.handler)(std::move(r)); });
}

void CallerLoop::shutdown() {
    std::map<HttpClient::Impl*, std::pair<std::shared_ptr<HttpClient::Impl>, std::vector<std::shared_ptr<Transfer>>>>
        by_client;
    {
        std::lock_guard lock(m_);
        down_ = true;
        for (auto& [raw, weak] : live_) {
            auto t = weak.lock();
            if (!t) continue;
            // A transfer outlives its client only once it has ended.
            if (auto impl = t->owner.lock()) {
                auto& entry = by_client[impl.get()];
                entry.first = std::move(impl);
                entry.second.push_back(std::move(t));
            }
        }
        live_.clear();
    }
    // The callers' frames go at the end, outside the client's strand:
    // dropping one may drop the last hold on a client, whose destructor
    // waits for that strand.
    std::vector<Reply> dropped;
    for (auto& [raw, entry] : by_client) {
        auto& [impl, ts] = entry;
        run_and_wait(impl->strand, [&] {
            std::lock_guard lock(impl->mu);
            for (auto& t : ts)
                if (auto reply = impl->take_back(t)) dropped.push_back(std::move(*reply));
        });
    }
}

// Transfers still in flight (only the callers waiting on them hold the
// client) end as cancelled now, while the callers' loops still exist: a
// reply is never posted to a loop that is gone.
HttpClient::~HttpClient() {
    auto impl = impl_;
    run_and_wait(impl->strand, [&impl] {
        std::lock_guard lock(impl->mu);
        impl->cancel_all();
    });
}

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

asio::awaitable<std::expected<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
    auto impl = impl_;
    auto t = std::make_shared<Transfer>();
    t->req = std::move(request);
    auto init = [impl, t](auto handler) {
        auto ex = asio::prefer(asio::get_associated_executor(handler, impl->caller),
                               asio::execution::outstanding_work.tracked);
        auto& home = asio::use_service<CallerLoop>(asio::query(ex, asio::execution::context));
        t->reply.emplace(Reply{Handler(std::move(handler)), ex});
        t->home = &home;
        t->owner = impl;
        if (!home.add(t)) {
            // The caller's loop is shut down and runs nothing more: the reply
            // is dropped with its other handlers.
            auto reply = std::move(*t->reply);
            t->reply.reset();
            home.deliver(t.get(), std::move(reply),
                         std::unexpected(make_error(HttpError::Kind::Aborted, "request cancelled", t->req.url)));
            return;
        }
        // The type-erased handler puts its own state on the caller's slot, so
        // our hook goes onto the slot it exposes.
        auto slot = t->reply->handler.get_cancellation_slot();
        if (slot.is_connected()) {
            slot.assign([w = std::weak_ptr<Impl>(impl), wt = std::weak_ptr<Transfer>(t)](asio::cancellation_type) {
                auto self = w.lock();
                if (!self) return;
                asio::post(self->strand, [w, wt] {
                    auto self = w.lock();
                    auto t = wt.lock();
                    if (!self || !t) return;
                    std::lock_guard lock(self->mu);
                    self->cancel(t);
                });
            });
        }
        std::lock_guard lock(impl->mu);
        impl->start(t);
    };
    auto result = co_await asio::async_initiate<decltype(asio::use_awaitable), void(Outcome)>(init, asio::use_awaitable);
    co_return result;
}

}  // namespace gf::client
