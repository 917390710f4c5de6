/*
 * Exports the kept images of a run as a dataset folder. curate_export reads the body and
 * export_dataset checks job, name, target folder and selection before anything is written.
 * build_dataset then fills a staging folder: copy_selected places images and captions through one
 * shared ItemExporter, unusable_copies judges the result, and write_records adds the records and
 * syncs. Only after that does the swap put the folder under its final name. File work runs on the
 * blocking pool, and errors travel up as ready HTTP replies.
 */
#include "handlers/curator/export.hpp"

#include "core/os_error.hpp"
#include "core/regular_file.hpp"
#include "core/safe_name.hpp"
#include "curator/pipeline/cache_file.hpp"
#include "curator/pipeline/curator.hpp"
#include "curator/worker/py_worker.hpp"
#include "gf/async/blocking.hpp"
#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"
#include "gf/client/multi.hpp"
#include "gf/log/log.hpp"
#include "handlers/curator/api_error.hpp"
#include "handlers/curator/concept_slug.hpp"
#include "handlers/curator/export_copy.hpp"
#include "handlers/curator/export_files.hpp"
#include "handlers/curator/export_items.hpp"
#include "handlers/curator/export_request.hpp"
#include "handlers/curator/export_select.hpp"
#include "handlers/library/full_copy.hpp"
#include "http/cache_path.hpp"
#include "http/extract.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include <span>

