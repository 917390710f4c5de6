#pragma once
// The labelling actions: append a batch, undo a batch by compensating lines,
// list the newest batches. Blocking; run them on the blocking pool.
#include "labels/label_entry.hpp"
#include "labels/label_error.hpp"
#include "labels/label_index.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::labels {

class LabelStore;

struct AppendOutcome {
    std::string batch;
    std::uint64_t count = 0;  // lines written; 0 names an id stored nowhere
};

struct RevertOutcome {
    std::string batch;           // the compensating batch
    std::uint64_t restored = 0;  // lines written
};

// Refuses a source that begins with "undo:" (kind reserved_source): only an
// undo may write one, so that the undone marks rebuilt from the file cannot
// be forged. Refuses, before anything is written, a request naming anything
// but bare file names (kind bad_file, message the first such name as sent).
LabelResult<AppendOutcome> append_labels(LabelStore& store, const std::vector<std::string>& files,
                                         std::optional<LabelValue> label, std::string_view source);

// Nothing when no line carries the id.
LabelResult<std::optional<RevertOutcome>> revert_batch(LabelStore& store, const std::string& batch);

// Newest first, at most `limit`.
LabelResult<std::vector<LabelBatch>> recent_batches(LabelStore& store, std::size_t limit);

}  // namespace gf::labels
