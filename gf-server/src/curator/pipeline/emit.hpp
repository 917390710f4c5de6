#pragma once
// The run's sends on its job channel.
#include "curator/pipeline/job.hpp"

#include <boost/asio/awaitable.hpp>

namespace gf::curator {

void emit_log(const RunContext& ctx, std::string level, std::string message);
// A line about one page of one search branch, which it names from 1 for the
// user and carries from 0 in the event's own fields.
void emit_page_log(const RunContext& ctx, std::string level, std::string message, std::uint64_t branch,
                   std::uint64_t page);

struct ItemFacts {
    ItemStage stage = ItemStage::matched;
    std::optional<std::string> url;
    std::vector<std::string> flags;
    std::optional<std::string> phash;
    worker::ClassResult class_result;
    worker::Scores scores;
    bool keep = false;
    bool needs_review = false;
    bool undecided = false;
};

// Asks the worker whether it is available, then sends the item event.
asio::awaitable<void> emit_item(const RunContext& ctx, const client::SourceItem& hit, ItemFacts facts);

// A status event with a copy of the counters.
asio::awaitable<void> emit_status(CuratorJob& job);

}  // namespace gf::curator