namespace gf::handlers {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view log_target = "Gleanfold::handlers::curator";
// Upper limit of one copying task: 600 items that need no fetch go out as stretches of 256, 256
// and 88.
constexpr std::size_t kItemsPerTask = 256;

// What lies under a dataset name before the export. The later fields are filled only if the
// earlier ones hold, so has_entries means something only for a real folder.
struct FolderState {
    bool exists = false;
    bool is_folder = false;  // a real folder, not a link to one
    bool has_entries = false;
};

// A failed test counts as absent, a failed listing as empty.
FolderState look_at(const fs::path& d) {
    FolderState s;
    std::error_code ec;
    // Does not follow links, so a dangling link still counts as existing and a link to a folder
    // does not count as a folder.
    const fs::file_status st = fs::symlink_status(d, ec);
    s.exists = !ec && fs::exists(st);
    if (!s.exists) return s;
    s.is_folder = fs::is_directory(st);
    if (!s.is_folder) return s;
    fs::directory_iterator it(d, ec);
    s.has_entries = !ec && it != fs::directory_iterator();
    return s;
}

// The content hash that names the item's copy in the cache's full folder,
// as GET /full names it; none when the cached file cannot be read.
std::optional<std::string> cached_file_hash(const fs::path& cache_dir, const fs::path& p) {
    auto file = http::open_cache_file(cache_dir, p);
    if (!file) return std::nullopt;
    auto bytes = core::read_all(*file);
    if (!bytes) return std::nullopt;
    return curator::sha256_hex(*bytes);
}

// Serves both the check before the copying and a swap that finds the name taken, so the user reads
// the same text either way.
std::string exists_message(const std::string& name) {
    return fmt::format("dataset `{}` already exists and is not empty. To replace it, tick \u201creplace the folder if "
                       "it already exists\u201d and export again (exporting into it as it is would leave stale "
                       "images from the previous export for folder-scanning trainers to pick up).",
                       name);
}

// For a blocking task that itself failed. Work that ran and reported an error comes back as a
// second, inner expected, which is why callers test the outer result first and then the inner one.
http::Response task_failed(const async::TaskError& e) { return internal_error("export task failed: " + e.message); }

std::optional<std::string> job_field(const FormMap& form) {
    const std::string* v = form_text(form, "job");
    return v ? std::optional<std::string>(*v) : std::nullopt;
}

// The full-size image of a thumbnail item: the copy GET /full keeps, else
// fetched once and kept there for the next export or viewer.
boost::asio::awaitable<std::optional<std::string>> full_size_bytes(const AppState& state,
                                                                    const curator::JobItem& item) {
    // The lambda holds its own copies of both paths. A failed task and an unreadable file end the
    // same way below, as a lookup without a hash, and do not stop the export.
    auto hash_task =
        async::run_blocking([cache = state.cache_dir, src = item.local_path] { return cached_file_hash(cache, src); });
    auto hashed = co_await std::move(hash_task);
    FullLookup lookup;
    lookup.paths = full_copy_paths(state.cache_dir, item.local_path.string(),
                                   hashed ? std::move(*hashed) : std::nullopt, std::nullopt);
    lookup.item = item.item;
    lookup.fallback = false;  // the export copies the cached file itself
    auto step = fetch_and_keep(state.sources, std::move(lookup));
    FullImage image = co_await std::move(step);
    // Anything short of a non-empty full-size image is reported as none, so the caller hands an
    // empty optional to copy() and the item is not dropped here.
    if (!image.is_full_size() || image.bytes.empty()) co_return std::nullopt;
    co_return std::move(image.bytes);
}

using Failed = std::unexpected<http::Response>;

// Images are copied strictly one after another, in export order; a stretch
// of items that need no fetch goes to the blocking pool as one task, and its
// captions and records are written while the next stretch is copied.
// Nothing of it is visible before the swap.
boost::asio::awaitable<std::expected<void, http::Response>> copy_selected(const AppState& state, ItemExporter& exporter,
                                                                          const std::vector<curator::JobItem>& selected) {
    // Carries copied items from one round to the next. The loop may end only when this is empty
    // too, or the last stretch would get no captions or records.
    std::vector<CopiedItem> described;  // copied, captions and records still to write
    // Takes the list by reference, so the list must stay alive and unchanged until the returned
    // task has been awaited.
    auto describe_task = [&exporter](std::vector<CopiedItem>& copied) {
        return async::run_blocking([&exporter, &copied] { exporter.describe(copied); });
    };
    std::span<const curator::JobItem> rest(selected);
    while (!rest.empty() || !described.empty()) {
        // An item that needs its own step, or the end of the list, first has the waiting captions
        // and records written. With 600 plain items the third round copies the last 88 while
        // describing the 256 before them, and a fourth round comes here to describe those 88.
        if (rest.empty() || exporter.needs_own_step(rest.front())) {
            if (!described.empty()) {
                auto describing = describe_task(described);
                auto done = co_await std::move(describing);
                if (!done) co_return Failed(task_failed(done.error()));
                described.clear();
            }
            if (rest.empty()) break;
            const curator::JobItem& item = rest.front();
            rest = rest.subspan(1);
            // Asked before the fetch, so an item that gets no place costs no download. The place
            // is then moved into copy() and is used once.
            auto place = exporter.admit(item);
            if (!place) continue;
            std::optional<std::string> full;
            if (exporter.wants_full_size(item)) {
                auto full_op = full_size_bytes(state, item);
                full = co_await std::move(full_op);
            }
            // Capturing by reference works because the task is awaited within this round, while
            // item, place and full still exist.
            auto copying = async::run_blocking([&] { return exporter.copy(item, std::move(*place), full); });
            auto copied = co_await std::move(copying);
            if (!copied) co_return Failed(task_failed(copied.error()));
            // The outer result is the task's, the inner one the copy's: an item that gave no copy
            // is passed over and the export goes on.
            if (*copied) described.push_back(std::move(**copied));
            continue;
        }
        // At least 1 after the loop, because the front item has just been found to need no step of
        // its own; so each round shortens rest.
        std::size_t n = 0;
        while (n < rest.size() && n < kItemsPerTask && !exporter.needs_own_step(rest[n])) ++n;
        auto stretch = rest.first(n);
        rest = rest.subspan(n);
        auto copying = async::run_blocking([&exporter, stretch] { return exporter.copy_all(stretch); });
        // Moved to a list of its own, because described receives the new copies while the
        // describing task still reads the old ones.
        std::vector<CopiedItem> previous = std::move(described);
        auto describing = describe_task(previous);
        // copy_all and describe run at the same time on the same exporter, so a change to either
        // must not make them share unguarded state. Both are awaited before either result is
        // checked, so an error return leaves no task behind that still uses previous or the
        // exporter.
        auto both = std::move(copying) && std::move(describing);
        auto [copied, done] = co_await std::move(both);
        if (!copied) co_return Failed(task_failed(copied.error()));
        if (!done) co_return Failed(task_failed(done.error()));
        described = std::move(*copied);
    }
    co_return std::expected<void, http::Response>{};
}

// Shared by the check of the copies and by the manifest write, which counts as 1 file; any other
// number takes the plural "s".
http::Response incomplete_reply(const std::string& name, std::uint64_t files, const std::string& first) {
    return internal_error(fmt::format("export failed: {} file{} of the new dataset could not be written ({}); "
                                      "the existing dataset `{}` was left as it was",
                                      files, files == 1 ? "" : "s", first, name));
}

// What the copies came to that is no dataset: none at all, and why (a disk
// that took none of them is a failure of the export, not a cache without the
// images), or, for a replacement, any file missing.
std::optional<http::Response> unusable_copies(const ExportCounters& counters, const ItemExporter& exporter,
                                              const std::string& name, bool whole) {
    // Must come before the plain zero test, which would otherwise blame the cache for a disk that
    // refused the images and answer 400 where this is a 500.
    if (counters.count == 0 && exporter.image_write_failures() > 0)
        return api_error(
            500,
            fmt::format("export failed: none of the images marked Keep could be written into the dataset ({}){}",
                        exporter.first_failure(),
                        whole ? fmt::format("; the existing dataset `{}` was left as it was", name) : ""),
            "WRITE_FAILED");
    if (counters.count == 0)
        return bad_request(
            "nothing to export - none of the images marked Keep could be copied from the cache (see the server log)",
            "NOTHING_KEPT");
    // One missing file out of 200 is enough to refuse a replacement. A new dataset with the same
    // gap goes through, and its reply carries the counters.
    if (whole && exporter.unwritten() > 0) return incomplete_reply(name, exporter.unwritten(), exporter.first_failure());
    return std::nullopt;
}

// Gathers what the manifest says about the run and the request. Threshold and probe weight are
// read when the copying is over, so they are the run's settings at that moment, not those it
// started with.
boost::asio::awaitable<ManifestFacts> manifest_facts(const AppState& state, curator::CuratorJob& job,
                                                     const ExportRequest& req, const std::string& name,
                                                     const ExportCounters& counters) {
    ManifestFacts facts;
    {
        // The guard ends with this block, so the settings are not locked while the worker is asked
        // for its details.
        auto op = job.settings.read();
        auto s = co_await std::move(op);
        facts.vuzaviz_threshold = s->vuzaviz_threshold;
        facts.probe_weight = s->probe_weight;
    }
    if (state.curator->worker) {
        auto op = state.curator->worker->ready_info();
        facts.worker_provenance = co_await std::move(op);
    }
    facts.name = name;
    facts.job_id = job.id;
    facts.dork = job.dork;
    facts.counters = counters;
    facts.dedup_bits = req.dedup_bits;
    facts.layout = req.layout;
    facts.captions = req.captions;
    facts.trigger = req.trigger;
    facts.full_res = req.full_res;
    facts.min_score = req.min_score;
    co_return facts;
}

// The records beside the images, then everything synced to disk.
boost::asio::awaitable<std::expected<void, http::Response>> write_records(ItemExporter& exporter, const fs::path& root,
                                                                          const fs::path& train_dir,
                                                                          const std::string& manifest,
                                                                          const std::string& name, bool whole) {
    {
        // Needs the complete metadata, so it may run only after copy_selected has described the
        // last item. Unlike the manifest, this file is required for a new dataset as well.
        auto wrote_task = async::run_blocking([&] { return write_into(root / "metadata.jsonl", exporter.metadata()); });
        auto wrote = co_await std::move(wrote_task);
        if (!wrote) co_return Failed(task_failed(wrote.error()));
        if (!*wrote) co_return Failed(internal_error("metadata write failed: " + wrote->error()));
    }
    // The images and records are in place; a manifest that cannot be written
    // does not undo them, unless they are to replace a dataset that has one.
    auto manifest_task = async::run_blocking([&] { return write_into(root / "manifest.json", manifest); });
    auto manifest_written = co_await std::move(manifest_task);
    if (!manifest_written) co_return Failed(task_failed(manifest_written.error()));
    if (whole && !*manifest_written) co_return Failed(incomplete_reply(name, 1, "manifest.json: " + manifest_written->error()));

    auto sync_task = async::run_blocking([&]() -> std::expected<void, std::string> {
        if (auto done = exporter.sync(); !done) return done;
        // In the kohya layout the images lie in a subfolder, so root, which holds the two record
        // files, needs a sync of its own.
        if (root != train_dir) return sync_folder(root);
        return {};
    });
    auto synced = co_await std::move(sync_task);
    if (!synced) co_return Failed(task_failed(synced.error()));
    if (!*synced) co_return Failed(internal_error("could not save the dataset to disk: " + synced->error()));
    co_return std::expected<void, http::Response>{};
}

// Everything of the dataset, written into the staging folder and synced to
// disk. With `whole` (it is to replace a dataset) every file must have been
// written: a partial dataset never takes the place of a complete one. An
// error is the reply; the caller removes the staging folder.
boost::asio::awaitable<std::expected<ExportCounters, http::Response>> build_dataset(
    const AppState& state, curator::CuratorJob& job, const ExportRequest& req, const std::string& name,
    const fs::path& root, const std::vector<curator::JobItem>& selected, bool whole) {
    const std::string concept_text = req.concept_text.value_or(name);
    // With 10 repeats and the concept "my cat" the kohya images go to "10_my_cat"; the other
    // layouts put them straight into root. The "val" folder sits directly under root in both
    // cases.
    const fs::path train_dir =
        req.kohya() ? root / fmt::format("{}_{}", req.repeats, concept_slug(concept_text)) : root;
    ItemExporter exporter(req, state.cache_dir, train_dir, root / "val");
    {
        auto made_task = async::run_blocking([&exporter] { return exporter.open_folders(); });
        auto made = co_await std::move(made_task);
        if (!made) co_return Failed(task_failed(made.error()));
        if (!*made) co_return Failed(internal_error("mkdir failed: " + made->error()));
    }
    auto copying = copy_selected(state, exporter, selected);
    if (auto copied = co_await std::move(copying); !copied) co_return Failed(std::move(copied.error()));
    // Taken once the copying has ended, so the manifest and the reply to the user show the same
    // numbers.
    const ExportCounters counters = exporter.counters();
    if (auto refused = unusable_copies(counters, exporter, name, whole)) co_return Failed(std::move(*refused));

    auto gathering = manifest_facts(state, job, req, name, counters);
    const ManifestFacts facts = co_await std::move(gathering);
    const std::string manifest = export_manifest_json(facts);
    auto writing = write_records(exporter, root, train_dir, manifest, name, whole);
    if (auto written = co_await std::move(writing); !written) co_return Failed(std::move(written.error()));
    co_return counters;
}

}  // namespace

