/*
 * Lets plain test code drive the Kemono source against a local server. The fixture builds the
 * configuration from the server's address, creates the source on its own io_context and runs
 * awaitables on it to their end. Beside it stand a guard for environment variables and a builder
 * for reply bodies.
 */
#pragma once
// A Kemono source pointed at a fake archive on loopback, with short waits.
#include "gf/client/source/kemono.hpp"
#include "support/fake_upstream.hpp"
#include "support/run_async.hpp"

#include <boost/asio.hpp>

#include <cstdlib>
#include <functional>

namespace gf::client::test {

inline ClientConfig config_for(const gf::test::FakeUpstream& up) {
    auto c = ClientConfig::defaults();
    c.api_base_url = boost::urls::url(up.origin());
    c.min_page_delay_ms = 0;
    c.image_fetch_timeout_secs = 20;
    c.request_timeout_secs = 20;
    return c;
}

struct KemonoFixture {
    // Order matters: members are destroyed in reverse, so the source goes before the server and
    // the io_context it was built on.
    boost::asio::io_context io;
    gf::test::FakeUpstream up;
    std::shared_ptr<KemonoSource> source;

    explicit KemonoFixture(std::function<void(ClientConfig&)> tweak = {},
                           std::chrono::milliseconds backoff_unit = std::chrono::milliseconds(10)) {
        auto c = config_for(up);
        // Runs after the test defaults, so a test can override any of them.
        if (tweak) tweak(c);
        auto s = KemonoSource::create(io.get_executor(), std::move(c));
        if (!s) throw std::runtime_error(s.error().text());
        source = *s;
        source->inner()->backoff_unit = backoff_unit;
    }

    template <typename T>
    T run(boost::asio::awaitable<T> aw) {
        return gf::test::run_async(io, std::move(aw));
    }

    Result<SearchPage> search(SearchQuery q, std::uint64_t page = 0) { return run(source->search(std::move(q), page)); }
};

// Sets (or with nullptr unsets) an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied at once, because setenv may invalidate the pointer getenv returned.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Posts must already be JSON; they are joined unescaped. No posts give {"posts":[]}.
inline std::string posts_json(const std::vector<std::string>& posts) {
    std::string out = "{\"posts\":[";
    for (std::size_t i = 0; i < posts.size(); ++i) out += (i ? "," : "") + posts[i];
    return out + "]}";
}

}  // namespace gf::client::test
