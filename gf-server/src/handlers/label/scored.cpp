#include "handlers/label/scored.hpp"

#include "core/json_text.hpp"
#include "gf/async/blocking.hpp"
#include "gf/base/large_pages.hpp"
#include "gf/base/split_work.hpp"
#include "gf/base/white_space.hpp"
#include "gf/log/log.hpp"
#include "handlers/label/dataset_list.hpp"
#include "handlers/label/dataset_path.hpp"
#include "handlers/label/image_files.hpp"
#include "handlers/label/label_reply.hpp"
#include "handlers/label/reply_file.hpp"
#include "handlers/label/scored_cache.hpp"
#include "handlers/label/scored_item.hpp"
#include "handlers/label/scored_reply.hpp"
#include "handlers/label/text_file.hpp"
#include "http/extract.hpp"
#include "labels/label_store.hpp"

#include <algorithm>
#include <system_error>

namespace gf::handlers {

namespace fs = std::filesystem;

namespace {

constexpr const char* log_target = "Gleanfold::handlers::label";

std::expected<http::Response, std::string> cache_reply(const fs::path& cache, const ImageNames& names,
                                                       const labels::LabelMap& labels) {
    // A million rows, each alike but for its name and label and none
    // depending on another: the join, the counts and the text are each shared
    // by a few threads, a range of the sorted names apiece.
    const std::size_t n = names.size();
    const std::size_t ranges = base::ranges_for(n, 1 << 16);
    std::vector<const std::string*, base::LargePageAllocator<const std::string*>> found(n, nullptr);
    std::vector<LabelCounts> range_counts(ranges);
    auto count = [&](LabelCounts& c, const std::string* l) {
        if (l && *l == "petrified") ++c.petrified;
        else if (l && *l == "partial") ++c.partial;
        else if (l && *l == "normal") ++c.normal;
        else ++c.untagged;
    };
    if (labels.size() * 4 <= n) {
        // Few labelled files against many names: each label finds its name
        // among the sorted ones, instead of each name looking for a label,
        // which would miss the processor's caches a million times. Names
        // are unique, so no two labels mark the same row.
        const std::size_t parts = base::ranges_for(labels.size(), 1 << 14);
        base::split_work(parts, parts, [&](std::size_t part, std::size_t, std::size_t) {
            labels.for_each_part(part, parts, [&](const std::string& file, const std::string& label) {
                if (auto at = names.find(file)) found[*at] = &label;
            });
        });
        base::split_work(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
            LabelCounts c;  // the range's own, not beside another thread's
            for (std::size_t i = begin; i < end; ++i) count(c, found[i]);
            range_counts[r] = c;
        });
    } else {
        base::split_work(n, ranges, [&](std::size_t r, std::size_t begin, std::size_t end) {
            LabelCounts c;
            for (std::size_t i = begin; i < end; ++i) count(c, found[i] = labels.find(names[i]));
            range_counts[r] = c;
        });
    }
    LabelCounts counts;
    counts.total = n;
    for (const auto& c : range_counts) {
        counts.petrified += c.petrified;
        counts.partial += c.partial;
        counts.normal += c.normal;
        counts.untagged += c.untagged;
    }
    ReplyFile out(cache.parent_path());
    out.put("{\"counts\":" + core::to_sorted_json(label_counts_json(counts)) + ",\"dataset\":\"::cache\",\"items\":[");
    // Names that JSON writes as they are (nearly all) are copied whole, and
    // each distinct label is written once a block.
    auto plain = [](std::string_view text) {
        for (unsigned char c : text)
            if (c < 0x20 || c == '"' || c == '\\') return false;
        return true;
    };
    out.put_rows(n, 1 << 13, [&](std::size_t begin, std::size_t end, std::string& text) {
        // The few label texts in use, each escaped once; past a handful
        // (labels of the user's own) each is written as it comes.
        std::vector<std::pair<const std::string*, std::string>> written_labels;
        auto put_label = [&](const std::string* label) {
            if (!label) return void(text += "null");
            for (const auto& [at, json] : written_labels)
                if (at == label || *at == *label) return void(text += json);
            if (written_labels.size() >= 8) return core::append_json_string(text, *label);
            std::string json;
            core::append_json_string(json, *label);
            text += written_labels.emplace_back(label, std::move(json)).second;
        };
        text.reserve(text.size() + (end - begin) * 96);
        for (std::size_t i = begin; i < end; ++i) {
            const std::string_view name = names[i];
            if (i) text += ',';
            if (plain(name)) {
                text += R"({"color_mode":null,"file":")";
                text += name;
                text += R"(","label":)";
            } else {
                text += R"({"color_mode":null,"file":)";
                core::append_json_string(text, name);
                text += R"(,"label":)";
            }
            put_label(found[i]);
            text += R"(,"score":null})";
        }
    });
    ScoreStats stats;
    stats.total = n;
    out.put("],\"malformed_rows\":0,\"score_stats\":" + core::to_sorted_json(score_stats_json(stats)) + "}");
    return out.finish();
}

