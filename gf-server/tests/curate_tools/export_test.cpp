/*
 * Exercises dataset export against real folders: tests cache small image files, queue matching job
 * items, post a form to /curate/export and compare the reply with what lies on disk. Queued items
 * reach the run only through a commit, which the fixture's own post does first; requests sent
 * straight to the server see just what was committed earlier. Beyond file contents, the tests hold
 * the export to its counts, its order of refusals and the rule that a failed overwrite leaves the
 * old dataset byte for byte. The race and kill checks at the end skip the form and call the
 * staging and swap functions directly. Two tests need a small mounted disk and are skipped when it
 * can't be mounted.
 */
#include "curator/pipeline/cache_file.hpp"
#include "handlers/curator/export_copy.hpp"
#include "handlers/curator/export_files.hpp"
#include "store/items.hpp"
#include "tools_fixture.hpp"
#include "support/image_bytes.hpp"
#include "support/small_tmpfs.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <thread>
#include <stdexcept>

namespace gf::handlers::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using curator::ItemStage;

// A run with cached image files, installed as the active run.
struct ExportRun {
    CurateServer server;
    // Shared with the server once installed, so tests can still read its id and items. The query
    // text returns as `dork` in the manifest that the first test compares in full.
    std::shared_ptr<curator::CuratorJob> job = make_job("cat -dog");

    ExportRun() { install(server, job); }

    // A kept, classified item whose cached file holds `bytes`.
    curator::JobItem& add(std::string id, std::string file, std::optional<float> score, std::string bytes = "IMG") {
        // The item goes into the queue and not yet into the run, so a test can still set tags,
        // flags, hash or stage through the returned reference. That reference ends at the next
        // commit().
        curator::JobItem it = classified_item(std::move(id), score);
        it.local_path = server.state.cache_dir / file;
        gf::test::write_file(it.local_path, bytes);
        pending.push_back(std::move(it));
        return pending.back();
    }
    // Copies the queued items into the run on the server's runtime. Clearing the queue ends the
    // references that add() handed out and keeps a later post from storing the same items again.
    void commit() {
        for (auto& it : pending) server.on_runtime(put_job_item(job, it));
        pending.clear();
    }
    gf::test::HttpReply post(const std::string& body) {
        commit();
        return server.post("/curate/export", body);
    }
    // The reply of an export that must succeed; any other ends the test.
    json::object exported(const std::string& body) {
        // Throws because the fatal assertions of GoogleTest work only in functions that return
        // void, and this one returns the parsed reply. The framework reports the exception as a
        // failure of the test.
        auto r = post(body);
        if (r.status != 200) throw std::runtime_error("export failed: " + std::to_string(r.status) + " " + r.body);
        return json::parse(r.body).as_object();
    }
    fs::path datasets() const { return server.state.datasets_dir; }

    // A deque, because push_back leaves references to its existing elements valid; tests hold the
    // references of several adds at once. A vector could move its elements and break them.
    std::deque<curator::JobItem> pending;
};

// An id that the split puts on the wanted side for this fraction.
std::string id_on_side(const std::string& prefix, float frac, bool val) {
    // Counts up until an id lands on the wanted side, with no upper limit, so the fraction must
    // leave both sides reachable. Pass the same fraction as `val_frac` in the form, or the split
    // may differ from the one chosen here.
    for (int i = 0;; ++i) {
        std::string id = prefix + std::to_string(i);
        if (is_validation_item(id, frac) == val) return id;
    }
}

// Every folder and file below the root by relative path, files with their bytes.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    // Folders get a marker entry, so an added or lost empty folder also changes the result. Two
    // snapshots are equal only when the paths and all the bytes agree.
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        const std::string rel = fs::relative(e.path(), root).string();
        out[rel] = e.is_directory() ? "<dir>" : gf::test::read_file(e.path());
    }
    return out;
}

// Lists one level only. The iteration order of a directory is unspecified, hence the sort, and
// expected lists must be written in sorted order. Names with a leading dot are included, so a
// leftover staging folder would show up.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// The second piece uses the delimiter `j` because its text contains a closing parenthesis followed
// by a quote, which would end a plain raw string early.
const std::string nothing_copied =
    R"({"code":"NOTHING_KEPT","error":"nothing to export - none of the images marked Keep could be copied from )"
    R"j(the cache (see the server log)"})j";

// Expects text whose last line also ends in a line feed. For "a\nb\n" it cuts at 1 and 3 and stops
// when start reaches 4, giving two lines and no empty third; empty text gives an empty list.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        out.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return out;
}

