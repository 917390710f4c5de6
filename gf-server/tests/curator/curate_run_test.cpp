// Whole curate runs against the fake archive, the fake worker and a real catalog.
#include "curate_fixture.hpp"
#include "stub_source.hpp"

#include "curator/pipeline/cache_file.hpp"
#include "gf/async/race.hpp"
#include "curator/pipeline/record.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

namespace gf::curator::test {
namespace {

// With these two scores the main-path test expects a combined vuzaviz_score of 0.84, which is
// above the 0.70 named by the reject flag, so an image carrying this reply is kept.
const std::string keep_reply = R"({"scores":{"vuzaviz_probe":0.9,"vuzaviz_heuristic":0.5},"phash":"0000000000000000"})";
// A probe score of 0.1 falls under 0.70 and is rejected. Its phash differs from that of keep_reply
// in all 64 bits, so the two can't be taken for near-duplicates when they share a run.
const std::string low_reply = R"({"scores":{"vuzaviz_probe":0.1},"phash":"ffffffffffffffff"})";
// The probe score of 0.9 is the same as in keep_reply, so a reject here comes from the class
// rating and not from the vuzaviz rule. The phash has 32 bits set, which puts it 32 bits away from
// both replies above.
const std::string nsfw_reply =
    R"({"scores":{"vuzaviz_probe":0.9,"aesthetic":0.8,"materials":[{"name":"marble","score":0.7}]},"class":{"rating":"explicit"},"phash":"f0f0f0f0f0f0f0f0"})";

// Sets an environment variable for the length of a scope. The destructor unsets it and doesn't
// bring back an earlier value, so a setting inherited from the shell is gone for later tests in
// the same process. Declare it before the run that is to read it.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) { setenv(name, value, 1); }
    ~ScopedEnv() { unsetenv(name_); }

private:
    // Just the pointer is held, and the destructor uses it again, so the name must outlive the
    // object. The string literals passed in these tests do.
    const char* name_;
};

// Each id's events come in stage order.
void expect_stage_order(const RunResult& r, const std::string& id) {
    // Filtering by id first lets events of different items interleave freely. The comparison is
    // for the whole list, so a missing stage or a repeated one fails as well as a wrong order.
    std::vector<ItemStage> seen;
    for (auto& e : r.events)
        if (auto* i = std::get_if<ItemEvent>(&e); i && i->id == id) seen.push_back(i->stage);
    EXPECT_EQ(seen, (std::vector<ItemStage>{ItemStage::matched, ItemStage::downloaded, ItemStage::classified})) << id;
}

// One item passes and one falls under the score limit, and the outcome is checked in each place it
// shows up: counters, events, cache file, catalog row and the job's own item map.
TEST_F(CurateTest, MainPathDecidesRecordsAndAnnounces) {
    add("stone", {"1", "stone angel", image("1", keep_reply)});
    add("stone", {"2", "stone blob", image("2", low_reply)});
    auto r = run(params("stone"));

    // Counters not set here keep their defaults, so the comparison also fails if the run counted
    // an error or a cache hit.
    RunStats want;
    want.fetched_pages = 1;
    want.source_items = 2;
    want.matched = 2;
    want.downloaded = 2;
    want.classified = 2;
    want.kept = 1;
    want.rejected = 1;
    want.finished = true;
    EXPECT_EQ(r.stats, want);

    auto names = r.names();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), "log");
    EXPECT_EQ(names.back(), "done");
    // Two items with three stages each (matched, downloaded, classified) make six.
    EXPECT_EQ(std::count(names.begin(), names.end(), "item"), 6);
    EXPECT_EQ(r.logs(), (std::vector<std::string>{"info: dork plan: 1 branch(es) -> source:default tag:stone"}));
    expect_stage_order(r, item_id("1"));
    expect_stage_order(r, item_id("2"));
    // Interim status events must not look like the end of the run. A finished flag belongs to the
    // closing counters, which is why want.finished is true above.
    for (auto& e : r.events)
        if (auto* s = std::get_if<StatusEvent>(&e)) {
            EXPECT_FALSE(s->stats.finished);
        }

    const auto* kept = r.classified(item_id("1"));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->keep);
    EXPECT_TRUE(kept->flags.empty());
    EXPECT_NEAR(*kept->scores.vuzaviz_score, 0.84f, 1e-5);
    // Cache files are named by content: the first 16 hex digits of the SHA-256 of the image bytes,
    // then the extension. The same bytes therefore land on the same name in any run.
    const std::string name = sha256_hex(image("1", keep_reply)).substr(0, 16) + ".png";
    EXPECT_EQ(kept->url, "/cache/" + name);
    EXPECT_EQ(gf::test::read_file(dir / "cache" / name), image("1", keep_reply));
    const auto* low = r.classified(item_id("2"));
    ASSERT_TRUE(low);
    EXPECT_FALSE(low->keep);
    EXPECT_EQ(low->flags, (std::vector<std::string>{"vuzaviz<0.70"}));

    // The first value is keep (1 or 0, and -1 when the catalog has no decision), the second is 1
    // for a decision made by hand, then come the reasons, and the last says whether scores are
    // stored.
    EXPECT_EQ(decision(item_id("1")), (Decision{1, 0, "", true}));
    EXPECT_EQ(decision(item_id("2")), (Decision{0, 0, "vuzaviz<0.70", true}));
    EXPECT_EQ(worker_requests().size(), 2u);

    auto items = gf::test::run_async(io, r.job->items.read());
    // An item without flags has the optional unset in the job's map, while its event carries an
    // empty vector, as checked above. Code that reads both has to handle both forms.
    EXPECT_FALSE(items->at(item_id("1")).flags);
    EXPECT_EQ(items->at(item_id("1")).stage, ItemStage::classified);
    EXPECT_EQ(items->at(item_id("2")).flags, (std::vector<std::string>{"vuzaviz<0.70"}));
}

