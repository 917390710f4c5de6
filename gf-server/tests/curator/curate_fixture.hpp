/*
 * Tests add posts and their images to maps, and the fake upstream's handlers serve those maps as
 * search pages and image downloads. A run fetches from there, hands the images to the worker
 * script and writes to the catalog under the test's own folder. Each image carries the orders for
 * the worker in its bytes, so a test scripts the worker's behaviour per post without talking to
 * it. Job events are gathered after the run has ended, while decisions are read back from the
 * catalog file through a connection of their own. The maps are shared between the test and the
 * upstream's threads, hence the mutex.
 */
#pragma once
// End-to-end runs inside the test process: a fake Kemono archive on loopback,
// a fake Python worker, a real catalog file and a real cache folder.
#include "curator/pipeline/curator.hpp"
#include "curator/pipeline/run.hpp"

#include "curator/worker/py_worker.hpp"
#include "gf/client/multi.hpp"
#include "gf/client/source/kemono.hpp"
#include "gf/dork/parse.hpp"
#include "store/catalog.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_bytes.hpp"
#include "support/run_async.hpp"
#include "support/temp_dir.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <vector>

namespace gf::curator::test {

using namespace std::chrono_literals;

// Reads the JSON spec each image carries in its private PNG chunk:
// {"reply": {...}} is sent back as the result, "wedge" never answers, "crash"
// exits, "sigkill_once" kills the first worker process outright, "later"
// answers after that many seconds while later requests go on,
// "swap_detector" replaces the detector file (detector.txt, whose text is the
// probe's hash in the ready line; "p1" without it) and then kills the worker
// once, "remove_script" deletes the worker's script and exits. Every
// request id is logged.
inline constexpr const char* fake_worker_py = R"PY(
import json, os, signal, sys, threading, time
out_lock = threading.Lock()
def send(o):
    with out_lock:
        sys.stdout.write(json.dumps(o) + "\n")
        sys.stdout.flush()
log = open(os.path.join(os.getcwd(), "requests.log"), "a")
detector = os.path.join(os.getcwd(), "detector.txt")
probe = open(detector).read().strip() if os.path.exists(detector) else "p1"
send({"id": "__ready__", "provenance": {"clip_id": "clipA", "probe_sha256": probe, "blend": {"probe": 0.5}}})
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    req = json.loads(line)
    log.write(req["id"] + "\n")
    log.flush()
    try:
        with open(req["path"], "rb") as f:
            data = f.read()
        at = data.index(b"gfTx")
        size = int.from_bytes(data[at - 4:at], "big")
        spec = json.loads(data[at + 4:at + 4 + size].decode())
    except Exception as e:
        send({"id": req["id"], "error": "unreadable " + str(e)})
        continue
    if spec.get("remove_script"):
        os.remove(os.path.abspath(sys.argv[0]))
        os._exit(3)
    if spec.get("crash"):
        os._exit(3)
    if spec.get("sigkill_once"):
        marker = os.path.join(os.getcwd(), "killed-once")
        if not os.path.exists(marker):
            open(marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
    if spec.get("swap_detector") and probe != spec["swap_detector"]:
        with open(detector + ".tmp", "w") as f:
            f.write(spec["swap_detector"])
        os.replace(detector + ".tmp", detector)
        os.kill(os.getpid(), signal.SIGKILL)
    if spec.get("wedge"):
        continue
    if spec.get("delay"):
        time.sleep(spec["delay"])
    reply = spec.get("reply", {})
    reply["id"] = req["id"]
    if spec.get("later"):
        threading.Timer(spec["later"], send, [reply]).start()
        continue
    send(reply)
)PY";

// Has the same parts as the fake worker's ready line: its clip_id, its probe_sha256 without a
// detector.txt, and its blend weight 0.5 written with three decimals. A change to that line has to
// be made here too.
inline constexpr const char* kModel = "clipA|p1|0.500";

struct Post {
    std::string id;
    std::string title;
    std::string image;  // the image bytes; empty: the download fails
};

// The service and user here must match what search_reply writes into each post, or lookups by id
// find nothing. For post "7" the id is "kemono:patreon:u1:7:0".
inline std::string item_id(const std::string& post) { return "kemono:patreon:u1:" + post + ":0"; }

// A PNG carrying the fake worker's instructions (a JSON object text).
inline std::string spec_image(const std::string& spec) { return gf::test::png_bytes(spec); }

// An image whose worker reply is `reply` (a JSON object text).
inline std::string image(const std::string& salt, const std::string& reply) {
    // The worker ignores the salt; it makes the bytes of two posts with the same reply differ, and
    // cache files are named by content. Both arguments are pasted in unescaped, so the reply has
    // to be valid JSON and the salt free of quotes.
    return spec_image("{\"salt\":\"" + salt + "\",\"reply\":" + reply + "}");
}

struct RunResult {
    std::shared_ptr<CuratorJob> job;
    std::vector<JobEvent> events;
    // Copied from the DoneEvent; a run that sent none leaves the default values.
    RunStats stats;
    std::shared_ptr<async::RwCell<std::string>> model_version;