boost::asio::awaitable<http::Response> list_cache(const AppState& state) {
    auto task = async::run_blocking([cache = state.cache_dir, store = state.labels]() -> http::Response {
        auto names = scan_image_names(cache);
        auto snapshot = labels::labels_snapshot(*store);
        if (!snapshot) return label_server_error("JOIN", "cache scan failed: " + snapshot.error().message);
        auto reply = cache_reply(cache, names, **snapshot);
        if (!reply) return label_server_error("IO_ERROR", "could not write the cache listing: " + reply.error());
        return std::move(*reply);
    });
    auto reply = co_await std::move(task);
    if (!reply) co_return label_server_error("JOIN", "cache scan failed: " + reply.error().message);
    co_return std::move(*reply);
}

boost::asio::awaitable<http::Response> list_folder(const AppState& state, fs::path folder, std::string dataset) {
    // Tens of thousands of rows are parsed, sorted and written here (once
    // while the file stays the same) and joined with the labels: all of it
    // on the blocking pool, none on the runtime.
    auto task = async::run_blocking([metadata = folder / "metadata.jsonl", store = state.labels, cache = state.cache_dir,
                                     dataset = std::move(dataset)]() -> http::Response {
        auto rows = metadata_rows(metadata);
        if (!rows) return label_io_error("dataset manifest", rows.error());
        auto snapshot = labels::labels_snapshot(*store);
        if (!snapshot) return label_server_error("JOIN", "read task failed: " + snapshot.error().message);
        if ((*rows)->malformed > 0)
            log::warn(log_target, "skipped malformed manifest rows",
                      {{"dataset", dataset}, {"malformed", (*rows)->malformed}});
        auto reply = rendered_scored_reply(cache.parent_path(), dataset, **rows, **snapshot);
        if (!reply) return label_server_error("IO_ERROR", "could not write the dataset listing: " + reply.error());
        return std::move(*reply);
    });
    auto reply = co_await std::move(task);
    if (!reply) co_return label_server_error("JOIN", "read task failed: " + reply.error().message);
    co_return std::move(*reply);
}

}  // namespace

std::expected<ScoredQuery, std::string> ScoredQuery::from_query(const http::QueryFields& q) {
    auto dataset = q.text("dataset");
    if (!dataset) return std::unexpected(dataset.error());
    return ScoredQuery{std::move(*dataset)};
}

MetadataRows parse_metadata_rows(std::string_view text) {
    MetadataRows rows;
    auto lines = split_lines(skip_byte_order_marks(text));
    rows.items.reserve(lines.size());
    for (std::string_view line : lines) {
        if (base::is_blank(line)) continue;
        if (auto item = parse_metadata_line(line)) rows.items.push_back(std::move(*item));
        else ++rows.malformed;
    }
    return rows;
}

void sort_by_score(std::vector<ScoredItem>& items) {
    // The order is found on indices and each row then moved once: rows are
    // large, and a merge sort would move each of them many times.
    std::vector<std::uint32_t> order(items.size());
    for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t x, std::uint32_t y) {
        const auto& a = items[x].scores.vuzaviz_score;
        const auto& b = items[y].scores.vuzaviz_score;
        if (!a || !b) return a.has_value() && !b.has_value();
        return *a > *b;
    });
    std::vector<ScoredItem> sorted;
    sorted.reserve(items.size());
    for (auto i : order) sorted.push_back(std::move(items[i]));
    items = std::move(sorted);
}

boost::asio::awaitable<http::Response> load_scored_dataset(const AppState& state, std::string dataset) {
    if (dataset == cache_dataset) {
        auto listing = list_cache(state);
        co_return co_await std::move(listing);
    }
    auto folder = dataset_folder(state.datasets_dir, dataset);
    if (!folder) co_return label_bad_request("BAD_DATASET", "bad or unknown dataset name");
    auto listing = list_folder(state, std::move(*folder), std::move(dataset));
    co_return co_await std::move(listing);
}

boost::asio::awaitable<http::Response> label_scored(const AppState& state, http::Request& req) {
    auto query = http::read_query<ScoredQuery>(req);
    if (!query) co_return std::move(query.error());
    auto listing = load_scored_dataset(state, std::move(query->dataset));
    co_return co_await std::move(listing);
}

}  // namespace gf::handlers
