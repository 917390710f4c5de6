#include "handlers/curator/export_files.hpp"
#include "tools_fixture.hpp"
#include "support/image_bytes.hpp"

namespace gf::handlers::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using curator::ItemStage;

// A run with cached image files, installed as the active run.
struct ExportRun {
    CurateServer server;
    std::shared_ptr<curator::CuratorJob> job = make_job("cat -dog");

    ExportRun() { install(server, job); }

    // A kept, classified item whose cached file holds `bytes`.
    curator::JobItem& add(std::string id, std::string file, std::optional<float> score, std::string bytes = "IMG") {
        curator::JobItem it = classified_item(std::move(id), score);
        it.local_path = server.state.cache_dir / file;
        gf::test::write_file(it.local_path, bytes);
        pending.push_back(std::move(it));
        return pending.back();
    }
    void commit() {
        for (auto& it : pending) server.on_runtime(put_job_item(job, it));
        pending.clear();
    }
    gf::test::HttpReply post(const std::string& body) {
        commit();
        return server.post("/curate/export", body);
    }
    fs::path datasets() const { return server.state.datasets_dir; }

    std::deque<curator::JobItem> pending;
};

// An id that the split puts on the wanted side for this fraction.
std::string id_on_side(const std::string& prefix, float frac, bool val) {
    for (int i = 0;; ++i) {
        std::string id = prefix + std::to_string(i);
        if (is_validation_item(id, frac) == val) return id;
    }
}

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
    const std::string train_id = id_on_side("kemono:t", 0.5f, false);
    const std::string val_id = id_on_side("kemono:v", 0.5f, true);
    auto& a = run.add(train_id, "aaaa.jpg", 0.9f, "AAAA");
    a.item.tags = {"statue", "kemono", "creator:bob", "art"};
    a.item.meta["title"] = "first";
    a.phash = "00ff";
    auto& b = run.add(val_id, "bbbb.png", 0.8f, "BBBB");
    b.item.tags = {"stone"};
    b.phash = "ff00";
    run.add("kemono:rejected", "cccc.jpg", 0.95f).flags = std::vector<std::string>{"photo"};
    run.add("kemono:pending", "dddd.jpg", 0.99f).stage = ItemStage::downloaded;

    auto r = run.post("name=+cats+&captions=tags&trigger=my_style&val_frac=0.5&layout=flat");
    ASSERT_EQ(r.status, 200u) << r.body;
    const fs::path d = run.datasets() / "cats";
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
    curator::JobItem first = *run.server.on_runtime(read_item(run.job, train_id));
    EXPECT_EQ(lines[0], export_record_json(first, "aaaa.jpg", "train", "full"));
    auto second = json::parse(lines[1]).as_object();
    EXPECT_EQ(second.at("file"), "bbbb.png");
    EXPECT_EQ(second.at("split"), "val");
    EXPECT_EQ(second.at("id").as_string(), val_id);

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
    EXPECT_EQ(again.status, 409u);
    EXPECT_EQ(again.body,
              R"({"code":"EXISTS","error":"dataset `cats` already exists and is not empty. Re-export with )"
              R"(overwrite=true to replace it (stale images from the previous export would otherwise remain and )"
              R"(be picked up by folder-scanning trainers)."})");
}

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
    const Case cases[] = {
        {"name=a/b", 400, bad_name},   {"name=a%5Cb", 400, bad_name}, {"name=a:b", 400, bad_name},
        {"name=..", 400, bad_name},    {"name=x..y", 400, bad_name},  {"name=.hidden", 400, bad_name},
        {"name=CON.txt", 400, bad_name}, {"name=a%3Fb", 400, bad_name}, {"name=ok", 400, nothing},
        {"job=nosuch&name=a/b", 409, R"({"code":"NO_JOB","error":"that run is no longer available - start a new search"})"},
    };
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
    CurateServer server;
    auto r = server.post("/curate/export", "name=a/b");
    EXPECT_EQ(r.status, 409u);
    EXPECT_EQ(r.body, R"({"code":"NO_JOB","error":"that run is no longer available - start a new search"})");
}

TEST(DatasetExport, BlankNameTakesTheRunDefaultAndKohyaFolder) {
    ExportRun run;
    run.add("kemono:1", "one.jpg", 0.9f).item.tags = {"a"};
    auto r = run.post("name=+++&layout=kohya&repeats=0&concept=my+cat!&captions=");
    ASSERT_EQ(r.status, 200u) << r.body;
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
    EXPECT_FALSE(fs::exists(run.datasets() / "cats" / "10_cats" / "one.txt"));
}