    // Status events are left out unless asked for, so a test can check the order of the others,
    // such as "done" being last, without counting them.
    std::vector<std::string> names(bool with_status = false) const {
        std::vector<std::string> out;
        for (auto& e : events)
            if (with_status || !std::holds_alternative<StatusEvent>(e)) out.push_back(sse_event_name(e));
        return out;
    }
    // Each entry reads "level: message", which is why tests match on prefixes such as "warn: " or
    // "error: ".
    std::vector<std::string> logs() const {
        std::vector<std::string> out;
        for (auto& e : events)
            if (auto* l = std::get_if<LogEvent>(&e)) out.push_back(l->level + ": " + l->message);
        return out;
    }
    std::vector<ItemEvent> items(ItemStage stage) const {
        std::vector<ItemEvent> out;
        for (auto& e : events)
            if (auto* i = std::get_if<ItemEvent>(&e); i && i->stage == stage) out.push_back(*i);
        return out;
    }
    // Gives the first match, or null if the item was never shown classified. The pointer leads
    // into events, so it must not outlive this result.
    const ItemEvent* classified(const std::string& id) const {
        for (auto& e : events)
            if (auto* i = std::get_if<ItemEvent>(&e); i && i->stage == ItemStage::classified && i->id == id) return i;
        return nullptr;
    }
};

// The defaults stand for "no decision stored": keep stays -1 then, while a stored row gives 0 or
// 1.
struct Decision {
    int keep = -1;
    int manual = -1;
    std::string reasons;
    bool has_scores = false;
    bool operator==(const Decision&) const = default;
};

// Members are destroyed in reverse order, so io, declared first, outlives the source, worker and
// upstream that are used with it.
class CurateTest : public ::testing::Test {
public:
    boost::asio::io_context io;
    gf::test::TempDir dir{"gf-curate"};
    // The upstream answers on its own threads while a test may still be adding posts, so add and
    // both reply handlers take this lock.
    std::mutex mu;
    std::map<std::string, std::vector<Post>> posts_by_tag;  // guarded by mu
    std::map<std::string, std::string> images;              // path -> bytes, guarded by mu
    // search_reply reads this and the next set under mu, so changing them while a run is going
    // needs the lock as well.
    std::map<std::string, unsigned> search_status;          // tag -> forced status
    std::set<std::string> ignores_offset;                   // tags whose pages are all the first
    std::shared_ptr<client::MultiSource> source;
    std::shared_ptr<store::Catalog> catalog;
    std::shared_ptr<worker::PyWorker> worker;
    std::shared_ptr<Curator> curator;
    // Last, so its threads are joined before the source's sockets close: a
    // socket number it used is then reused and closed in a known order.
    gf::test::FakeUpstream up{2};