// The first run fills the caches and the second must reach the same decisions without asking the
// worker or fetching an image.
TEST_F(CurateTest, RepeatRunIsServedFromTheFileAndScoreCaches) {
    add("stone", {"1", "stone angel", image("1", keep_reply)});
    add("stone", {"3", "stone nude", image("3", nsfw_reply)});
    auto first = run(params("stone"));
    EXPECT_EQ(first.stats.kept, 1u);
    EXPECT_EQ(decision(item_id("3")).reasons, "nsfw");
    // The worker's request list isn't cleared between the runs, so its length is remembered and
    // compared. The archive's list is cleared, so what it holds later belongs to the second run.
    const auto asked = worker_requests().size();
    up.clear_requests();

    auto second = run(params("stone"));
    EXPECT_EQ(worker_requests().size(), asked);
    // Cache hits are counted on top of the normal counters, not instead of them: both items are in
    // from_cache and in downloaded, and likewise in scores_from_cache and in classified.
    EXPECT_EQ(second.stats.from_cache, 2u);
    EXPECT_EQ(second.stats.downloaded, 2u);
    EXPECT_EQ(second.stats.scores_from_cache, 2u);
    EXPECT_EQ(second.stats.classified, 2u);
    EXPECT_EQ(second.stats.kept, 1u);
    EXPECT_EQ(second.stats.rejected, 1u);
    // Image bytes are served under /data/. Search requests still go out in the second run, so the
    // check is on the path and not on an empty list.
    for (auto& req : up.requests()) EXPECT_FALSE(req.path.starts_with("/data/")) << req.path;
    // The cached row still carries the class, aesthetic and materials the rule reads.
    const auto* nsfw = second.classified(item_id("3"));
    ASSERT_TRUE(nsfw);
    EXPECT_EQ(nsfw->flags, (std::vector<std::string>{"nsfw"}));
    EXPECT_EQ(nsfw->class_result.rating, "explicit");
    EXPECT_EQ(nsfw->scores.aesthetic, 0.8f);
    ASSERT_TRUE(nsfw->scores.materials);
    EXPECT_EQ(nsfw->scores.materials->front().name, "marble");
    EXPECT_EQ(decision(item_id("3")).reasons, "nsfw");
}

TEST_F(CurateTest, APageOfHitsAndMissesGivesEachItemItsOwnFile) {
    // One page where recorded files, a removed one and a new item alternate:
    // the page's lookups must land on their own items.
    for (const char* id : {"1", "2", "3", "4"}) add("stone", {id, std::string("stone ") + id, image(id, keep_reply)});
    auto first = run(params("stone"));
    ASSERT_EQ(first.stats.downloaded, 4u);
    // Reads the path the given run recorded for an item. The id must be one the run has seen,
    // because at() throws otherwise.
    const auto file_of = [this](const RunResult& r, const std::string& id) {
        auto items = gf::test::run_async(io, r.job->items.read());
        return items->at(id).local_path;
    };
    // The catalog still has item 2 on record after this, but its file is gone. The second run has
    // to notice that and fetch it again instead of trusting the record.
    const auto removed = file_of(first, item_id("2"));
    ASSERT_TRUE(std::filesystem::remove(removed));
    add("stone", {"5", "stone 5", image("5", keep_reply)});
    up.clear_requests();

    auto second = run(params("stone"));
    // Five items reach the downloaded stage: 1, 3 and 4 from the cache, 2 because its file was
    // removed and 5 because it is new. That leaves two real fetches, checked below.
    EXPECT_EQ(second.stats.downloaded, 5u);
    EXPECT_EQ(second.stats.from_cache, 3u);
    std::vector<std::string> fetched;
    for (auto& req : up.requests())
        if (req.path.starts_with("/data/")) fetched.push_back(req.path);
    EXPECT_EQ(fetched.size(), 2u);
    // Every id has its own image bytes, so a lookup result attached to a neighbouring item shows
    // up here as wrong content even when the counters add up.
    for (const char* id : {"1", "2", "3", "4", "5"}) {
        EXPECT_EQ(gf::test::read_file(file_of(second, item_id(id))), image(id, keep_reply)) << id;
    }
    // The bytes of item 2 haven't changed, so the name derived from their hash is the same and the
    // removed path exists again.
    EXPECT_TRUE(std::filesystem::exists(removed));
}

// A leftover with the right name but cut content must not pass for the finished file.
TEST_F(CurateTest, ACacheFileOfTheWrongSizeIsRewritten) {
    const auto bytes = image("1", keep_reply);
    const auto path = dir / "cache" / (sha256_hex(bytes).substr(0, 16) + ".png");
    // Five bytes are placed under the very name the download will choose. The name is computed
    // from the full image, so it gives no hint that the content is short.
    gf::test::write_file(path, bytes.substr(0, 5));
    add("stone", {"1", "stone angel", bytes});
    auto r = run(params("stone"));
    EXPECT_EQ(r.stats.kept, 1u);
    EXPECT_EQ(gf::test::read_file(path), bytes);
}

TEST_F(CurateTest, ClassifyOffKeepsEverythingWithoutTheWorker) {
    // The image carries the rejecting reply on purpose. If it were scored after all, it would be
    // rejected and the kept counter below would be 0.
    add("stone", {"1", "stone angel", image("1", low_reply)});
    auto p = params("stone");
    p.classify = false;
    auto r = run(std::move(p));
    EXPECT_EQ(r.stats.kept, 1u);
    EXPECT_EQ(r.stats.classified, 0u);
    EXPECT_TRUE(worker_requests().empty());
    EXPECT_EQ(decision(item_id("1")), (Decision{1, 0, "", false}));
    auto mv = gf::test::run_async(io, r.model_version->read());
    EXPECT_EQ(*mv, "");
}

