/*
 * Builds the status reply from three sources in turn. The label, split and catalog numbers come
 * from a blocking task, the running step from a snapshot of the training state, and the model
 * information from the curator's worker. Each source has a fallback, so the reply keeps the same
 * keys whatever is missing.
 */
#include "handlers/train/status.hpp"

#include "curator/pipeline/curator.hpp"
#include "curator/worker/py_worker.hpp"
#include "gf/async/blocking.hpp"
#include "gf/base/utf8.hpp"
#include "handlers/train/inventory.hpp"
#include "labels/label_store.hpp"
#include "store/catalog.hpp"
#include "train/train_state.hpp"

namespace gf::handlers {

namespace json = boost::json;

namespace {

// A path holds raw bytes that need not be UTF-8, while JSON text must be; the lossy conversion
// keeps the reply valid at the price of an inexact name.
std::string path_text(const std::filesystem::path& p) { return base::lossy_utf8(p.native()); }

json::object labels_json(const training::TrainInventory& inv) {
    json::object o;
    o["cleared"] = inv.cleared;
    o["mentioned"] = inv.mentioned;
    o["missing"] = inv.missing;
    o["normal"] = inv.normal;
    o["partial"] = inv.partial;
    o["petrified"] = inv.petrified;
    o["total"] = inv.total;
    return o;
}

}  // namespace

boost::asio::awaitable<http::Response> train_status(const AppState& state, http::Request&) {
    training::TrainInventory inv;
    // Without a label store the collection is skipped entirely, so the split and the catalog are
    // reported as null too, even if they exist.
    if (state.labels) {
        auto labels = state.labels;
        auto catalog = state.catalog;
        auto cache_dir = state.cache_dir;
        auto home = state.train->config().home;
        // Captured by value: the task works on its own copies of the pointers and paths and does
        // not reach back into state.
        auto task = async::run_blocking([labels, catalog, cache_dir, home] {
            return training::collect_train_status(*labels, cache_dir, catalog.get(), home);
        });
        auto got = co_await std::move(task);
        // If the task itself fails, inv keeps its zeros and empty optionals.
        if (got) inv = std::move(*got);
    }

    json::object reply;
    reply["labels"] = labels_json(inv);
    reply["labels_file"] = state.labels ? path_text(state.labels->path()) : std::string();
    reply["cache_dir"] = path_text(state.cache_dir);
    reply["eval_split"] = inv.eval_split ? *inv.eval_split : json::value(nullptr);
    reply["catalog"] = inv.catalog ? json::value(store::serialize_catalog_stats(*inv.catalog)) : json::value(nullptr);

    auto snap = train::status_snapshot(state.train);
    train::TrainStatus job = co_await std::move(snap);
    reply["job"] = train::serialize_train_status(job);

    std::optional<json::value> live;
    std::optional<std::string> probe;
    // Either the curator or its worker may be absent; both model fields are then null.
    if (state.curator && state.curator->worker) {
        auto ready = state.curator->worker->ready_info();
        live = co_await std::move(ready);
        auto override_op = state.curator->worker->probe_override();
        probe = co_await std::move(override_op);
    }
    reply["live_model"] = live ? *live : json::value(nullptr);
    reply["active_probe"] = probe ? json::value(*probe) : json::value(nullptr);
    co_return http::json_reply(200, reply);
}

}  // namespace gf::handlers