TEST(DatasetExport, WritesImagesCaptionsMetadataAndManifest) {
    ExportRun run;
    // Ids are searched for, not written out, because the side of the split depends on the id. One
    // item for each side makes the val folder and `val_count` predictable.
    const std::string train_id = id_on_side("kemono:t", 0.5f, false);
    const std::string val_id = id_on_side("kemono:v", 0.5f, true);
    auto& a = run.add(train_id, "aaaa.jpg", 0.9f, "AAAA");
    // The expected caption leaves out `kemono` and `creator:bob`, sorts the rest and puts the
    // trigger first: "my_style, art, statue".
    a.item.tags = {"statue", "kemono", "creator:bob", "art"};
    a.item.meta["title"] = "first";
    // This hash and the ff00 of the other item differ in all 16 bits, above the limit of 10 shown
    // in the manifest, so neither image is dropped as a near-duplicate.
    a.phash = "00ff";
    auto& b = run.add(val_id, "bbbb.png", 0.8f, "BBBB");
    b.item.tags = {"stone"};
    b.phash = "ff00";
    // This item and the next score higher than both exported ones, so their absence shows that
    // flags and stage decide here and not the score.
    run.add("kemono:rejected", "cccc.jpg", 0.95f).flags = std::vector<std::string>{"photo"};
    run.add("kemono:pending", "dddd.jpg", 0.99f).stage = ItemStage::downloaded;

    // In a form body "+" stands for a blank, so the name arrives as " cats " and has to be trimmed
    // to give the folder `cats`.
    auto r = run.post("name=+cats+&captions=tags&trigger=my_style&val_frac=0.5&layout=flat");
    ASSERT_EQ(r.status, 200u) << r.body;
    const fs::path d = run.datasets() / "cats";
    // Compared as exact text, so the key order counts too. The path goes through the JSON
    // serializer to get the same escaping as in the reply.
    EXPECT_EQ(r.body, R"({"copy_failures":0,"count":2,"deduped":0,"full_res_upgraded":0,"path":)" +
                          json::serialize(json::string(d.string())) +
                          R"(,"thumbnail_fallbacks":0,"val_count":1})");

    EXPECT_EQ(gf::test::read_file(d / "aaaa.jpg"), "AAAA");
    EXPECT_EQ(gf::test::read_file(d / "val" / "bbbb.png"), "BBBB");
    EXPECT_EQ(gf::test::read_file(d / "aaaa.txt"), "my_style, art, statue");
    EXPECT_EQ(gf::test::read_file(d / "val" / "bbbb.txt"), "my_style, stone");
    EXPECT_FALSE(fs::exists(d / "cccc.jpg"));
    EXPECT_FALSE(fs::exists(d / "dddd.jpg"));

    // Records in export order (the higher score first), each ending in a line feed.
    const std::string metadata = gf::test::read_file(d / "metadata.jsonl");
    ASSERT_TRUE(metadata.ends_with("\n"));
    auto lines = lines_of(metadata);
    ASSERT_EQ(lines.size(), 2u);
    // Read back from the run because the reference `a` ended when post() committed the queue. The
    // stored item is also the one the export worked from.
    curator::JobItem first = *run.server.on_runtime(read_item(run.job, train_id));
    EXPECT_EQ(lines[0], export_record_json(first, "aaaa.jpg", "train", "full"));
    auto second = json::parse(lines[1]).as_object();
    // The record holds the bare file name even though the image lies in `val/`; the split field
    // tells which folder it is in.
    EXPECT_EQ(second.at("file"), "bbbb.png");
    EXPECT_EQ(second.at("split"), "val");
    EXPECT_EQ(second.at("id").as_string(), val_id);

    // Pins the whole text, with sorted keys and two-space indents. The long decimals are floats
    // widened to double: 0.85f prints as 0.8500000238418579 and 0.7f as 0.699999988079071.
    // `full_res_requested` is true although the form never mentions it, so it is on by default.
    EXPECT_EQ(gf::test::read_file(d / "manifest.json"),
              "{\n"
              "  \"captions\": \"tags\",\n"
              "  \"copy_failures\": 0,\n"
              "  \"count\": 2,\n"
              "  \"dedup_bits\": 10,\n"
              "  \"deduped\": 0,\n"
              "  \"dork\": \"cat -dog\",\n"
              "  \"full_res_requested\": true,\n"
              "  \"full_res_upgraded\": 0,\n"
              "  \"job_id\": \"" + run.job->id + "\",\n"
              "  \"layout\": \"flat\",\n"
              "  \"min_score_override\": null,\n"
              "  \"name\": \"cats\",\n"
              "  \"probe_weight\": 0.8500000238418579,\n"
              "  \"thumbnail_fallbacks\": 0,\n"
              "  \"trigger\": \"my_style\",\n"
              "  \"val_count\": 1,\n"
              "  \"vuzaviz_threshold\": 0.699999988079071,\n"
              "  \"worker_provenance\": null\n"
              "}");

    // The same export again meets a full folder.
    auto again = run.server.post("/curate/export", "name=cats");
    // This form has no overwrite field, so the dataset just written blocks the name.
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body,
              "{\"code\":\"EXISTS\",\"error\":\"dataset `cats` already exists and is not empty. To replace it, tick "
              "\u201creplace the folder if it already exists\u201d and export again (exporting into it as it is "
              "would leave stale images from the previous export for folder-scanning trainers to pick up).\"}");
}

// The steps are run, name, selection. The unknown job with a bad name gets NO_JOB, a bad name with
// nothing kept gets BAD_NAME, and only the valid name `ok` gets as far as NOTHING_KEPT.
TEST(DatasetExport, RefusalsInStepOrder) {
    ExportRun run;
    const std::string bad_name =
        R"j({"code":"BAD_NAME","error":"invalid dataset name — use letters, digits, dash/underscore only (no path separators)"})j";
    const std::string nothing =
        R"({"code":"NOTHING_KEPT","error":"nothing to export - no images are marked Keep in this run"})";
    struct Case {
        std::string body;
        unsigned status;
        std::string reply;
    };
    // %5C and %3F are an escaped backslash and question mark. CON is a reserved device name on
    // Windows, even with an extension.
    const Case cases[] = {
        {"name=a/b", 400, bad_name},   {"name=a%5Cb", 400, bad_name}, {"name=a:b", 400, bad_name},
        {"name=..", 400, bad_name},    {"name=x..y", 400, bad_name},  {"name=.hidden", 400, bad_name},
        {"name=CON.txt", 400, bad_name}, {"name=a%3Fb", 400, bad_name}, {"name=ok", 400, nothing},
        {"job=nosuch&name=a/b", 409, R"({"code":"NO_JOB","error":"that run is no longer available - start a new search"})"},
    };
    // The only item is rejected by its flag, so the selection stays empty for the valid name. The
    // first post in the loop commits it, and the later ones find the queue empty.
    run.add("kemono:r", "r.jpg", 0.1f).flags = std::vector<std::string>{"vuzaviz<0.70"};
    for (const auto& c : cases) {
        auto r = run.post(c.body);
        EXPECT_EQ(r.status, c.status) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // Nothing reached the disk, not even the folder.
    EXPECT_TRUE(fs::is_empty(run.datasets()));
}

TEST(DatasetExport, NoActiveRunIsRefusedBeforeTheName) {
    // No run is installed, and the name would earn a 400 by itself, so the 409 shows that the run
    // is looked up first.
    CurateServer server;
    auto r = server.post("/curate/export", "name=a/b");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"code":"NO_JOB","error":"that run is no longer available - start a new search"})");
}

