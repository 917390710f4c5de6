#pragma once
// Handing memory the process no longer uses back to the system. glibc keeps
// what large replies and event streams freed in its arenas, so without this a
// burst of clients leaves the process at its peak size for good.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

namespace gf::http {

// A reply body at least this large asks for the return once it is written.
inline constexpr std::size_t large_reply_bytes = 1u << 20;

// Trims the heap a moment from now; calls that come while one is pending
// share it, so a crowd of closing streams costs a single trim.
void return_freed_memory_soon(const boost::asio::any_io_executor& ex);

}  // namespace gf::http
