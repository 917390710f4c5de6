#pragma once
// Keeps exceptions inside the label store: an unexpected failure becomes an
// error value (after unwinding has marked the index stale, if a writer held
// the lock).
#include "labels/label_error.hpp"

#include <exception>
#include <new>

namespace gf::labels {

template <typename F>
auto guarded(F&& fn) -> decltype(fn()) {
    try {
        return fn();
    } catch (const std::exception& e) {
        return std::unexpected(LabelError{LabelErrorKind::internal, e.what()});
    }
}

}  // namespace gf::labels