TEST(DatasetExport, BlankNameTakesTheRunDefaultAndKohyaFolder) {
    ExportRun run;
    run.add("kemono:1", "one.jpg", 0.9f).item.tags = {"a"};
    // Three blanks count as no name. The repeat count 0 is raised to 1, and the blank and the
    // exclamation mark in the concept become underscores, which gives the folder `1_my_cat_`. An
    // empty `captions` value still writes caption files.
    auto r = run.post("name=+++&layout=kohya&repeats=0&concept=my+cat!&captions=");
    ASSERT_EQ(r.status, 200u) << r.body;
    // The default name is built from the first eight characters of the run id.
    const std::string name = "dataset-" + run.job->id.substr(0, 8);
    const fs::path d = run.datasets() / name;
    EXPECT_EQ(gf::test::read_file(d / "1_my_cat_" / "one.jpg"), "IMG");
    EXPECT_EQ(gf::test::read_file(d / "1_my_cat_" / "one.txt"), "a");
    EXPECT_TRUE(fs::exists(d / "metadata.jsonl"));
    EXPECT_FALSE(fs::exists(d / "val"));
    auto manifest = json::parse(gf::test::read_file(d / "manifest.json")).as_object();
    EXPECT_EQ(manifest.at("name").as_string(), name);
    EXPECT_EQ(manifest.at("layout"), "kohya");
    EXPECT_EQ(manifest.at("captions"), "");

    // Default concept: the dataset name, with the default repeat count.
    auto r2 = run.server.post("/curate/export", "name=cats&layout=kohya");
    ASSERT_EQ(r2.status, 200u) << r2.body;
    EXPECT_TRUE(fs::exists(run.datasets() / "cats" / "10_cats" / "one.jpg"));
    // Leaving `captions` out altogether writes no caption file, unlike the empty value above.
    EXPECT_FALSE(fs::exists(run.datasets() / "cats" / "10_cats" / "one.txt"));
}

TEST(DatasetExport, NearDuplicatesAndRepeatedNamesAreCounted) {
    ExportRun run;
    // Items are taken by falling score and compared with those already accepted. The limit is 10
    // bits: b is dropped at exactly 10, while c stays because its one close neighbour b was
    // dropped.
    run.add("kemono:a", "a.jpg", 0.9f).phash = "0000000000000000";
    run.add("kemono:b", "b.jpg", 0.8f).phash = "00000000000003ff";  // 10 bits from a: a near-duplicate
    run.add("kemono:c", "c.jpg", 0.7f).phash = "00000000000007ff";  // 11 bits from a, 1 from b (never accepted)
    run.add("kemono:d", "d.jpg", 0.6f).phash = "not hex";           // unreadable: never a duplicate
    // The add rewrites the cached a.jpg with the same default bytes, so item a is unharmed. The
    // path is then pointed at another file of that name in a subfolder, so the two clash only by
    // their name in the dataset.
    auto& e = run.add("kemono:e", "a.jpg", 0.5f);                  // same file name as a
    e.local_path = run.server.state.cache_dir / "sub" / "a.jpg";
    fs::create_directories(e.local_path.parent_path());
    gf::test::write_file(e.local_path, "OTHER");

    auto reply = run.exported("name=dups");
    // a, c and d are exported. b falls to its hash and e to its file name, and `deduped` counts
    // both kinds.
    EXPECT_EQ(reply.at("count"), 3);
    EXPECT_EQ(reply.at("deduped"), 2);
    const fs::path d = run.datasets() / "dups";
    EXPECT_EQ(gf::test::read_file(d / "a.jpg"), "IMG");
    EXPECT_FALSE(fs::exists(d / "b.jpg"));
    EXPECT_TRUE(fs::exists(d / "c.jpg"));
    EXPECT_TRUE(fs::exists(d / "d.jpg"));

    // Distance 0 matches identical hashes only; 40 is taken as 16.
    auto r0 = run.server.post("/curate/export", "name=dups0&dedup_bits=0");
    EXPECT_EQ(json::parse(r0.body).at("deduped"), 1);  // only the repeated name
    auto r40 = run.server.post("/curate/export", "name=dups40&dedup_bits=40");
    EXPECT_EQ(json::parse(gf::test::read_file(run.datasets() / "dups40" / "manifest.json")).at("dedup_bits"), 16);
    // At 16 bits c falls as well, being 11 from a, so b, c and e make three.
    EXPECT_EQ(json::parse(r40.body).at("deduped"), 3);
}

TEST(DatasetExport, AnImageAndACaptionOfOneNameEndAsInItemOrder) {
    ExportRun run;
    // Captions are written behind the images; the later file of one name still wins.
    run.add("kemono:a", "first.txt", 0.9f, "IMAGE-TXT");
    // Its caption is named first.txt, like the image of the item before it. This item comes later
    // in the order, so its caption is what must remain.
    run.add("kemono:b", "first.jpg", 0.8f).item.tags = {"caption-of-b"};
    run.add("kemono:c", "second.jpg", 0.7f).item.tags = {"caption-of-c"};
    // Here the image comes later and would replace the caption of c. Its own caption then goes to
    // the same name, and it is empty because the item has no tags and the form no trigger.
    run.add("kemono:d", "second.txt", 0.6f, "IMAGE-TXT-2");
    auto r = run.post("name=clash&captions=tags");
    ASSERT_EQ(r.status, 200u) << r.body;
    const fs::path d = run.datasets() / "clash";
    EXPECT_EQ(gf::test::read_file(d / "first.txt"), "caption-of-b");
    EXPECT_EQ(gf::test::read_file(d / "second.txt"), "");  // the caption of second.txt itself
}

