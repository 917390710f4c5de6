#pragma once

#include <exception>
#include <string>

namespace gf::curator {

// The text of what a step threw, for the console and the job log.
inline std::string thrown_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        return x.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace gf::curator
