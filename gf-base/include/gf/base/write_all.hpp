#pragma once
// Writing a whole buffer to a descriptor: pipes, terminals and full disks
// take less than asked, and signals interrupt.
#include <string_view>

namespace gf::base {

// Retries short and interrupted writes until all of `bytes` is written:
// 0, or the errno of the write that failed (EIO for a write that took
// nothing). What was written before a failure stays written.
int write_all(int fd, std::string_view bytes);

}  // namespace gf::base