TEST(DatasetExport, ScoreThresholdAndManualDecisions) {
    ExportRun run;
    // With a threshold of 0.5 the score overrules an automatic decision: this flagged item goes in
    // at 0.8 and the unflagged one at 0.2 stays out.
    run.add("kemono:rejected-high", "rh.jpg", 0.8f).flags = std::vector<std::string>{"photo"};
    run.add("kemono:kept-low", "kl.jpg", 0.2f);
    // Manual decisions outrank the threshold both ways. This item goes in without a score and at
    // an earlier stage, while the manually rejected one stays out at 0.99.
    auto& manual_kept = run.add("kemono:manual-kept", "mk.jpg", std::nullopt);
    manual_kept.manual = true;
    manual_kept.stage = ItemStage::matched;
    auto& manual_rejected = run.add("kemono:manual-rejected", "mr.jpg", 0.99f);
    manual_rejected.manual = true;
    manual_rejected.flags = std::vector<std::string>{"manual"};

    auto r = run.post("name=scored&min_score=0.5");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto lines = lines_of(gf::test::read_file(run.datasets() / "scored" / "metadata.jsonl"));
    ASSERT_EQ(lines.size(), 2u);
    // The item without a score is listed ahead of the one with 0.8.
    EXPECT_EQ(json::parse(lines[0]).at("id"), "kemono:manual-kept");
    EXPECT_EQ(json::parse(lines[0]).at("manual_override"), true);
    EXPECT_EQ(json::parse(lines[1]).at("id"), "kemono:rejected-high");
    EXPECT_EQ(json::parse(gf::test::read_file(run.datasets() / "scored" / "manifest.json")).at("min_score_override"),
              0.5);

    // A leading "+" is read; a blank before the number (a "+" in a form)
    // means no threshold, and the kept items go instead.
    auto plus = run.server.post("/curate/export", "name=plus&min_score=%2B0.5");
    ASSERT_EQ(plus.status, 200u);
    EXPECT_TRUE(fs::exists(run.datasets() / "plus" / "rh.jpg"));
    EXPECT_FALSE(fs::exists(run.datasets() / "plus" / "kl.jpg"));
    for (std::string body : {"name=blank&min_score=+0.5", "name=word&min_score=high"}) {
        auto r2 = run.server.post("/curate/export", body);
        ASSERT_EQ(r2.status, 200u) << body;
        // Cuts the name out of the form: "name=" is 5 characters and the "&" of the first body is
        // at 10, so 5 characters from position 5 give "blank".
        const fs::path d = run.datasets() / body.substr(5, body.find('&') - 5);
        EXPECT_TRUE(fs::exists(d / "kl.jpg")) << body;
        EXPECT_TRUE(fs::exists(d / "mk.jpg")) << body;
        // With no threshold in force the flag decides again, so the item that got in at 0.5 is
        // left out.
        EXPECT_FALSE(fs::exists(d / "rh.jpg")) << body;
    }
}

TEST(DatasetExport, OverwriteReplacesTheFolderOnlyWhenSomethingIsSelected) {
    ExportRun run;
    const fs::path d = run.datasets() / "cats";
    fs::create_directories(d);
    gf::test::write_file(d / "stale.jpg", "OLD");
    run.add("kemono:r", "r.jpg", 0.1f).flags = std::vector<std::string>{"vuzaviz<0.70"};

    // The only item is rejected, so the export ends before it touches the existing folder, even
    // though overwriting was allowed.
    auto none = run.post("name=cats&overwrite=1");
    EXPECT_EQ(none.status, 400u);
    EXPECT_TRUE(fs::exists(d / "stale.jpg"));

    run.add("kemono:k", "k.jpg", 0.9f);
    // The switch is accepted as "true" here and as "1" in other tests.
    auto r = run.post("name=cats&overwrite=true");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Nothing of the old folder is left, neither inside nor beside the new one.
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"k.jpg", "manifest.json", "metadata.jsonl"}));
    EXPECT_EQ(names_in(run.datasets()), (std::vector<std::string>{"cats"}));

    // An existing empty folder is used as it is.
    fs::create_directories(run.datasets() / "empty");
    EXPECT_EQ(run.server.post("/curate/export", "name=empty").status, 200u);
    EXPECT_TRUE(fs::exists(run.datasets() / "empty" / "k.jpg"));
}

TEST(DatasetExport, ThumbnailsAreUpgradedWhenTheSourceHasTheFullImage) {
    ExportRun run;
    // The fake upstream serves the item's `source_path` below /data. Nothing is registered for
    // gone.jpg, so that fetch fails and its thumbnail has to stand in.
    run.server.up.on("*", "/data/ab/full.jpg", gf::test::FakeReply::text(gf::test::jpeg_bytes("FULL-SIZE"), 200, "image/jpeg"));
    auto& up = run.add("kemono:patreon:1:1", "t1.jpg", 0.9f, "THUMB1");
    up.is_thumbnail = true;
    up.item.meta["source_path"] = "/ab/full.jpg";
    auto& missing = run.add("kemono:patreon:1:2", "t2.jpg", 0.8f, "THUMB2");
    missing.is_thumbnail = true;
    missing.item.meta["source_path"] = "/ab/gone.jpg";
    run.add("kemono:patreon:1:3", "f3.jpg", 0.7f, "FULL3");

    auto reply = run.exported("name=up");
    // The third item is no thumbnail, so it counts neither as upgraded nor as a fallback, and its
    // record still says "full".
    EXPECT_EQ(reply.at("full_res_upgraded"), 1);
    EXPECT_EQ(reply.at("thumbnail_fallbacks"), 1);
    EXPECT_EQ(reply.at("count"), 3);
    const fs::path d = run.datasets() / "up";
    EXPECT_EQ(gf::test::read_file(d / "t1.jpg"), gf::test::jpeg_bytes("FULL-SIZE"));
    EXPECT_EQ(gf::test::read_file(d / "t2.jpg"), "THUMB2");
    EXPECT_EQ(gf::test::read_file(d / "f3.jpg"), "FULL3");
    auto lines = lines_of(gf::test::read_file(d / "metadata.jsonl"));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(json::parse(lines[0]).at("resolution"), "full");
    EXPECT_EQ(json::parse(lines[1]).at("resolution"), "thumbnail");
    EXPECT_EQ(json::parse(lines[2]).at("resolution"), "full");
    EXPECT_FALSE(run.server.up.requests_to("/data/ab/full.jpg").empty());
    // Only the two thumbnails were asked for.
    for (const auto& req : run.server.up.requests()) EXPECT_NE(req.path.find("/ab/"), std::string::npos) << req.path;

    // Without the switch nothing is fetched and the thumbnail is counted.
    run.server.up.clear_requests();
    auto off = run.server.post("/curate/export", "name=off&full_res=0");
    ASSERT_EQ(off.status, 200u);
    // Both thumbnails count, the first one too, although the export before had already fetched its
    // full image: with the switch off the cached thumbnail is copied.
    EXPECT_EQ(json::parse(off.body).at("thumbnail_fallbacks"), 2);
    EXPECT_TRUE(run.server.up.requests().empty());
    EXPECT_EQ(gf::test::read_file(run.datasets() / "off" / "t1.jpg"), "THUMB1");
}