// Without classification one record step keeps several records in flight:
// the run still ends only after the last of them, each saved as decided.
TEST_F(CurateTest, ClassifyOffRecordsSideBySideAndTheRunEndsAfterTheLast) {
    ScopedEnv one_classify("CLASSIFY_CONCURRENCY", "1");
    constexpr int posts = 40;
    for (int i = 1; i <= posts; ++i)
        add("stone", {std::to_string(i), "stone angel", image(std::to_string(i), low_reply)});
    auto p = params("stone");
    p.classify = false;
    auto job = new_job(std::move(p));
    // The reject is applied before the run begins, so the record step meets a mix of automatic
    // keeps and one manual reject. The run is started by hand here because the decision must
    // already sit on that same job.
    gf::test::run_async(io, apply_decision(job, item_id("7"), false));
    // Subscribing comes before the run, so the drained list covers it from its first event.
    auto rx = job->events.subscribe();
    gf::test::run_async(io, run_job_task(context(job), io.get_executor()), 2);
    RunResult r{job, drain(rx), {}, nullptr};
    // The size of the list stands for "no done event found", which the assertion after the loop
    // turns into a failure.
    std::size_t done_at = r.events.size();
    for (std::size_t i = 0; i < r.events.size(); ++i)
        if (auto* d = std::get_if<DoneEvent>(&r.events[i])) {
            r.stats = d->stats;
            done_at = i;
        }
    ASSERT_LT(done_at, r.events.size());
    // Of the 40 posts, item 7 was rejected by hand, which leaves 39 kept and 1 rejected.
    EXPECT_EQ(r.stats.kept, static_cast<std::uint64_t>(posts - 1));
    EXPECT_EQ(r.stats.rejected, 1u);
    EXPECT_EQ(r.stats.errors, 0u);
    // Counting stops at the done event. A record that finished late would publish its event after
    // that point and leave the count below 40.
    std::size_t classified_before_done = 0;
    for (std::size_t i = 0; i < done_at; ++i)
        if (auto* e = std::get_if<ItemEvent>(&r.events[i]); e && e->stage == ItemStage::classified)
            ++classified_before_done;
    EXPECT_EQ(classified_before_done, static_cast<std::size_t>(posts));
    for (int i = 1; i <= posts; ++i) {
        SCOPED_TRACE(i);
        // Item 7 has the manual mark and its reason. The others are kept with no flag, and none
        // has scores, because the worker wasn't used.
        const Decision want = i == 7 ? Decision{0, 1, "manual", false} : Decision{1, 0, "", false};
        EXPECT_EQ(decision(item_id(std::to_string(i))), want);
    }
    EXPECT_TRUE(worker_requests().empty());
}

// Hashes at least 25 bits apart from each other.
std::vector<std::uint64_t> spread_hashes(std::size_t n);

// A hand-made reject has two effects, one in each run: in the job it was applied to it saves the
// worker call, and through the catalog it overrules what the worker says in a later job.
TEST_F(CurateTest, ManualRejectSkipsTheWorkerAndCarriesOver) {
    add("stone", {"1", "stone angel", image("1", keep_reply)});
    auto job = new_job(params("stone"));
    // Applied before the run, so that the classify step already finds the decision and skips the
    // item. The reasons below record both facts, manual and skipped-classify.
    gf::test::run_async(io, apply_decision(job, item_id("1"), false));
    auto rx = job->events.subscribe();
    gf::test::run_async(io, run_job_task(context(job), io.get_executor()), 2);
    auto events = drain(rx);
    EXPECT_TRUE(worker_requests().empty());
    EXPECT_EQ(decision(item_id("1")), (Decision{0, 1, "manual,skipped-classify", false}));

    // The next run asks the worker, then the hand-made reject of the catalog wins.
    auto next = run(params("stone"));
    // The first run sent nothing, so this one request is from the second. The new job doesn't
    // carry the decision itself and therefore has the image scored.
    EXPECT_EQ(worker_requests().size(), 1u);
    const auto* e = next.classified(item_id("1"));
    ASSERT_TRUE(e);
    EXPECT_FALSE(e->keep);
    EXPECT_EQ(e->flags, (std::vector<std::string>{"manual"}));
    EXPECT_EQ(next.stats.rejected, 1u);
    // The row is rewritten: skipped-classify is gone and scores are now stored, but the manual
    // mark and the reject stay although the score alone would have kept the item.
    EXPECT_EQ(decision(item_id("1")), (Decision{0, 1, "manual", true}));
}

TEST_F(CurateTest, NearDuplicateIsFlaggedButKept) {
    // One download and one classification at a time keep the two items in search order, so that
    // item 1 is settled when item 2 is compared with it.
    ScopedEnv one_download("DOWNLOAD_CONCURRENCY", "1");
    ScopedEnv one_classify("CLASSIFY_CONCURRENCY", "1");
    add("stone", {"1", "stone angel", image("1", keep_reply)});
    // The phash ends in 7, binary 111, so it is 3 bits away from the one in keep_reply and counts
    // as a near-duplicate.
    add("stone", {"2", "stone angel", image("2", R"({"scores":{"vuzaviz_probe":0.95},"phash":"0000000000000007"})")});
    auto r = run(params("stone"));
    EXPECT_EQ(r.stats.kept, 2u);
    const auto* dup = r.classified(item_id("2"));
    ASSERT_TRUE(dup);
    EXPECT_TRUE(dup->keep);
    EXPECT_EQ(dup->flags, (std::vector<std::string>{"dup-of:" + item_id("1")}));
    EXPECT_EQ(decision(item_id("2")), (Decision{1, 0, "dup-of:" + item_id("1"), true}));
    auto items = gf::test::run_async(io, r.job->items.read());
    // Being a duplicate is no reject reason, so the item in the job keeps its flags unset and
    // names the original in dup_of. The event and the catalog row carry the same fact as a dup-of
    // reason.
    EXPECT_FALSE(items->at(item_id("2")).flags);
    EXPECT_EQ(items->at(item_id("2")).dup_of, item_id("1"));
}

// Items the worker never scored are errors of the run, said once in its log,
// and are not recorded as decisions a library or a later run would trust.
// A run that scored nothing this way failed.
TEST_F(CurateTest, WedgedAndCrashedWorkersLeaveItemsUnscoredAndUndecided) {
    // The short limit keeps the request that never gets an answer from holding up the test.
    worker = make_worker(2s);
    add("stone", {"1", "stone angel", spec_image(R"({"wedge":true,"salt":"1"})")});
    add("stone", {"2", "stone angel", spec_image(R"({"crash":true,"salt":"2"})")});
    auto r = run(params("stone"));
    // Unscored items still pass the classified stage. The counters add up as 2 classified = 0 kept
    // + 0 rejected + 2 errors.
    EXPECT_EQ(r.stats.classified, 2u);
    // Counted as the catalog holds them and as the run's closing message says.
    EXPECT_EQ(r.stats.kept, 0u);
    EXPECT_EQ(r.stats.rejected, 0u);
    EXPECT_EQ(r.stats.errors, 2u);
    EXPECT_TRUE(std::ranges::any_of(r.logs(), [](const std::string& l) {
        return l.find("left undecided") != std::string::npos;
    }));
    for (auto id : {item_id("1"), item_id("2")}) {
        EXPECT_EQ(decision(id), Decision{}) << id;  // no row
        const auto* ev = r.classified(id);
        ASSERT_TRUE(ev) << id;
        // An undecided item also has keep set to false, so a reader of the event must look at
        // undecided before treating it as a reject.
        EXPECT_FALSE(ev->keep);
        EXPECT_TRUE(ev->undecided);
        ASSERT_FALSE(ev->flags.empty());
        EXPECT_TRUE(ev->flags.front().starts_with("unscored")) << ev->flags.front();
    }
    // One line per cause: both items may share one (the crash also dropped
    // the wedged request) or not (the wedged one timed out on the next worker).
    std::set<std::string> causes;
    std::size_t warned = 0;
    for (const auto& line : r.logs())
        if (auto at = line.find(" could not be scored: "); at != std::string::npos) {
            ++warned;
            // Cuts out the cause, up to the dash that follows it. The fixed text at the start is
            // the same in each line and doesn't affect the comparison. Without a dash the length
            // is larger than what is left, and substr takes the rest of the line.
            causes.insert(line.substr(at, line.find(" — ", at) - at));
        }
    EXPECT_GE(warned, 1u);
    // As many different causes as warnings means that no cause was logged twice.
    EXPECT_EQ(causes.size(), warned);
    const auto names = r.names();
    ASSERT_GE(names.size(), 2u);
    // The error comes before the done event, so a listener that stops at done has already seen
    // that the run failed.
    EXPECT_EQ(names[names.size() - 2], "job_error");
    EXPECT_EQ(names.back(), "done");

    // Deciding them by hand counts each once, and turning one round moves it.
    gf::test::run_async(io, apply_decision(r.job, item_id("1"), true));
    gf::test::run_async(io, apply_decision(r.job, item_id("2"), false));
    gf::test::run_async(io, apply_decision(r.job, item_id("2"), true));
    auto st = gf::test::run_async(io, r.job->stats.read());
    EXPECT_EQ(st->kept, 2u);
    EXPECT_EQ(st->rejected, 0u);
}

