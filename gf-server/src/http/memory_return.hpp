#pragma once
// Handing memory the process no longer uses back to the system. glibc keeps
// what large replies and event streams freed in its arenas, so without this a
// burst of clients leaves the process at its peak size for good.
#include <boost/asio/any_io_executor.hpp>

#include <cstddef>

namespace gf::http {

// A reply body at least this large asks for the return once it is written.
inline constexpr std::size_t large_reply_bytes = 1u << 20;

// Fixes glibc's mmap threshold, once per process. Left to itself glibc
// raises the threshold to the size of each large block freed, so the next
// ones (request bodies, large replies) come from the threads' arenas, where
// what one thread freed stays resident while another allocates afresh: a
// crowd of bodies cut at once left the process 30 MB above what it held.
// Blocks from the threshold up are mapped on their own and go back to the
// system the moment they are freed. Not lower: every block above it costs a
// map, a page fault per page as it fills and an unmap that interrupts every
// core the process runs on; at 256 KiB each fetched image and the HTTP
// client's receive buffer of each transfer paid that, and the download
// phase ran at a third of its pace.
void keep_large_blocks_returnable();
inline constexpr std::size_t returnable_block_bytes = 1u << 20;

// Trims the heap a moment from now; calls that come while one is pending
// share it, so a crowd of closing streams costs a single trim.
void return_freed_memory_soon(const boost::asio::any_io_executor& ex);

}  // namespace gf::http
