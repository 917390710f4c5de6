/*
 * Answers with the datasets open to labelling, by running collect_datasets as a blocking task and
 * turning its entries into JSON in the order it returns them.
 */
#include "handlers/label/datasets.hpp"

#include "gf/async/blocking.hpp"
#include "handlers/label/dataset_list.hpp"

namespace gf::handlers {

boost::asio::awaitable<http::Response> label_datasets(const AppState& state, http::Request&) {
    // Both folders are captured by value, so the task holds no reference to the state.
    auto task = async::run_blocking([datasets = state.datasets_dir, cache = state.cache_dir] {
        return collect_datasets(datasets, cache);
    });
    auto collected = co_await std::move(task);
    boost::json::array list;
    // A failed scan still answers 200: the page then offers nothing to label.
    if (collected)
        for (const auto& entry : *collected) list.emplace_back(dataset_entry_json(entry));
    boost::json::object body;
    body["datasets"] = std::move(list);
    co_return http::json_reply(200, body);
}

}  // namespace gf::handlers