// A worker killed outright mid-run: the items that come while it restarts
// wait for it and are scored; only the one it was scoring is lost.
TEST_F(CurateTest, AKilledWorkerIsWaitedForNotRejectingTheRestOfTheRun) {
    // With one item at a time, a single item is in the worker when it is killed, and the others
    // come up during or after the restart.
    ScopedEnv one_download("DOWNLOAD_CONCURRENCY", "1");
    ScopedEnv one_classify("CLASSIFY_CONCURRENCY", "1");
    // First in the search, so it is the one in the worker when it dies.
    add("stone", {"3", "stone angel", spec_image(fmt::format(R"({{"sigkill_once":true,"salt":"3","reply":{}}})",
                                                             keep_reply))});
    for (int i = 1; i <= 6; ++i) {
        if (i == 3) continue;
        // Shifting the pattern by 4 bits per item keeps the hashes at least 16 bits apart. Items 1
        // and 2, for example, differ in exactly 16 bits, so these items don't look like copies of
        // each other.
        add("stone", {std::to_string(i), "stone angel",
                      image(std::to_string(i), R"({"scores":{"vuzaviz_probe":0.95},"phash":")" +
                                                   fmt::format("{:016x}", 0xff00ff00ull << (i * 4)) + R"("})")});
    }
    auto r = run(params("stone"));
    EXPECT_EQ(r.stats.classified, 6u);
    // Six classified items split into five kept and the one that was lost with the worker.
    EXPECT_EQ(r.stats.kept, 5u);
    EXPECT_EQ(r.stats.errors, 1u);
    EXPECT_EQ(decision(item_id("3")), Decision{});
    for (int i : {1, 2, 4, 5, 6}) EXPECT_EQ(decision(item_id(std::to_string(i))).keep, 1) << i;
    const auto names = r.names();
    // Losing one item doesn't fail the run as a whole, unlike the test above, where nothing was
    // scored.
    EXPECT_EQ(std::count(names.begin(), names.end(), "job_error"), 0);
    std::size_t warned = 0;
    for (const auto& line : r.logs())
        if (line.find("could not be scored") != std::string::npos) {
            ++warned;
            EXPECT_NE(line.find(item_id("3")), std::string::npos) << line;
            EXPECT_NE(line.find("exited or was restarted"), std::string::npos) << line;
        }
    EXPECT_EQ(warned, 1u);
}

// The worker's script is deleted and the worker exits: the first item only
// sees its worker go, the later ones the cause, and the job log has both.
TEST_F(CurateTest, TheJobLogNamesTheCauseBehindTheFirstSymptom) {
    ScopedEnv one_download("DOWNLOAD_CONCURRENCY", "1");
    ScopedEnv one_classify("CLASSIFY_CONCURRENCY", "1");
    add("stone", {"1", "stone angel", spec_image(R"({"remove_script":true,"salt":"1"})")});
    for (int i = 2; i <= 8; ++i) add("stone", {std::to_string(i), "stone angel", image(std::to_string(i), keep_reply)});
    auto r = run(params("stone"));
    // No item can be scored once the script is gone, so all eight are errors, the first one
    // included.
    EXPECT_EQ(r.stats.errors, 8u);
    std::vector<std::string> unscored;
    for (const auto& line : r.logs())
        if (line.find("could not be scored") != std::string::npos) unscored.push_back(line);
    ASSERT_FALSE(unscored.empty());
    // The first symptom must stay visible in the log even though the real cause is known just
    // after it.
    EXPECT_NE(unscored.front().find(item_id("1")), std::string::npos) << unscored.front();
    EXPECT_TRUE(std::any_of(unscored.begin(), unscored.end(), [](const std::string& l) {
        return l.find("worker script not found") != std::string::npos;
    })) << fmt::format("{}", fmt::join(unscored, "\n"));
    // Eight failures may give at most four lines. The bound allows for a few different messages
    // around the worker's exit, but fails if every item logs its own.
    EXPECT_LE(unscored.size(), 4u);
}

