#pragma once
// Worker errors: an I/O error kind plus the text shown to the user. Callers
// test the kind: WouldBlock is a passing refusal, AlreadyExists a duplicate
// request, anything else a real failure.
#include <string>
#include <system_error>

namespace gf::worker {

enum class ErrorKind { WouldBlock, NotFound, AlreadyExists, TimedOut, BrokenPipe, PermissionDenied, Other };

struct WorkerError {
    ErrorKind kind = ErrorKind::Other;
    std::string message;
};

// The kind an operating-system error belongs to.
ErrorKind error_kind(const std::error_code& ec);

}  // namespace gf::worker