TEST(DatasetExport, FailedCopiesAreSkippedAndCounted) {
    ExportRun run;
    run.add("kemono:a", "a.jpg", 0.9f);
    run.add("kemono:b", "b.jpg", 0.8f);
    run.add("kemono:c", "c.jpg", 0.7f);
    run.commit();
    // The files vanish after their items were stored, so both items are still selected and fail
    // only when they are copied.
    fs::remove(run.server.state.cache_dir / "a.jpg");
    fs::remove(run.server.state.cache_dir / "b.jpg");

    auto reply = run.exported("name=broken&captions=tags");
    EXPECT_EQ(reply.at("count"), 1);
    EXPECT_EQ(reply.at("copy_failures"), 2);
    const fs::path d = run.datasets() / "broken";
    // The failed images leave no caption behind either, and the metadata holds a record only for
    // the copy that succeeded.
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"c.jpg", "c.txt", "manifest.json", "metadata.jsonl"}));
    EXPECT_EQ(lines_of(gf::test::read_file(d / "metadata.jsonl")).size(), 1u);
    auto manifest = json::parse(gf::test::read_file(d / "manifest.json")).as_object();
    EXPECT_EQ(manifest.at("count"), 1);
    EXPECT_EQ(manifest.at("copy_failures"), 2);

    // When not one copy succeeds there is no dataset to speak of.
    fs::remove(run.server.state.cache_dir / "c.jpg");
    auto none = run.post("name=empty");
    EXPECT_EQ(none.status, 400u);
    EXPECT_EQ(none.body, nothing_copied);
    // The refused export leaves neither a folder named `empty` nor a staging folder.
    EXPECT_EQ(names_in(run.datasets()), (std::vector<std::string>{"broken"}));
}

TEST(DatasetExport, AFailedOverwriteLeavesTheOldDatasetAsItWas) {
    ExportRun run;
    // One item on each side of the split gives the old dataset a `val` subfolder, so the snapshot
    // also covers nested content.
    run.add(id_on_side("kemono:a", 0.5f, false), "a.jpg", 0.9f, "AAAA").item.tags = {"x"};
    run.add(id_on_side("kemono:b", 0.5f, true), "b.jpg", 0.8f, "BBBB");
    ASSERT_EQ(run.post("name=keep1&captions=tags&val_frac=0.5").status, 200u);
    const fs::path d = run.datasets() / "keep1";
    const auto before = snapshot(d);
    ASSERT_EQ(before.size(), 7u);  // two images, two captions, val, metadata, manifest

    // With the default repeat count the folder name would be "10_" plus 300 characters, 303 bytes,
    // above the 255 that Linux file systems commonly allow. The export therefore fails while it
    // creates folders, with error 36.
    const std::string long_concept(300, 'x');
    // The second name has no dataset yet. It must fail in the same way and leave no folder of its
    // own.
    for (const std::string name : {"keep1", "fresh"}) {
        auto r = run.post("name=" + name + "&overwrite=1&layout=kohya&concept=" + long_concept);
        EXPECT_EQ(r.status, 500u) << name;
        EXPECT_EQ(r.body, R"j({"code":"INTERNAL","error":"mkdir failed: File name too long (os error 36)"})j") << name;
        EXPECT_EQ(snapshot(d), before) << name;
        EXPECT_EQ(names_in(run.datasets()), (std::vector<std::string>{"keep1"})) << name;
    }

    // The image cache emptied: every copy fails, and nothing replaces the old dataset.
    for (const std::string& n : names_in(run.server.state.cache_dir)) fs::remove_all(run.server.state.cache_dir / n);
    auto r = run.post("name=keep1&overwrite=1");
    // Missing source images are answered with 400, unlike the folder that could not be created,
    // which is a 500.
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, nothing_copied);
    EXPECT_EQ(snapshot(d), before);
    EXPECT_EQ(names_in(run.datasets()), (std::vector<std::string>{"keep1"}));
}