// The detector file is replaced in place (as training a detector does) and
// the worker dies: the restarted worker loads the new detector, and the run
// takes it up openly, storing every later item's scores under it.
TEST_F(CurateTest, ANewDetectorLoadedMidRunIsAnnouncedAndItsScoresAreKept) {
    ScopedEnv one_download("DOWNLOAD_CONCURRENCY", "1");
    ScopedEnv one_classify("CLASSIFY_CONCURRENCY", "1");
    add("stone", {"1", "stone angel", image("1", keep_reply)});
    // Item 2 swaps the detector while it is being scored, so items 1 and 3 to 6 fall on the two
    // sides of the change.
    add("stone", {"2", "stone angel", spec_image(fmt::format(R"({{"swap_detector":"p2","salt":"2","reply":{}}})",
                                                             keep_reply))});
    for (int i = 3; i <= 6; ++i)
        add("stone", {std::to_string(i), "stone angel",
                      image(std::to_string(i), R"({"scores":{"vuzaviz_probe":0.95},"phash":")" +
                                                   fmt::format("{:016x}", 0xff00ff00ull << (i * 4)) + R"("})")});
    auto r = run(params("stone"));
    {
        auto mv = gf::test::run_async(io, r.model_version->read());
        // The job must report the detector in use at the end, not the one it started with.
        EXPECT_EQ(*mv, "clipA|p2|0.500");
    }
    EXPECT_EQ(r.stats.kept, 5u);
    EXPECT_EQ(r.stats.errors, 1u);  // the item in the worker when it died
    std::map<std::string, std::string> stored;
    {
        // The model version is kept per score row, so it is read straight from the tables. The
        // connection is read-only and closes with the block.
        SQLite::Database db((dir / "catalog.db").string(), SQLite::OPEN_READONLY);
        SQLite::Statement q(db, "SELECT i.source_item_id, s.model_version FROM scores s JOIN items i USING (item_id)");
        while (q.executeStep()) stored[q.getColumn(0).getString()] = q.getColumn(1).getString();
    }
    std::map<std::string, std::string> expected{{item_id("1"), kModel}};
    // Item 1 stays under the model that scored it, and the later ones move to the new version.
    // Item 2 is left out on purpose: the maps are compared whole, so a score row for it would fail
    // the test.
    for (int i = 3; i <= 6; ++i) expected[item_id(std::to_string(i))] = "clipA|p2|0.500";
    EXPECT_EQ(stored, expected);
    std::size_t announced = 0;
    for (const auto& line : r.logs())
        if (line.find("restarted with another detector") != std::string::npos) {
            ++announced;
            EXPECT_NE(line.find("clipA|p2|0.500"), std::string::npos) << line;
            EXPECT_NE(line.find(kModel), std::string::npos) << line;
        }
    EXPECT_EQ(announced, 1u);
}

// The original of a group of near-duplicates is the one first in the
// search, however the worker's answers are ordered.
TEST_F(CurateTest, TheFirstInTheSearchIsTheOriginalWhateverAnswersFirst) {
    const auto hashes = spread_hashes(4);
    auto post = [](std::size_t g, int m) { return fmt::format("g{}m{}", g, m); };
    for (std::size_t g = 0; g < hashes.size(); ++g)
        for (int m = 0; m < 3; ++m) {
            // XOR with 0, 1 or 2 keeps the members of a group within 2 bits of each other, while
            // members of different groups stay at least 23 bits apart. Duplicates can thus be
            // found inside a group but not across groups.
            const auto phash = fmt::format("{:016x}", hashes[g] ^ static_cast<std::uint64_t>(m));
            // The first of each group answers last.
            const auto spec = fmt::format(
                R"({{"salt":"{}","later":{},"reply":{{"scores":{{"vuzaviz_probe":0.9,"vuzaviz_heuristic":0.5}},"phash":"{}"}}}})",
                post(g, m), m == 0 ? 0.6 : 0.0, phash);
            add("stone", {post(g, m), "stone", spec_image(spec)});
        }
    auto r = run(params("stone"));
    // Four groups of three; near-duplicates are flagged but kept.
    EXPECT_EQ(r.stats.kept, 12u);
    auto items = gf::test::run_async(io, r.job->items.read());
    for (std::size_t g = 0; g < hashes.size(); ++g) {
        const auto original = item_id(post(g, 0));
        EXPECT_EQ(decision(original).reasons, "") << g;
        EXPECT_FALSE(items->at(original).dup_of) << g;
        for (int m = 1; m < 3; ++m) {
            const auto id = item_id(post(g, m));
            EXPECT_EQ(decision(id).reasons, dup_reason(original)) << id;
            EXPECT_EQ(items->at(id).dup_of, original) << id;
            // The last event of the item says so too.
            const ItemEvent* last = nullptr;
            // An item may have more than one event, for example when its original is settled after
            // it. The loop has no break, so the pointer ends on the latest.
            for (auto& e : r.events)
                if (auto* i = std::get_if<ItemEvent>(&e); i && i->id == id) last = i;
            ASSERT_TRUE(last) << id;
            EXPECT_EQ(last->flags, (std::vector<std::string>{dup_reason(original)})) << id;
        }
    }
}

TEST_F(CurateTest, BranchesShareHitsAndMaxItemsStopsTheSearch) {
    add("stone", {"1", "stone marble", image("1", keep_reply)});
    add("marble", {"1", "stone marble", image("1", keep_reply)});
    add("marble", {"2", "marble arch", image("2", keep_reply)});
    auto both = run(params("stone | marble"));
    EXPECT_EQ(both.stats.fetched_pages, 2u);
    // Hits are counted per search, one for stone and two for marble. Post 1 comes up in both but
    // is matched, downloaded and classified once, which gives 2 in the lines below.
    EXPECT_EQ(both.stats.source_items, 3u);
    EXPECT_EQ(both.stats.matched, 2u);
    EXPECT_EQ(both.stats.classified, 2u);
    EXPECT_EQ(both.items(ItemStage::matched).size(), 2u);

    for (int i = 10; i < 20; ++i) add("granite", {std::to_string(i), "granite", image(std::to_string(i), keep_reply)});
    auto p = params("granite");
    // Ten posts are on offer, so the limit and not the end of the results must stop the run. Items
    // already matched still go through to a decision.
    p.max_items = 3;
    auto capped = run(std::move(p));
    EXPECT_EQ(capped.stats.matched, 3u);
    EXPECT_EQ(capped.stats.classified, 3u);
    EXPECT_EQ(capped.stats.kept, 3u);
    auto logs = capped.logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "info: hit max_items=3 \u2014 stopping"), 1);
}

TEST_F(CurateTest, LocalMatchUsesTheBranchTagAndTheWholeQuery) {
    // The title lacks the word stone, but the post came from the search for that tag, which
    // satisfies that term. The word marble is found in the title, so the whole query holds. Post 2
    // fails on marble.
    add("stone", {"1", "marble thing", image("1", keep_reply)});
    add("stone", {"2", "plain thing", image("2", keep_reply)});
    auto r = run(params("stone marble"));
    EXPECT_EQ(r.stats.source_items, 2u);
    EXPECT_EQ(r.stats.matched, 1u);
    EXPECT_TRUE(r.classified(item_id("1")));
}