TEST(DatasetExport, NearDuplicatesAndRepeatedNamesAreCounted) {
    ExportRun run;
    run.add("kemono:a", "a.jpg", 0.9f).phash = "0000000000000000";
    run.add("kemono:b", "b.jpg", 0.8f).phash = "00000000000003ff";  // 10 bits from a: a near-duplicate
    run.add("kemono:c", "c.jpg", 0.7f).phash = "00000000000007ff";  // 11 bits from a, 1 from b (never accepted)
    run.add("kemono:d", "d.jpg", 0.6f).phash = "not hex";           // unreadable: never a duplicate
    auto& e = run.add("kemono:e", "a.jpg", 0.5f);                  // same file name as a
    e.local_path = run.server.state.cache_dir / "sub" / "a.jpg";
    fs::create_directories(e.local_path.parent_path());
    gf::test::write_file(e.local_path, "OTHER");

    auto r = run.post("name=dups");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto reply = json::parse(r.body).as_object();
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
    EXPECT_EQ(json::parse(r40.body).at("deduped"), 3);
}

TEST(DatasetExport, ScoreThresholdAndManualDecisions) {
    ExportRun run;
    run.add("kemono:rejected-high", "rh.jpg", 0.8f).flags = std::vector<std::string>{"photo"};
    run.add("kemono:kept-low", "kl.jpg", 0.2f);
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
        const fs::path d = run.datasets() / body.substr(5, body.find('&') - 5);
        EXPECT_TRUE(fs::exists(d / "kl.jpg")) << body;
        EXPECT_TRUE(fs::exists(d / "mk.jpg")) << body;
        EXPECT_FALSE(fs::exists(d / "rh.jpg")) << body;
    }
}

TEST(DatasetExport, OverwriteReplacesTheFolderOnlyWhenSomethingIsSelected) {
    ExportRun run;
    const fs::path d = run.datasets() / "cats";
    fs::create_directories(d);
    gf::test::write_file(d / "stale.jpg", "OLD");
    run.add("kemono:r", "r.jpg", 0.1f).flags = std::vector<std::string>{"vuzaviz<0.70"};

    auto none = run.post("name=cats&overwrite=1");
    EXPECT_EQ(none.status, 400u);
    EXPECT_TRUE(fs::exists(d / "stale.jpg"));

    run.add("kemono:k", "k.jpg", 0.9f);
    auto r = run.post("name=cats&overwrite=true");
    ASSERT_EQ(r.status, 200u) << r.body;
    EXPECT_FALSE(fs::exists(d / "stale.jpg"));
    EXPECT_TRUE(fs::exists(d / "k.jpg"));

    // An existing empty folder is used as it is.
    fs::create_directories(run.datasets() / "empty");
    EXPECT_EQ(run.server.post("/curate/export", "name=empty").status, 200u);
    EXPECT_TRUE(fs::exists(run.datasets() / "empty" / "k.jpg"));
}

TEST(DatasetExport, ThumbnailsAreUpgradedWhenTheSourceHasTheFullImage) {
    ExportRun run;
    run.server.up.on("*", "/data/ab/full.jpg", gf::test::FakeReply::text(gf::test::jpeg_bytes("FULL-SIZE"), 200, "image/jpeg"));
    auto& up = run.add("kemono:patreon:1:1", "t1.jpg", 0.9f, "THUMB1");
    up.is_thumbnail = true;
    up.item.meta["source_path"] = "/ab/full.jpg";
    auto& missing = run.add("kemono:patreon:1:2", "t2.jpg", 0.8f, "THUMB2");
    missing.is_thumbnail = true;
    missing.item.meta["source_path"] = "/ab/gone.jpg";
    run.add("kemono:patreon:1:3", "f3.jpg", 0.7f, "FULL3");

    auto r = run.post("name=up");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto reply = json::parse(r.body).as_object();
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
    EXPECT_EQ(json::parse(off.body).at("thumbnail_fallbacks"), 2);
    EXPECT_TRUE(run.server.up.requests().empty());
    EXPECT_EQ(gf::test::read_file(run.datasets() / "off" / "t1.jpg"), "THUMB1");
}

TEST(DatasetExport, FailedCopiesAreSkippedAndCounted) {
    ExportRun run;
    run.add("kemono:a", "a.jpg", 0.9f);
    run.add("kemono:b", "b.jpg", 0.8f);
    run.commit();
    fs::remove(run.server.state.cache_dir / "a.jpg");
    fs::remove(run.server.state.cache_dir / "b.jpg");

    auto r = run.post("name=broken&captions=tags");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto reply = json::parse(r.body).as_object();
    EXPECT_EQ(reply.at("count"), 0);
    EXPECT_EQ(reply.at("copy_failures"), 2);
    const fs::path d = run.datasets() / "broken";
    EXPECT_EQ(gf::test::read_file(d / "metadata.jsonl"), "");
    EXPECT_FALSE(fs::exists(d / "a.txt"));
    auto manifest = json::parse(gf::test::read_file(d / "manifest.json")).as_object();
    EXPECT_EQ(manifest.at("count"), 0);
    EXPECT_EQ(manifest.at("copy_failures"), 2);
}

}  // namespace
}  // namespace gf::handlers::test
