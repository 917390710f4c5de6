#pragma once
// The small route table the HTTP/2 tests serve, behind the request guard.
#include "http/router.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <future>
#include <memory>

namespace gf::test {

struct H2Probe {
    std::filesystem::path file;            // served whole by /file, in part by /file?part
    std::atomic<int> gathering{0};         // handlers of /gather inside at once
    std::atomic<int> gather_goal{0};
    std::promise<void> slow_started;
    std::promise<void> ticker_ended;       // the /ticker producer saw its stream end
};

inline constexpr std::size_t big_reply_size = 4u << 20;

// Routes: GET /echo, GET /items/{id}, POST /form (body size), GET /file,
// GET /gather (waits for `gather_goal` handlers), GET /slow, GET /events
// (three events), GET /ticker (an event every 20 ms until cancelled),
// GET /big (big_reply_size bytes), GET /bytes/{n} (n bytes), GET /throw
// (the handler throws).
http::Router h2_test_router(std::shared_ptr<H2Probe> probe);

}  // namespace gf::test