// An image gone from the cache is a skipped copy, for an overwrite as for
// a fresh export: the dataset is replaced with the images that are there.
TEST(DatasetExport, AnOverwriteSkipsImagesGoneFromTheCache) {
    ExportRun run;
    // Eight items with images 0 to 7. Removing 0 to 4 below leaves three to copy and five
    // failures.
    for (int i = 0; i < 8; ++i) run.add("kemono:i" + std::to_string(i), "i" + std::to_string(i) + ".jpg", 0.9f);
    ASSERT_EQ(run.exported("name=set").at("count"), 8);
    for (int i = 0; i < 5; ++i) fs::remove(run.server.state.cache_dir / ("i" + std::to_string(i) + ".jpg"));
    for (const std::string form : {"name=set&overwrite=1", "name=other"}) {
        auto reply = run.exported(form);
        EXPECT_EQ(reply.at("count"), 3) << form;
        EXPECT_EQ(reply.at("copy_failures"), 5) << form;
    }
    EXPECT_EQ(names_in(run.datasets() / "set"),
              (std::vector<std::string>{"i5.jpg", "i6.jpg", "i7.jpg", "manifest.json", "metadata.jsonl"}));
}

// Hash and name are claimed only by a copy that succeeded. Once a fails, b is exported although it
// is 1 bit from a, and c may use the name a.jpg. d is 1 bit from b (3 against 1) and is dropped,
// giving two images, one failure and one duplicate.
TEST(DatasetExport, AFailedCopyTakesNeitherItsHashNorItsName) {
    ExportRun run;
    run.add("kemono:a", "a.jpg", 0.9f).phash = "0000000000000000";
    run.add("kemono:b", "b.jpg", 0.8f).phash = "0000000000000001";  // near a, which is not exported
    auto& c = run.add("kemono:c", "a.jpg", 0.7f);                  // a's file name
    c.local_path = run.server.state.cache_dir / "sub" / "a.jpg";
    fs::create_directories(c.local_path.parent_path());
    gf::test::write_file(c.local_path, "OTHER-A");
    run.add("kemono:d", "d.jpg", 0.6f).phash = "0000000000000003";  // near b, which is
    run.commit();
    // Has to come after the add of c, which writes the cached a.jpg once more; removed any
    // earlier, the file would be back and a would be copied.
    fs::remove(run.server.state.cache_dir / "a.jpg");

    auto reply = run.exported("name=pair");
    EXPECT_EQ(reply.at("copy_failures"), 1);
    EXPECT_EQ(reply.at("deduped"), 1);
    EXPECT_EQ(reply.at("count"), 2);
    const fs::path d = run.datasets() / "pair";
    EXPECT_EQ(gf::test::read_file(d / "b.jpg"), "IMG");
    EXPECT_EQ(gf::test::read_file(d / "a.jpg"), "OTHER-A");
    EXPECT_FALSE(fs::exists(d / "d.jpg"));
}

TEST(DatasetExport, FullSizeCopiesAreFetchedOnceAndSharedWithTheViewer) {
    ExportRun run;
    auto& up = run.server.up;
    up.on("*", "/data/ab/one.jpg", gf::test::FakeReply::text(gf::test::jpeg_bytes("FULL-ONE"), 200, "image/jpeg"));
    up.on("*", "/data/ab/two.jpg", gf::test::FakeReply::text(gf::test::jpeg_bytes("FULL-TWO"), 200, "image/jpeg"));
    const std::string referer = "https://kemono.example/patreon/user/1/post/1";
    for (const std::string n : {"one", "two"}) {
        auto& it = run.add("kemono:patreon:1:" + n, n + ".jpg", 0.9f, "THUMB-" + n);
        it.is_thumbnail = true;
        it.item.meta["source_path"] = "/ab/" + n + ".jpg";
        it.item.meta["referer"] = referer;
    }
    // The viewer opened the second image before any export, the way the
    // library does for a catalog item.
    store::FetchedItem two;
    two.source = "kemono";
    // Same id, source path and thumbnail bytes as the run's item, so the viewer and the export
    // mean the same image.
    two.source_item_id = "kemono:patreon:1:two";
    two.ext = "jpg";
    two.meta_json = R"({"referer":")" + referer + R"(","source_path":"/ab/two.jpg"})";
    // The hash is taken over the thumbnail's bytes, not the full image's. It also forms the name
    // of the stored full image, as the check for the first image below shows.
    two.sha256 = curator::sha256_hex("THUMB-two");
    two.local_path = (run.server.state.cache_dir / "two.jpg").string();
    two.is_thumbnail = true;
    store::register_item(*run.server.state.catalog, two);
    // The id is percent-encoded, with %3A for each colon. The run's items are still queued at this
    // point, so the request rests on the catalog record just registered.
    auto viewed = run.server.get("/full?id=kemono%3Apatreon%3A1%3Atwo");
    ASSERT_EQ(viewed.status, 200u);
    EXPECT_EQ(viewed.body, gf::test::jpeg_bytes("FULL-TWO"));

    for (const std::string name : {"first", "second"}) {
        auto r = run.post("name=" + name + "&full_res=1");
        ASSERT_EQ(r.status, 200u) << r.body;
        EXPECT_EQ(json::parse(r.body).at("full_res_upgraded"), 2) << name;
        EXPECT_EQ(gf::test::read_file(run.datasets() / name / "one.jpg"), gf::test::jpeg_bytes("FULL-ONE"));
        EXPECT_EQ(gf::test::read_file(run.datasets() / name / "two.jpg"), gf::test::jpeg_bytes("FULL-TWO"));
    }
    // The first export fetches this image and the second reuses it. The other image was fetched by
    // the viewer, so neither export may ask for it again.
    EXPECT_EQ(up.requests_to("/data/ab/one.jpg").size(), 1u);
    EXPECT_EQ(up.requests_to("/data/ab/two.jpg").size(), 1u);
    // Kept under the name the viewer looks for.
    const fs::path full = run.server.state.cache_dir / "full";
    EXPECT_EQ(gf::test::read_file(full / ("sha-" + curator::sha256_hex("THUMB-one") + ".jpg")), gf::test::jpeg_bytes("FULL-ONE"));
    // Exactly two entries also means that no partial download was left in the folder.
    EXPECT_EQ(names_in(full).size(), 2u);
}