TEST_F(CurateTest, DownloadAndSearchFailuresAreCountedAndLogged) {
    add("stone", {"9", "stone lost", ""});
    {
        // The fixture's mutex guards the settings of the fake archive, which its handlers read
        // while the test changes them.
        std::lock_guard lk(mu);
        search_status["broken"] = 500;
    }
    auto p = params("stone | broken");
    p.max_pages = 2;
    auto r = run(std::move(p));
    // One failed image and two failed pages of the second search. A failed page isn't added to
    // fetched_pages, so that counter shows just the one page of the stone search.
    EXPECT_EQ(r.stats.errors, 3u);
    EXPECT_EQ(r.stats.fetched_pages, 1u);
    EXPECT_EQ(r.stats.downloaded, 0u);
    auto logs = r.logs();
    // The second search's two pages, named from 1 for the user, from 0 in the fields.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> failed_pages;
    for (auto& e : r.events)
        if (auto* l = std::get_if<LogEvent>(&e); l && l->level == "error" && l->page) {
            // The fields count from 0 and the message from 1: branch 1 with page 0 reads "search
            // 2, page 1". The fallback of 99 matters to the compiler more than the test, since the
            // condition has already checked that a page is set.
            EXPECT_TRUE(l->message.starts_with(fmt::format("search 2, page {} failed: ", l->page.value_or(99) + 1)))
                << l->message;
            EXPECT_EQ(l->message.find("branch"), std::string::npos) << l->message;
            failed_pages.emplace_back(l->branch.value_or(99), l->page.value_or(99));
        }
    // The order in which the two failures arrive isn't part of what is promised, so they are
    // sorted before comparing.
    std::sort(failed_pages.begin(), failed_pages.end());
    EXPECT_EQ(failed_pages, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 0}, {1, 1}}));
    auto failed = std::find_if(logs.begin(), logs.end(), [](auto& l) { return l.starts_with("warn: image download"); });
    ASSERT_NE(failed, logs.end());
    EXPECT_TRUE(failed->starts_with("warn: image download failed: " + item_id("9") + " \u2014 ")) << *failed;
    EXPECT_TRUE(failed->ends_with("(CDN nodes may be blocked; try CDN_BASE_URL or VPN)")) << *failed;
    EXPECT_EQ(decision(item_id("9")).keep, -1);
}

// A site that ignores the page offset sends its first page again and again:
// two pages with nothing new end that search, filtered results counting too.
TEST_F(CurateTest, ASearchWhosePagesRepeatEndsAfterTwo) {
    // Odd ids match the query and even ones don't, so the repeated page has both new-looking hits
    // and filtered posts on it.
    for (int i = 0; i < 60; ++i) add("stone", {std::to_string(i), i % 2 ? "stone wall" : "plain", image(std::to_string(i), keep_reply)});
    // The second search asks for moss without moss, which no post can satisfy. It shows that a
    // post filtered out locally still counts as seen, so the first page isn't mistaken for one
    // that brought nothing.
    for (int i = 100; i < 160; ++i) add("moss", {std::to_string(i), "moss only", image(std::to_string(i), keep_reply)});
    {
        std::lock_guard lk(mu);
        ignores_offset = {"stone", "moss"};
    }
    auto p = params("stone wall | (moss -moss)");
    // High enough that the page limit can't be what ends the searches.
    p.max_pages = 1000;
    auto r = run(std::move(p));
    std::map<std::string, int> pages;
    for (const auto& q : up.requests())
        if (q.path == "/api/v1/posts") ++pages[q.param("tag").value_or("")];
    // Page 1 is new and pages 2 and 3 repeat it, which makes three requests per tag.
    EXPECT_EQ(pages, (std::map<std::string, int>{{"moss", 3}, {"stone", 3}}));
    // The first page holds ids 0 to 49, and the 25 odd ones among them match.
    EXPECT_EQ(r.stats.matched, 25u);  // the first page's 50 posts, once each
    auto logs = r.logs();
    for (int search : {1, 2})
        EXPECT_EQ(std::count(logs.begin(), logs.end(),
                             fmt::format("warn: search {}: pages 2 and 3 brought no result not seen before in this "
                                         "search; the site repeats its pages, so this search ends here",
                                         search)),
                  1)
            << search;
    EXPECT_TRUE(r.stats.finished);
}

// What a source says is wrong with it (a credential it could not save) is in
// every run's log, naming the source.
TEST_F(CurateTest, SourceWarningsAreInTheRunsLog) {
    struct Noted final : test::StubSource {
        std::vector<std::string> warnings() const override { return {"the rotated refresh token could not be saved"}; }
    };
    // The fixture's own source stays the default, so the query runs as usual. The second source is
    // there for its warning, and the name it is registered under becomes the prefix in the log.
    auto multi = client::MultiSource::create({{"kemono", source->sources().at("kemono")}, {"noted", std::make_shared<Noted>()}},
                                             "kemono");
    ASSERT_TRUE(multi);
    source = *multi;
    add("stone", {"1", "stone", image("1", keep_reply)});
    auto logs = run(params("stone")).logs();
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "warn: noted: the rotated refresh token could not be saved"), 1);
}

TEST_F(CurateTest, UnknownSourceFailsTheRunBeforeAnySearch) {
    auto r = run(params("source:nowhere stone"));
    // The source is checked before the plan is logged, so even the usual first log event is
    // absent.
    EXPECT_EQ(r.names(), (std::vector<std::string>{"job_error", "done"}));
    auto* err = std::get_if<JobErrorEvent>(&r.events.front());
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message, "unknown source `nowhere` \u2014 available: kemono");
    EXPECT_TRUE(r.stats.finished);
    EXPECT_TRUE(up.requests().empty());
}

// Waits for the done event and returns its counters, passing over all other events. The 30s limit
// starts again with each event received, so it bounds the silence between events and not the whole
// wait. Silence for that long gives nullopt.
asio::awaitable<std::optional<RunStats>> done_stats(async::Broadcast<SharedJobEvent>::Receiver& rx) {
    for (;;) {
        auto op = async::with_timeout(rx.receive(), 30s);
        auto next = co_await std::move(op);
        if (!next) co_return std::nullopt;
        if (auto* e = std::get_if<SharedJobEvent>(&*next))
            if (auto* d = std::get_if<DoneEvent>(&(*e)->event())) co_return d->stats;
    }
}

