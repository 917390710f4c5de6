#include "handlers/label/scored.hpp"

#include "core/json_text.hpp"
#include "gf/async/blocking.hpp"
#include "gf/base/large_pages.hpp"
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
    std::vector<const std::string*, base::LargePageAllocator<const std::string*>> found(names.size(), nullptr);
    if (labels.size() * 4 <= names.size()) {
        // Few labelled files against many names: the labels sorted and
        // walked beside the sorted names cost far less than a lookup per name,
        // each of which misses the processor's caches.
        std::vector<std::pair<std::string_view, const std::string*>> sorted;
        sorted.reserve(labels.size());
        labels.for_each([&](const std::string& file, const std::string& label) { sorted.emplace_back(file, &label); });
        std::sort(sorted.begin(), sorted.end());
        std::size_t j = 0;
        for (std::size_t i = 0; i < names.size() && j < sorted.size(); ++i) {
            names.prefetch(i + 16);
            while (j < sorted.size() && sorted[j].first < names[i]) ++j;
            if (j < sorted.size() && sorted[j].first == names[i]) found[i] = sorted[j].second;
        }
    } else {
        for (std::size_t i = 0; i < names.size(); ++i) found[i] = labels.find(names[i]);
    }
    LabelCounts counts;
    counts.total = names.size();
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string* l = found[i];
        if (l && *l == "petrified") ++counts.petrified;
        else if (l && *l == "partial") ++counts.partial;
        else if (l && *l == "normal") ++counts.normal;
        else ++counts.untagged;
    }
    ReplyFile out(cache.parent_path());
    out.put("{\"counts\":" + core::to_sorted_json(label_counts_json(counts)) + ",\"dataset\":\"::cache\",\"items\":[");
    // A million rows alike but for the name and the label. Names that JSON
    // writes as they are (nearly all) are copied whole, and each distinct
    // label is written once.
    auto plain = [](std::string_view text) {
        for (unsigned char c : text)
            if (c < 0x20 || c == '"' || c == '\\') return false;
        return true;
    };
    std::vector<std::pair<std::string_view, std::string>> written_labels;
    auto written_label = [&](const std::string& label) -> std::string_view {
        for (const auto& [text, json] : written_labels)
            if (text == label) return json;
        std::string json;
        core::append_json_string(json, label);
        return written_labels.emplace_back(label, std::move(json)).second;
    };
    std::string escaped;
    for (std::size_t i = 0; i < names.size(); ++i) {
        names.prefetch(i + 16);
        const std::string_view name = names[i];
        if (i) out.put(",");
        if (plain(name)) {
            out.put(R"({"color_mode":null,"file":")");
            out.put(name);
            out.put(R"(","label":)");
        } else {
            escaped.clear();
            core::append_json_string(escaped, name);
            out.put(R"({"color_mode":null,"file":)");
            out.put(escaped);
            out.put(R"(,"label":)");
        }
        out.put(found[i] ? written_label(*found[i]) : std::string_view("null"));
        out.put(R"(,"score":null})");
    }
    ScoreStats stats;
    stats.total = names.size();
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