// Room for one dataset of 40 images but not for a second beside it: the
// overwrite runs out of disk half-way.
TEST(DatasetExport, AnOverwriteThatRunsOutOfDiskKeepsTheOldDatasetWhole) {
    ExportRun run;
    // Mounted over the datasets folder, 12 MiB in size. It is declared after the run and so is
    // destroyed before the run's server.
    gf::test::SmallTmpfs disk(std::uint64_t{12} << 20, run.datasets());
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    // One image is 204,800 bytes, so 40 take about 7.8 MiB and fit, while a second set beside them
    // would need about 15.6 MiB. The index appended to each image makes the contents differ, so a
    // mixed-up file would show in the snapshot.
    const std::string image(200 << 10, 'x');
    for (int i = 0; i < 40; ++i)
        run.add("kemono:i" + std::to_string(100 + i), "img" + std::to_string(i) + ".jpg", 0.9f - 0.01f * i,
                image + std::to_string(i))
            .item.tags = {"stone"};
    for (const std::string form : {"name=flat", "name=kohya&layout=kohya&captions=tags"}) {
        // For "name=flat" there is no "&"; the count is then huge and substr stops at the end of
        // the text, giving "flat". For the other form the "&" at 10 gives the 5 characters of
        // "kohya".
        const std::string name = form.substr(5, form.find('&') - 5);
        const fs::path d = run.datasets() / name;
        ASSERT_EQ(run.exported(form).at("count"), 40) << form;
        const auto before = snapshot(d);
        // The new dataset is built beside the old one, and that is why the overwrite needs room
        // for both at the same time.
        auto r = run.post(form + "&overwrite=1");
        EXPECT_EQ(r.status, 500u) << form;
        auto body = json::parse(r.body).as_object();
        EXPECT_EQ(body.at("code"), "INTERNAL");
        const std::string error(body.at("error").as_string());
        EXPECT_TRUE(error.starts_with("export failed: ")) << error;
        EXPECT_NE(error.find("No space left on device"), std::string::npos) << error;
        EXPECT_TRUE(error.ends_with("the existing dataset `" + name + "` was left as it was")) << error;
        EXPECT_EQ(snapshot(d), before) << form;
        EXPECT_EQ(names_in(run.datasets()), (std::vector<std::string>{name})) << "no staging folder is left";
        // The disk holds one dataset only, so the next form could not even make its first export
        // with this one in place.
        fs::remove_all(d);  // room for the next layout
    }
}

// A datasets disk with no room at all: every copy fails at its write, and
// the reply says the disk's error rather than blaming the cache.
TEST(DatasetExport, AnExportOntoAFullDiskSaysTheDisksError) {
    ExportRun run;
    gf::test::SmallTmpfs disk(std::uint64_t{4} << 20, run.datasets());
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    for (int i = 0; i < 3; ++i)
        run.add("kemono:i" + std::to_string(i), "i" + std::to_string(i) + ".jpg", 0.9f, std::string(64 << 10, 'x'));
    ASSERT_EQ(run.exported("name=old").at("count"), 3);
    const auto before = snapshot(run.datasets() / "old");
    // Filled only after `old` was exported, so that there is a dataset whose survival can be
    // checked. Its three images take just 192 KiB of the 4 MiB.
    disk.fill_leaving(0);
    for (const std::string form : {"name=fresh", "name=old&overwrite=1"}) {
        auto r = run.post(form);
        EXPECT_EQ(r.status, 500u) << form;
        auto body = json::parse(r.body).as_object();
        // Every copy fails here as with an emptied cache, but the cause is the destination. The
        // reply is therefore a 500 with this code and not the 400 that says nothing could be
        // copied from the cache.
        EXPECT_EQ(body.at("code"), "WRITE_FAILED") << r.body;
        EXPECT_NE(std::string(body.at("error").as_string()).find("No space left on device"), std::string::npos)
            << r.body;
        EXPECT_EQ(snapshot(run.datasets() / "old"), before) << form;
        EXPECT_FALSE(fs::exists(run.datasets() / "fresh")) << form;
    }
}

// Links and special files planted in the cache are neither followed nor
// waited on: only the cache's own regular files reach a dataset.
TEST(DatasetExport, OnlyRegularFilesOfTheCacheAreCopied) {
    ExportRun run;
    const fs::path cache = run.server.state.cache_dir;
    // Lies beside the cache folder. The relative link `../.env` made below resolves to it, so
    // following that link would carry a file from outside into the dataset.
    gf::test::write_file(cache.parent_path() / ".env", "DA_CLIENT_SECRET=hunter2");
    run.add("kemono:a", "a.png", 0.9f);
    // Here the link is not the file itself but a folder on the way to it: `etc` inside the cache
    // becomes a link to /etc. Checking only the last part of the path would miss it.
    run.add("kemono:b", "etc/hostname", 0.8f);
    run.add("kemono:c", "pipe.jpg", 0.7f);
    run.add("kemono:d", "zero.jpg", 0.6f);
    run.add("kemono:e", "e.jpg", 0.5f, "EEEE");
    // The cached file has to go first, as neither a link nor a pipe can be created at a path that
    // exists.
    fs::remove(cache / "a.png");
    fs::create_symlink("../.env", cache / "a.png");
    fs::create_symlink("/etc", cache / "etc");
    fs::remove(cache / "pipe.jpg");
    // Opening a pipe for reading normally blocks until a writer comes, so an export that simply
    // opened it would hang this test.
    ASSERT_EQ(::mkfifo((cache / "pipe.jpg").c_str(), 0644), 0);
    fs::remove(cache / "zero.jpg");
    // Reading this device never reaches an end, so a copy that followed the link would run until
    // the disk was full.
    fs::create_symlink("/dev/zero", cache / "zero.jpg");

    auto reply = run.exported("name=links");
    EXPECT_EQ(reply.at("count"), 1);
    EXPECT_EQ(reply.at("copy_failures"), 4);
    const fs::path d = run.datasets() / "links";
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"e.jpg", "manifest.json", "metadata.jsonl"}));
    EXPECT_EQ(gf::test::read_file(d / "e.jpg"), "EEEE");
}

