#pragma once
#include <expected>
#include <string>

namespace gf::labels {

enum class LabelErrorKind {
    io,               // the label file could not be written; message is the system's
    reserved_source,  // a labelling action named a source only undo may use
    bad_file,         // a labelling action named something other than a bare file name; message is that name
    too_long,         // a name or source above its bound; message says which
    random,           // no random bytes for a batch id
    internal,         // an unexpected failure inside the operation
};

struct LabelError {
    LabelErrorKind kind;
    std::string message;
};

template <typename T>
using LabelResult = std::expected<T, LabelError>;

}  // namespace gf::labels