// Takes the body by value so that the coroutine owns it across its awaits. The refusals for a
// missing run, a bad name, an occupied target or an empty selection all come before the staging
// folder is made, so they leave nothing on disk.
boost::asio::awaitable<http::Response> export_dataset(const AppState& state, std::string body) {
    FormMap form = parse_form(body);
    auto find = curator::find_job(state.curator, job_field(form));
    auto job = co_await std::move(find);
    if (!job) co_return no_job();

    ExportRequest req = read_export_request(form);
    // A missing or blank name falls back to the first 8 characters of the job id: "abcdef123456"
    // gives "dataset-abcdef12". The fallback passes the same name check as a typed name.
    std::string wanted = req.name && !base::is_blank(*req.name) ? *req.name : "dataset-" + job->id.substr(0, 8);
    auto accepted = core::safe_name(wanted);
    if (!accepted)
        co_return bad_request("invalid dataset name — use letters, digits, dash/underscore only (no path separators)",
                              "BAD_NAME");
    const std::string name = *accepted;
    const fs::path dataset = state.datasets_dir / name;
    // A second check, on the joined path rather than on the name alone.
    if (!path_within(state.datasets_dir, dataset)) co_return bad_request("dataset path escapes datasets dir", "BAD_NAME");

    auto looked_task = async::run_blocking([dataset] { return look_at(dataset); });
    auto looked = co_await std::move(looked_task);
    if (!looked) co_return task_failed(looked.error());
    const FolderState existing = *looked;
    // A file or a link (dangling or not) under the name is not a dataset to
    // fill or replace.
    if (existing.exists && !existing.is_folder)
        co_return api_error(409,
                            fmt::format("dataset `{}` cannot be written: something that is not a folder (a file or a "
                                        "link) already has that name in the datasets folder; remove it or choose "
                                        "another name",
                                        name),
                            "EXISTS");
    // An empty folder under the name is accepted even without the overwrite tick.
    if (existing.exists && !req.overwrite && existing.has_entries) co_return api_error(409, exists_message(name), "EXISTS");

    // The items are copied under the read guard, which is then released, so the long copying does
    // not block the run. Decisions made after this point do not change what this export contains.
    std::vector<curator::JobItem> selected;
    {
        auto op = job->items.read();
        auto items = co_await std::move(op);
        selected.reserve(items->size());
        for (const auto& [id, item] : *items)
            if (is_exportable(item, req.min_score)) selected.push_back(item);
    }
    if (selected.empty())
        co_return bad_request("nothing to export - no images are marked Keep in this run", "NOTHING_KEPT");
    // copy_selected keeps to the order it is given, so the order has to be settled here.
    sort_export_order(selected);

    // Built aside and swapped in whole: until then an earlier dataset of
    // this name stays exactly as it was, whatever fails.
    const fs::path staging = hidden_sibling(dataset, ".part");
    {
        auto made_task = async::run_blocking([&staging] { return make_staging(staging); });
        auto made = co_await std::move(made_task);
        if (!made) co_return task_failed(made.error());
        if (!*made) co_return internal_error("mkdir failed: " + made->error());
    }
    // True only if something is there and the user ticked overwrite. It also makes the build
    // strict: with it, a single unwritten file refuses the export.
    const bool replace = existing.exists && req.overwrite;
    // Staging, selection and request are passed by reference; they are locals of this coroutine
    // and outlive the await below.
    auto build = build_dataset(state, *job, req, name, staging, selected, replace);
    auto built = co_await std::move(build);
    if (!built) {
        // The outcome of the clean-up is dropped on purpose, so the user gets the error that
        // stopped the build.
        auto cleanup = async::run_blocking([&staging] { remove_quietly(staging); });
        (void)co_await std::move(cleanup);
        co_return std::move(built.error());
    }
    const ExportCounters counters = *built;

    // Runs only when everything is written and synced. The target was examined before the copying,
    // which can take long, so the swap can still report the name as taken.
    auto swap_task = async::run_blocking([&] { return swap_in_dataset(staging, dataset, replace); });
    auto swapped = co_await std::move(swap_task);
    if (!swapped) co_return task_failed(swapped.error());
    if (!*swapped) {
        const SwapFailure& f = swapped->error();
        if (f.clearing)
            co_return internal_error("could not clear the existing dataset folder (is a file open?): " + f.error);
        if (f.taken) co_return api_error(409, exists_message(name), "EXISTS");
        co_return internal_error("could not put the new dataset in place: " + f.error);
    }
    // The new dataset is in place; the old one lingers only under a hidden name.
    if (swapped->value().leftover_error)
        log::warn(log_target, "replaced dataset could not be removed",
                  {log::display("error", *swapped->value().leftover_error),
                   log::display("dataset", base::lossy_utf8(dataset.native()))});

    json::object reply;
    reply["copy_failures"] = counters.copy_failures;
    reply["count"] = counters.count;
    reply["deduped"] = counters.deduped;
    reply["full_res_upgraded"] = counters.full_res_upgraded;
    // JSON text must be UTF-8, which a file system path need not be.
    reply["path"] = base::lossy_utf8(dataset.native());
    reply["thumbnail_fallbacks"] = counters.thumbnail_fallbacks;
    reply["val_count"] = counters.val_count;
    co_return http::json_reply(200, reply);
}

boost::asio::awaitable<http::Response> curate_export(const AppState& state, http::Request& req) {
    auto read = http::read_body(req);
    auto body = co_await std::move(read);
    // The error of a failed read is already a finished reply and goes out as it is.
    if (!body) co_return std::move(body.error());
    auto run = export_dataset(state, std::move(*body));
    co_return co_await std::move(run);
}

}  // namespace gf::handlers