TEST(DatasetExport, ANameTakenByAFileALinkOrAnotherExportIs409) {
    ExportRun run;
    run.add("kemono:k", "k.jpg", 0.9f);
    const fs::path ds = run.datasets();
    fs::create_directories(ds);
    gf::test::write_file(ds / "plain", "not a dataset");
    // Its target does not exist. A check that follows links, like fs::exists, would call this name
    // free.
    fs::create_symlink(ds / "nowhere", ds / "dangling");
    // Leads to a real folder, the image cache. An overwrite that followed the link would replace
    // or fill the cache, which is why the cache's content is compared afterwards.
    fs::create_symlink(run.server.state.cache_dir, ds / "linked");
    for (const std::string name : {"plain", "dangling", "linked"})
        for (const std::string overwrite : {"0", "1"}) {
            auto r = run.post("name=" + name + "&overwrite=" + overwrite);
            EXPECT_EQ(r.status, 409u) << name;
            auto body = json::parse(r.body).as_object();
            EXPECT_EQ(body.at("code"), "EXISTS") << name;
            EXPECT_NE(std::string(body.at("error").as_string()).find("is not a folder"), std::string::npos) << r.body;
        }
    EXPECT_EQ(gf::test::read_file(ds / "plain"), "not a dataset");
    EXPECT_EQ(fs::read_symlink(ds / "dangling"), ds / "nowhere");
    // The export must not create the missing target through the link either.
    EXPECT_FALSE(fs::exists(ds / "nowhere"));
    EXPECT_TRUE(fs::is_symlink(ds / "linked"));
    EXPECT_EQ(names_in(run.server.state.cache_dir), (std::vector<std::string>{"k.jpg"}));

    // Two exports of one name at once: the one that comes second to the
    // swap finds the other's dataset there and gets the refusal, not a 500.
    const fs::path d = ds / "raced";
    // Plays the slower of the two exports by hand: its staging folder is complete before the
    // rival's dataset appears under the name.
    const fs::path staging = hidden_sibling(d, ".part");
    ASSERT_TRUE(make_staging(staging));
    gf::test::write_file(staging / "mine.jpg", "MINE");
    fs::create_directories(d);
    gf::test::write_file(d / "theirs.jpg", "THEIRS");
    // The last argument says whether an existing dataset may be replaced. With false the swap has
    // to refuse the folder that turned up in the meantime.
    auto swapped = swap_in_dataset(staging, d, false);
    ASSERT_FALSE(swapped);
    // This mark sets a taken name apart from other swap errors, so that the caller can answer with
    // a refusal.
    EXPECT_TRUE(swapped.error().taken);
    EXPECT_EQ(names_in(d), (std::vector<std::string>{"theirs.jpg"}));
    // The refused swap also clears away its own staging folder.
    EXPECT_FALSE(fs::exists(staging));
}

// Killed at any instant of an overwrite, the name holds one whole dataset,
// the old or the new, never none and never a mix.
TEST(DatasetExport, AKillDuringAnOverwriteLeavesOneWholeDatasetUnderTheName) {
    // No server is built in this test: fork copies only the calling thread, and the child needs
    // nothing but the file functions.
    gf::test::TempDir dir("gf-export-kill");
    const fs::path d = dir / "cats";
    constexpr int files = 40;
    // Writes one complete dataset for a round and swaps it in. All images of a round hold one
    // letter and the manifest holds the round number, so files from two rounds can be told apart.
    auto build = [&](int round) {
        const fs::path staging = hidden_sibling(d, ".part");
        if (!make_staging(staging)) return false;
        auto folder = DatasetFolder::make(staging);
        if (!folder) return false;
        for (int i = 0; i < files; ++i)
            if (!folder->write_in("img" + std::to_string(i) + ".jpg", std::string(4096, 'a' + round % 26))) return false;
        if (!folder->write_in("manifest.json", std::to_string(round)) || !folder->sync()) return false;
        // Only the very first build finds no dataset under the name; each later one replaces what
        // is there.
        return swap_in_dataset(staging, d, fs::exists(d)).has_value();
    };
    // Done in the parent before any fork, so a whole dataset exists from the start and a missing
    // folder after a kill is a real failure.
    ASSERT_TRUE(build(0));
    for (int attempt = 0; attempt < 6; ++attempt) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Overwrites without pause until it is killed. If a build fails, _exit ends the child
            // at once, without exit handlers or a second flush of buffers copied from the parent.
            for (int round = 1;; ++round)
                if (!build(round)) ::_exit(3);
        }
        // The delays are 15, 38, 61, 84, 107 and 130 ms, so the kills land at different points of
        // the overwrite.
        std::this_thread::sleep_for(std::chrono::milliseconds(15 + 23 * attempt));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Tells the intended kill from a child that left by itself with status 3 after a failed
        // build.
        ASSERT_TRUE(WIFSIGNALED(status)) << "the overwrite loop failed by itself";
        ASSERT_TRUE(fs::is_directory(d)) << "attempt " << attempt;
        const std::string round = gf::test::read_file(d / "manifest.json");
        ASSERT_FALSE(round.empty());
        // Works out the letter from the manifest of the dataset found: round 27 gives 27 % 26 = 1,
        // so every image must be filled with "b". Which round it is doesn't matter, only that all
        // files agree.
        const char fill = static_cast<char>('a' + std::stoi(round) % 26);
        std::size_t images = 0;
        for (const auto& e : fs::directory_iterator(d)) {
            if (e.path().filename() == "manifest.json") continue;
            ++images;
            EXPECT_EQ(gf::test::read_file(e.path()), std::string(4096, fill)) << e.path();
        }
        // The loop above would miss images that are absent, so their number is checked as well.
        EXPECT_EQ(images, static_cast<std::size_t>(files)) << "attempt " << attempt;
    }
}

}  // namespace
}  // namespace gf::handlers::test