// What the start endpoint does while a run is busy: cancel the active job,
// register the new one and start it; true when the old run said done in time.
asio::awaitable<bool> cancel_and_replace(CurateTest& t, std::shared_ptr<CuratorJob> a, std::shared_ptr<CuratorJob> b,
                                         async::Broadcast<SharedJobEvent>::Receiver& arx) {
    // A job is registered before it is started, here and for the second run, so that it can be
    // found as the current one while it is running.
    auto reg_a = register_job(t.curator, a);
    co_await std::move(reg_a);
    start_run(t.io.get_executor(), t.context(a));
    // Waits up to 1200 × 50ms = 60s for the first request at the worker, so that the cancel hits a
    // run that is really busy scoring.
    for (int i = 0; i < 1200 && t.worker_requests().empty(); ++i) {
        auto nap = async::sleep_for(50ms);
        co_await std::move(nap);
    }
    // The job to cancel is looked up in the registry instead of using the argument, so the lookup
    // is exercised too.
    auto cur = current_job(t.curator);
    auto active = co_await std::move(cur);
    active->cancel();
    auto reg_b = register_job(t.curator, b);
    co_await std::move(reg_b);
    // The new run starts before the old one has said done, so for a while both may be active.
    // Waiting for the old one's done event comes last.
    start_run(t.io.get_executor(), t.context(b));
    auto stats = done_stats(arx);
    auto done = co_await std::move(stats);
    co_return done.has_value();
}

// Runs `a` until the worker has its first request, replaces it by `b` and
// returns b's final counters.
std::optional<RunStats> replace_and_finish(CurateTest& t, std::shared_ptr<CuratorJob> a, std::shared_ptr<CuratorJob> b) {
    // Both subscriptions are made before either job starts. The second run may get far, or even
    // finish, while the helper is still waiting for the first, and its events are read after that.
    auto arx = a->events.subscribe();
    auto brx = b->events.subscribe();
    EXPECT_TRUE(t.run_on_strand(cancel_and_replace(t, a, b, arx)));
    return t.run_on_strand(done_stats(brx));
}

TEST_F(CurateTest, CancelAbortsTheWorkerWaitAndANewRunTakesOver) {
    // The salt gives each post its own image bytes, so the three are separate files and separate
    // requests.
    for (int i = 1; i <= 3; ++i)
        add("stone", {std::to_string(i), "stone", spec_image(R"({"wedge":true,"salt":")" + std::to_string(i) + "\"}")});
    add("marble", {"7", "marble", image("7", keep_reply)});
    auto first = new_job(params("stone"));
    auto second = new_job(params("marble"));
    auto b_stats = replace_and_finish(*this, first, second);
    ASSERT_TRUE(b_stats);
    EXPECT_EQ(b_stats->kept, 1u);
    auto a_stats = gf::test::run_async(io, first->stats.read());
    EXPECT_TRUE(a_stats->finished);
    // The aborted wait must not be booked as a classification, and further down the catalog has no
    // decision for the item either.
    EXPECT_EQ(a_stats->classified, 0u);
    auto found = gf::test::run_async(io, find_job(curator, std::string()));
    EXPECT_EQ(found, second);
    EXPECT_EQ(decision(item_id("1")).keep, -1);
}


// Puts a limit on the whole wait, which done_stats alone doesn't have. The result is an optional
// inside an optional: the outer one is empty when the time is up, the inner one when no done event
// came. Both must be set for true.
asio::awaitable<bool> done_within(async::Broadcast<SharedJobEvent>::Receiver& rx, std::chrono::steady_clock::duration d) {
    auto op = async::with_timeout(done_stats(rx), d);
    auto r = co_await std::move(op);
    co_return r && *r;
}

// The first worker process never finishes loading; the next one does.
constexpr const char* slow_first_start = R"PY(
import os, time
if not os.path.exists("loading.once"):
    open("loading.once", "w").close()
    while True:
        time.sleep(1)
)PY";

// What the stop endpoint does while the run waits for the worker to load.
asio::awaitable<bool> stop_while_loading(CurateTest& t, std::shared_ptr<CuratorJob> a,
                                         async::Broadcast<SharedJobEvent>::Receiver& arx) {
    start_run(t.io.get_executor(), t.context(a));
    // The worker is started inside the run's wait for its warm-up: once it
    // is loading, the run waits on it.
    for (int i = 0; i < 1200 && !std::filesystem::exists(t.dir / "loading.once"); ++i) {
        auto nap = async::sleep_for(50ms);
        co_await std::move(nap);
    }
    // From here the run has to leave its wait for a worker that will not become ready by itself,
    // as the script loops for good on its first start.
    a->cancel();
    // A second is promised; the slack is for a loaded machine.
    auto done = done_within(arx, 5s);
    co_return co_await std::move(done);
}

TEST_F(CurateTest, StopDuringTheWorkersWarmUpEndsTheRunAndTheNextStartRuns) {
    worker = make_worker(60s, slow_first_start, 30s);
    add("stone", {"1", "stone angel", image("1", keep_reply)});
    auto first = new_job(params("stone"));
    auto first_rx = first->events.subscribe();
    EXPECT_TRUE(run_on_strand(stop_while_loading(*this, first, first_rx)));
    auto a_stats = gf::test::run_async(io, first->stats.read());
    EXPECT_TRUE(a_stats->finished);
    // The stop came during the warm-up, so the run ended before it matched anything.
    EXPECT_EQ(a_stats->matched, 0u);

    // Not held back by the abandoned start: a fresh worker loads and scores.
    auto second = run(params("stone"));
    EXPECT_EQ(second.stats.kept, 1u);
    EXPECT_EQ(decision(item_id("1")), (Decision{1, 0, "", true}));
    auto mv = gf::test::run_async(io, second.model_version->read());
    EXPECT_EQ(*mv, kModel);
}

// Both jobs run the same query over the same posts. What the cancelled run left half done must not
// reach the second one as a failure or as a reject.
TEST_F(CurateTest, RestartingTheSameQueryWithASlowWorkerScoresEveryItem) {
    for (int i = 1; i <= 3; ++i) {
        const auto n = std::to_string(i);
        // The delay keeps an item in the worker long enough for the first run to be replaced while
        // its request is still being worked on.
        add("stone", {n, "stone", spec_image(fmt::format(R"({{"delay":0.7,"salt":"{}","reply":{}}})", n, keep_reply))});
    }
    auto b_stats = replace_and_finish(*this, new_job(params("stone")), new_job(params("stone")));
    ASSERT_TRUE(b_stats);
    EXPECT_EQ(b_stats->kept, 3u);
    EXPECT_EQ(b_stats->rejected, 0u);
    for (int i = 1; i <= 3; ++i) {
        const auto d = decision(item_id(std::to_string(i)));
        EXPECT_EQ(d.keep, 1) << i;
        // An abandoned request of the first run must not leave an unscored reason on an item that
        // the second run has decided.
        EXPECT_EQ(d.reasons.find("unscored"), std::string::npos) << d.reasons;
        EXPECT_TRUE(d.has_scores) << i;
    }
}