    // Failures are thrown because GoogleTest's fatal assertions cannot be used in a constructor.
    // With no retries and no page delay, a forced error status or a missing image reaches the run
    // at once. The handlers capture this fixture, and they are set before any run can send a
    // request.
    CurateTest() {
        auto c = client::ClientConfig::defaults();
        c.api_base_url = boost::urls::url(up.origin());
        c.min_page_delay_ms = 0;
        c.skip_thumbnail = true;
        c.max_retries = 0;
        c.request_timeout_secs = 20;
        c.image_fetch_timeout_secs = 20;
        auto k = client::KemonoSource::create(io.get_executor(), std::move(c));
        if (!k) throw std::runtime_error(k.error().text());
        (*k)->inner()->backoff_unit = 1ms;
        auto m = client::MultiSource::create({{"kemono", *k}}, "kemono");
        source = *m;
        auto cat = store::open_catalog(dir / "catalog.db");
        if (!cat) throw std::runtime_error(cat.error());
        catalog = *cat;
        up.on("*", "/api/v1/posts", [this](const gf::test::RecordedRequest& r) { return search_reply(r); });
        up.fallback([this](const gf::test::RecordedRequest& r) { return image_reply(r); });
        worker = make_worker();
        curator = make_curator(worker);
    }

    // The shutdown is a coroutine and needs io, so it has to finish here, before the members go.
    // It applies to the worker held at this moment, not to one a test has replaced.
    ~CurateTest() override {
        gf::test::run_async(io, worker->shutdown_worker(), 2);
    }

    // `prelude` runs before the fake worker's own code.
    std::shared_ptr<worker::PyWorker> make_worker(std::chrono::steady_clock::duration classify_timeout = 60s,
                                                  std::string_view prelude = {},
                                                  std::chrono::steady_clock::duration ready_total = 120s) {
        // Every call writes the script anew, which also brings it back after a "remove_script"
        // image has deleted it.
        gf::test::write_file(dir / "worker.py", std::string(prelude) + fake_worker_py);
        worker::PyWorkerConfig w;
        w.python = "/usr/bin/python3";
        w.script = dir / "worker.py";
        // The script keeps requests.log, detector.txt and its markers in its working directory,
        // and worker_requests looks for the log in this same folder.
        w.home = dir.path();
        w.limits.ready_period = 100ms;
        w.limits.ready_silence = 60s;
        w.limits.ready_total = ready_total;
        w.limits.backoff_base = 300ms;
        w.limits.exit_grace = 1s;
        w.limits.classify_timeout = classify_timeout;
        return std::make_shared<worker::PyWorker>(std::move(w));
    }

    void add(const std::string& tag, Post p) {
        std::lock_guard lk(mu);
        // The image is stored before the post is moved from. A post with no image gets no entry,
        // so image_reply answers 404 for it. The key has a "/data" prefix that the path in
        // search_reply lacks: "/data/img/7.png" against "/img/7.png".
        if (!p.image.empty()) images["/data/img/" + p.id + ".png"] = p.image;
        posts_by_tag[tag].push_back(std::move(p));
    }

    gf::test::FakeReply search_reply(const gf::test::RecordedRequest& r) {
        const auto tag = r.param("tag").value_or("");
        std::lock_guard lk(mu);
        const auto offset = ignores_offset.contains(tag) ? 0 : std::stoul(r.param("o").value_or("0"));
        if (auto s = search_status.find(tag); s != search_status.end())
            return gf::test::FakeReply::json("{\"error\":\"nope\"}", s->second);
        // An unknown tag gets an empty list here and so an empty page, not an error.
        const auto& list = posts_by_tag[tag];
        std::string body = "{\"posts\":[";
        // Pages hold 50 posts. With 120 posts, o=0 gives 0 to 49, o=100 gives the last 20, and
        // o=150 gives an empty list. A tag in ignores_offset gets its first page for every offset.
        for (std::size_t i = offset; i < list.size() && i < offset + 50; ++i) {
            const auto& p = list[i];
            // Compared with offset, not 0: the second page starts at i = 50, and a comma before
            // its first post would break the JSON.
            if (i > offset) body += ",";
            body += "{\"id\":\"" + p.id + "\",\"user\":\"u1\",\"service\":\"patreon\",\"title\":\"" + p.title +
                    "\",\"file\":{\"name\":\"" + p.id + ".png\",\"path\":\"/img/" + p.id + ".png\"}}";
        }
        return gf::test::FakeReply::json(body + "]}");
    }

