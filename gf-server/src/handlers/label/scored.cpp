#include "handlers/label/scored.hpp"

#include "gf/async/blocking.hpp"
#include "gf/base/white_space.hpp"
#include "gf/log/log.hpp"
#include "handlers/label/dataset_list.hpp"
#include "handlers/label/dataset_path.hpp"
#include "handlers/label/image_files.hpp"
#include "handlers/label/label_reply.hpp"
#include "handlers/label/scored_cache.hpp"
#include "handlers/label/scored_item.hpp"
#include "handlers/label/scored_reply.hpp"
#include "handlers/label/text_file.hpp"
#include "http/extract.hpp"
#include "labels/label_store.hpp"

#include <algorithm>

namespace gf::handlers {

namespace fs = std::filesystem;

namespace {

constexpr const char* log_target = "Gleanfold::handlers::label";

void apply_labels(std::vector<ScoredItem>& items, const labels::LabelSnapshot& snapshot) {
    for (auto& item : items)
        if (const std::string* l = snapshot->find(item.file)) item.label = *l;
}

// The labels are read on the pool too: a snapshot may re-read the label file.
template <typename T>
struct WithLabels {
    T value;
    labels::LabelResult<labels::LabelSnapshot> labels;
};

boost::asio::awaitable<http::Response> list_cache(const AppState& state) {
    auto task = async::run_blocking([cache = state.cache_dir, store = state.labels] {
        auto names = scan_image_files(cache);
        return WithLabels<std::vector<std::string>>{std::move(names), labels::labels_snapshot(*store)};
    });
    auto scanned = co_await std::move(task);
    if (!scanned) co_return label_server_error("JOIN", "cache scan failed: " + scanned.error().message);
    if (!scanned->labels) co_return label_server_error("JOIN", "cache scan failed: " + scanned->labels.error().message);
    std::vector<ScoredItem> items;
    items.reserve(scanned->value.size());
    for (auto& name : scanned->value) {
        ScoredItem item;
        item.file = std::move(name);
        items.push_back(std::move(item));
    }
    apply_labels(items, *scanned->labels);
    co_return build_scored_reply(std::string(cache_dataset), std::move(items), 0);
}

boost::asio::awaitable<http::Response> list_folder(const AppState& state, fs::path folder, std::string dataset) {
    // Tens of thousands of rows are parsed, sorted and written here (once
    // while the file stays the same) and joined with the labels: all of it
    // on the blocking pool, none on the runtime.
    auto task = async::run_blocking([metadata = folder / "metadata.jsonl", store = state.labels,
                                     dataset = std::move(dataset)]() -> http::Response {
        auto rows = metadata_rows(metadata);
        if (!rows) return label_io_error("dataset manifest", rows.error());
        auto snapshot = labels::labels_snapshot(*store);
        if (!snapshot) return label_server_error("JOIN", "read task failed: " + snapshot.error().message);
        if ((*rows)->malformed > 0)
            log::warn(log_target, "skipped malformed manifest rows",
                      {{"dataset", dataset}, {"malformed", (*rows)->malformed}});
        return rendered_scored_reply(dataset, **rows, **snapshot);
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