// Draws numbers from a xorshift generator and keeps those far enough from each one kept so far.
// The start value is fixed, so every test run gets the same hashes. It must not be 0: xorshift
// would then give 0 for ever, and the loop would not end for n above 1.
std::vector<std::uint64_t> spread_hashes(std::size_t n) {
    std::vector<std::uint64_t> out;
    std::uint64_t x = 0x9e3779b97f4a7c15ull;
    while (out.size() < n) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bool far = true;
        // The popcount of the XOR is the number of differing bits, and more than 24 means at least
        // 25. The first candidate has nothing to be compared with and is taken as it is.
        for (auto h : out) far = far && __builtin_popcountll(h ^ x) > 24;
        if (far) out.push_back(x);
    }
    return out;
}

TEST_F(CurateTest, NearDuplicatePairsAreCompleteInEveryRunAtDefaultConcurrency) {
    const auto hashes = spread_hashes(60);
    auto post = [](std::size_t g, int m) { return fmt::format("g{}m{}", g, m); };
    for (std::size_t g = 0; g < hashes.size(); ++g)
        for (int m = 0; m < 2; ++m) {
            // The two members of a pair differ in the lowest bit alone, while members of different
            // pairs are at least 24 bits apart, so each item has exactly one possible partner.
            const auto phash = fmt::format("{:016x}", hashes[g] ^ static_cast<std::uint64_t>(m));
            const auto reply =
                fmt::format(R"({{"scores":{{"vuzaviz_probe":0.9,"vuzaviz_heuristic":0.5}},"phash":"{}"}})", phash);
            add("stone", {post(g, m), "stone", image(post(g, m), reply)});
        }
    // The second round meets a catalog and caches that are already filled, so pairs must also come
    // out complete when items arrive from there in another rhythm.
    for (int round = 1; round <= 2; ++round) {
        auto r = run(params("stone"));
        EXPECT_EQ(r.stats.kept, 120u) << round;
        // In each pair exactly one is the original and the other names it.
        std::size_t incomplete = 0;
        for (std::size_t g = 0; g < hashes.size(); ++g) {
            const auto a = item_id(post(g, 0)), b = item_id(post(g, 1));
            const auto ra = decision(a).reasons, rb = decision(b).reasons;
            // Exactly one side may have no reason, and the other must name it. Two empty reasons
            // mean a missed pair, and two filled ones mean that each took the other for the
            // original.
            const bool ok = (ra.empty() && rb == dup_reason(a)) || (rb.empty() && ra == dup_reason(b));
            if (!ok) {
                ++incomplete;
                ADD_FAILURE() << "round " << round << " pair " << g << ": '" << ra << "' / '" << rb << "'";
            }
            // ADD_FAILURE doesn't stop the test, so the loop ends itself after four broken pairs
            // to keep the output readable.
            if (incomplete > 3) break;
        }
        EXPECT_EQ(incomplete, 0u) << round;
    }
}

TEST_F(CurateTest, ChallengePagesAndCutImagesAreFailedDownloads) {
    std::vector<std::string> bad;
    for (int i = 0; i < 20; ++i) {
        const auto n = fmt::format("p{}", i);
        const auto path = fmt::format("/data/img/{}.png", n);
        const auto png = image(n, keep_reply);
        // Every host of the archive gives the same broken answer.
        auto serve_everywhere = [&](gf::test::FakeReply reply) {
            up.on("*", path, reply);
            up.on("*", fmt::format("/img/{}.png", n), reply);
            bad.push_back(n);
        };
        // Of the 20 posts, p0 and p10 get a challenge page and p5 and p15 half an image. The other
        // 16 are served whole.
        if (i % 10 == 0) {
            add("stone", {n, "stone", ""});
            serve_everywhere(gf::test::FakeReply::text("<html>challenge</html>", 200, "text/html"));
        } else if (i % 10 == 5) {
            add("stone", {n, "stone", ""});
            // The content type is right and the bytes are the true beginning of the image, so the
            // cut can be seen only by looking at whether the data is complete.
            serve_everywhere(gf::test::FakeReply::text(png.substr(0, png.size() / 2), 200, "image/png"));
        } else {
            add("stone", {n, "stone", png});
        }
    }
    // One node answers with a challenge page; the next host has the image.
    up.on("n1.localhost", "/data/img/p3.png", gf::test::FakeReply::text("<html>challenge</html>", 200, "image/png"));

    auto r = run(params("stone"));
    EXPECT_EQ(r.stats.errors, 4u);
    EXPECT_EQ(r.stats.downloaded, 16u);
    EXPECT_EQ(r.stats.kept, 16u);
    // The answer of the first node for p3 is labelled image/png but holds HTML. The item is kept
    // because the content was refused and the next host was tried.
    EXPECT_EQ(decision(item_id("p3")).keep, 1);
    for (const auto& n : bad) EXPECT_EQ(decision(item_id(n)).keep, -1) << n;
    auto logs = r.logs();
    // Counts failed downloads whose message has the given text. The searched text runs from the
    // dash to the start of the hint, so the cause between them has to match in full.
    auto count = [&](std::string_view what) {
        return std::count_if(logs.begin(), logs.end(), [&](auto& l) {
            return l.starts_with("warn: image download failed: ") && l.find(what) != std::string::npos;
        });
    };
    EXPECT_EQ(count("\u2014 not an image: text/html (CDN"), 2);
    EXPECT_EQ(count("\u2014 truncated image (CDN"), 2);
    // Just the 16 whole images may be in the cache directory. A temporary file or a refused answer
    // left behind would change the count, the extension or the content.
    std::size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir / "cache")) {
        ++files;
        EXPECT_EQ(e.path().extension(), ".png") << e.path();
        EXPECT_EQ(gf::test::read_file(e.path()).find("<html>"), std::string::npos) << e.path();
    }
    EXPECT_EQ(files, 16u);
}

}  // namespace
}  // namespace gf::curator::test