    gf::test::FakeReply image_reply(const gf::test::RecordedRequest& r) {
        std::lock_guard lk(mu);
        if (auto it = images.find(r.path); it != images.end())
            return gf::test::FakeReply::text(it->second, 200, "image/png");
        return gf::test::FakeReply::text("missing", 404);
    }

    CurateParams params(std::string_view query) {
        auto parsed = dork::parse_dork(query);
        EXPECT_TRUE(parsed) << query;
        CurateParams p;
        p.dork = *parsed;
        return p;
    }

    std::shared_ptr<CuratorJob> new_job(CurateParams p) {
        return std::make_shared<CuratorJob>(new_job_id(), "q", std::move(p));
    }

    // Takes the worker held at the time of the call, so a test that swaps it must do so before.
    RunContext context(std::shared_ptr<CuratorJob> job) {
        return make_run_context(dir / "cache", std::move(job), source, worker, catalog);
    }

    // Races need a strand when the runtime has several threads.
    template <typename T>
    T run_on_strand(boost::asio::awaitable<T> aw) {
        auto strand = boost::asio::make_strand(io);
        return gf::test::run_async(io, boost::asio::co_spawn(strand, std::move(aw), boost::asio::use_awaitable), 2);
    }

    // Does not wait: it stops at the first empty receive, so call it once the run has ended.
    // Received values that hold no event are skipped.
    static std::vector<JobEvent> drain(async::Broadcast<SharedJobEvent>::Receiver& rx) {
        std::vector<JobEvent> out;
        while (auto r = rx.try_receive())
            if (auto* e = std::get_if<SharedJobEvent>(&*r)) out.push_back((*e)->event());
        return out;
    }

    RunResult run(CurateParams p) {
        auto job = new_job(std::move(p));
        // Subscribed before the task starts, so that the run's first events are received too.
        auto rx = job->events.subscribe();
        auto ctx = context(job);
        gf::test::run_async(io, run_job_task(ctx, io.get_executor()), 2);
        RunResult r{job, drain(rx), {}, ctx.model_version};
        for (auto& e : r.events)
            if (auto* d = std::get_if<DoneEvent>(&e)) r.stats = d->stats;
        return r;
    }

    // The script appends and flushes each id before acting on it, so requests that crashed the
    // worker are listed, and one sent again after a restart appears twice.
    std::vector<std::string> worker_requests() {
        std::vector<std::string> out;
        std::ifstream in(dir / "requests.log");
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

    // A separate read-only connection sees just what has been committed, not what the run still
    // holds in memory. Scores are counted in a subquery, so a decision without scores is still
    // found, with has_scores false.
    Decision decision(const std::string& source_item_id) {
        SQLite::Database db((dir / "catalog.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db,
                            "SELECT d.keep, d.manual, d.reasons, (SELECT COUNT(*) FROM scores s WHERE s.item_id = "
                            "i.item_id) FROM items i JOIN decisions d ON d.item_id = i.item_id WHERE "
                            "i.source_item_id = ?");
        q.bind(1, source_item_id);
        // No row means the item is not registered or has no decision; the two look the same to the
        // caller.
        if (!q.executeStep()) return {};
        return Decision{q.getColumn(0).getInt(), q.getColumn(1).getInt(), q.getColumn(2).getString(),
                        q.getColumn(3).getInt() > 0};
    }
};

}  // namespace gf::curator::test
