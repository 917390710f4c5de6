/*
 * Checks how probe model files are found, summarised and switched. The first tests call
 * list_model_files and model_summary directly on temporary folders; the later ones go over HTTP to
 * an in-process server that looks in the app folder. The whole process shares that folder, so the
 * Models fixture empties it before each test. The scoring worker is a small Python script that
 * reports the VUZAVIZ_PROBE value it was started with, which shows whether a chosen model really
 * reached it.
 */
#include "core/json_text.hpp"
#include "handlers/curator/models_listing.hpp"
#include "tools_fixture.hpp"

#include <algorithm>
#include <chrono>
#include <set>

namespace gf::handlers::test {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

const std::string probe_json = R"({"coef":[0.1,0.2],"clip_id":"ViT-B","dim":512,)"
                               R"("meta":{"cv_auc":0.9,"n_pos":10,"n_neg":20,"blend":{"probe":0.7,"heuristic":0.3}}})";

// The file clock's epoch is left to the implementation, so Unix seconds go through the system
// clock and from_sys rather than straight into a file time.
void set_mtime(const fs::path& p, std::int64_t unix_secs) {
    auto sys = std::chrono::system_clock::time_point(std::chrono::seconds(unix_secs));
    fs::last_write_time(p, std::chrono::file_clock::from_sys(sys));
}

void write_model(const fs::path& p, const std::string& text = probe_json, std::int64_t mtime = 1'700'000'000) {
    fs::create_directories(p.parent_path());
    gf::test::write_file(p, text);
    set_mtime(p, mtime);
}

std::set<fs::path> as_set(const std::vector<fs::path>& v) { return {v.begin(), v.end()}; }

// Four of the entries made here are listed: a.json and b.json in either order, then c.json from
// models/, then the configured file, which needs no .json ending. The upper-case ending, the
// folder, the file two levels down and the link to a listed file stay out.
TEST(ModelListing, CandidatesAreJsonFilesOfTheTwoFoldersAndTheConfiguredFile) {
    gf::test::TempDir home("gf-models");
    gf::test::TempDir elsewhere("gf-models-out");
    write_model(home / "a.json");
    write_model(home / "b.json");
    write_model(home / "upper.JSON");
    write_model(home / ".json");
    write_model(home / "notes.txt");
    fs::create_directories(home / "folder.json");
    write_model(home / "models" / "c.json");
    write_model(home / "models" / "sub" / "deep.json");
    write_model(elsewhere / "probe.bin");
    fs::create_symlink(home / "a.json", home / "models" / "link.json");

    auto listed = list_model_files(home.path(), (elsewhere / "probe.bin").string());
    ASSERT_EQ(listed.size(), 4u);
    EXPECT_EQ(as_set({listed[0], listed[1]}), as_set({home / "a.json", home / "b.json"}));
    EXPECT_EQ(listed[2], home / "models" / "c.json");  // the link names a.json again
    EXPECT_EQ(listed[3], elsewhere / "probe.bin");

    // The default setting, present in the app folder, is listed once.
    write_model(home / "vuzaviz_probe.json");
    auto again = list_model_files(home.path(), "vuzaviz_probe.json");
    EXPECT_EQ(std::count(again.begin(), again.end(), home / "vuzaviz_probe.json"), 1);
    EXPECT_EQ(again.size(), 4u);

    gf::test::TempDir empty("gf-models-empty");
    EXPECT_TRUE(list_model_files(empty.path(), "vuzaviz_probe.json").empty());
}

TEST(ModelListing, SummaryOfAProbeFile) {
    gf::test::TempDir home("gf-models");
    write_model(home / "m.json", probe_json, 1'700'000'123);
    auto s = model_summary(home / "m.json");
    ASSERT_TRUE(s);
    EXPECT_EQ(core::to_sorted_json(*s),
              R"({"blend":{"heuristic":0.3,"probe":0.7},"bytes":)" + std::to_string(probe_json.size()) +
                  R"(,"clip_id":"ViT-B","cv_auc":0.9,"dim":512,"modified":1700000123,"n_neg":20,"n_pos":10,)"
                  R"("name":"m.json","path":)" + json::serialize(json::string((home / "m.json").string())) + "}");

    // `coef` merely has to be present, even as null, and `clip_id` may be missing. A `meta` that
    // is text instead of an object makes its fields null without failing the summary.
    write_model(home / "bare.json", R"({"coef":null,"meta":"text"})", -100);
    auto bare = model_summary(home / "bare.json");
    ASSERT_TRUE(bare);
    for (const char* key : {"blend", "clip_id", "cv_auc", "dim", "n_neg", "n_pos"})
        EXPECT_TRUE(bare->at(key).is_null()) << key;
    EXPECT_EQ(bare->at("modified"), 0);  // before 1970

    // An array at the top, no `coef`, JSON cut off after the colon, and a lone 0xE9 byte, which is
    // not valid UTF-8. Each gives an empty result, not an exception.
    const std::pair<const char*, std::string> refused[] = {
        {"array.json", "[1,2]"},           {"nocoef.json", R"({"clip_id":"x"})"},
        {"broken.json", "{\"coef\":"},     {"latin1.json", "{\"coef\":\"\xE9\"}"},
    };
    for (const auto& [name, text] : refused) {
        write_model(home / name, text);
        EXPECT_FALSE(model_summary(home / name)) << name;
    }
    EXPECT_FALSE(model_summary(home / "missing.json"));
}

// worker_dir must stay declared before server: the constructor writes the script into it while
// building server, and on destruction the server goes first, while the folder still exists.
struct ModelServer {
    gf::test::TempDir worker_dir{"gf-models-worker"};
    CurateServer server;

    // The provenance is a Python expression evaluated when the worker starts, so `probe` shows
    // that process's own environment and is null when the variable is unset.
    explicit ModelServer(std::string python = python3)
        : server(with_worker(make_test_worker(
              std::move(python),
              ready_worker_script(worker_dir.path(), "{'clip_id': 'fake', 'probe': os.environ.get('VUZAVIZ_PROBE')}"),
              worker_dir.path()))) {}
};

class Models : public ::testing::Test {
protected:
    // Undoes what an earlier test or the calling shell left behind. An inherited VUZAVIZ_PROBE
    // could reach the worker and spoil the checks that expect a null probe.
    Models() {
        clear_app_home();
        ::unsetenv("VUZAVIZ_PROBE");
    }
    const fs::path& home() const { return app_home(); }
};

TEST_F(Models, ListedNewestFirstWithTheWorkerState) {
    write_model(home() / "old.json", probe_json, 1'600'000'000);
    write_model(home() / "same.json", probe_json, 1'650'000'000);
    write_model(home() / "models" / "new.json", probe_json, 1'700'000'000);
    write_model(home() / "models" / "same2.json", probe_json, 1'650'000'000);
    // Has the newest time but no `coef`, so it gets no summary and must not appear, let alone
    // first.
    write_model(home() / "models" / "nocoef.json", R"({"clip_id":"x"})", 1'800'000'000);
    ModelServer ms;

    auto r = ms.server.get("/curate/models");
    EXPECT_EQ(r.status, 200u);
    auto v = json::parse(r.body).as_object();
    std::vector<std::string> names;
    for (const auto& m : v.at("models").as_array()) names.emplace_back(m.at("name").as_string());
    // The two files with equal times come out with same.json from the app folder before same2.json
    // from models/.
    EXPECT_EQ(names, (std::vector<std::string>{"new.json", "same.json", "same2.json", "old.json"}));
    EXPECT_TRUE(v.at("active_path").is_null());
    EXPECT_TRUE(v.at("provenance").is_null());
    EXPECT_EQ(v.at("available"), true);
    EXPECT_TRUE(v.at("last_error").is_null());
    EXPECT_EQ(v.at("recent_log"), json::array());
    EXPECT_TRUE(r.body.starts_with(R"({"active_path":null,"available":true,"last_error":null,"models":[{"blend":)"))
        << r.body;
    EXPECT_TRUE(r.body.ends_with(R"(],"provenance":null,"recent_log":[]})")) << r.body;

    clear_app_home();
    EXPECT_EQ(ms.server.get("/curate/models").body,
              R"({"active_path":null,"available":true,"last_error":null,"models":[],"provenance":null,"recent_log":[]})");
}

TEST_F(Models, ChoiceRefusalsChangeNothing) {
    gf::test::TempDir outside("gf-models-out");
    write_model(home() / "good.json");
    write_model(home() / "upper.JSON");
    write_model(home() / "models" / "sub" / "deep.json");
    // Good enough for a summary, which asks for `coef` alone; choosing a model needs `clip_id` as
    // well.
    write_model(home() / "models" / "noclip.json", R"({"coef":[1]})");
    write_model(home() / "models" / "array.json", "[1]");
    fs::create_directories(home() / "models" / "dir.json");
    write_model(outside / "x.json");
    ModelServer ms;

    const std::string misplaced = "model files must live in the app folder or its models/ folder";
    struct Case {
        std::string path;
        std::string code;
        std::string error;
    };
    // A path with no regular file answers NO_MODEL; a file that exists in the wrong place or with
    // the wrong ending is BAD_MODEL. The %5C case gets the placement error and not NO_MODEL, so
    // its backslashes were already read as folder separators when the file was looked up.
    const Case cases[] = {
        {"missing.json", "NO_MODEL", "no such model file: " + (home() / "missing.json").string()},
        {"models/dir.json", "NO_MODEL", "no such model file: " + (home() / "models/dir.json").string()},
        {(outside / "x.json").string(), "BAD_MODEL", misplaced},
        {"upper.JSON", "BAD_MODEL", misplaced},
        {"models/sub/deep.json", "BAD_MODEL", misplaced},
        {"models%5Csub%5Cdeep.json", "BAD_MODEL", misplaced},
        {"models/noclip.json", "BAD_MODEL",
         (home() / "models/noclip.json").string() + " is not a probe file (needs `coef` + `clip_id`)"},
        {"models/array.json", "BAD_MODEL",
         (home() / "models/array.json").string() + " is not a probe file (needs `coef` + `clip_id`)"},
    };
    for (const auto& c : cases) {
        auto r = ms.server.post("/curate/model", "path=" + c.path);
        EXPECT_EQ(r.status, 400u) << c.path;
        json::object want;
        want["code"] = c.code;
        want["error"] = c.error;
        EXPECT_EQ(json::parse(r.body), want) << c.path;
    }
    auto v = ms.server.get_json("/curate/models").as_object();
    EXPECT_TRUE(v.at("active_path").is_null());
    EXPECT_TRUE(v.at("provenance").is_null());  // the worker was never started
}

TEST_F(Models, ChoosingAModelRestartsTheWorkerWithIt) {
    write_model(home() / "models" / "mine.json");
    write_model(home() / "vuzaviz_probe.json");
    ModelServer ms;
    const std::string chosen = (home() / "./models/mine.json").string();

    // Form decoding turns `+` into a blank and `%2F` into a slash; the blanks at both ends must
    // then be trimmed. The `./` part is kept, so the reply carries the path unnormalised.
    auto r = ms.server.post("/curate/model", "path=+.%2Fmodels%2Fmine.json+");
    EXPECT_EQ(r.status, 200u) << r.body;
    // The path comes back twice: as active_path from the server and as `probe` from the new worker
    // process, which read it from its environment.
    EXPECT_EQ(r.body, R"({"active_path":)" + json::serialize(json::string(chosen)) +
                          R"(,"error":null,"ok":true,"provenance":{"clip_id":"fake","probe":)" +
                          json::serialize(json::string(chosen)) + "}}");
    auto v = ms.server.get_json("/curate/models").as_object();
    EXPECT_EQ(v.at("active_path").as_string(), chosen);
    EXPECT_EQ(v.at("provenance").at("probe").as_string(), chosen);
    EXPECT_EQ(v.at("models").as_array().size(), 2u);

    // Folders written with backslashes, as a Windows listing shows them.
    auto backslashed = ms.server.post("/curate/model", "path=models%5Cmine.json");
    EXPECT_EQ(backslashed.status, 200u) << backslashed.body;
    EXPECT_EQ(json::parse(backslashed.body).at("active_path").as_string(), (home() / "models/mine.json").string());

    // A blank path goes back to the configured default.
    auto cleared = ms.server.post("/curate/model", "path=+++");
    EXPECT_EQ(cleared.status, 200u);
    // Null although vuzaviz_probe.json exists in the app folder: active_path names an explicit
    // choice, and the restarted worker finds the variable unset.
    EXPECT_EQ(cleared.body, R"({"active_path":null,"error":null,"ok":true,"provenance":{"clip_id":"fake","probe":null}})");
    EXPECT_TRUE(ms.server.get_json("/curate/models").at("active_path").is_null());
}

TEST_F(Models, FailedWorkerStartAnswers502AndKeepsTheChoice) {
    write_model(home() / "mine.json");
    ModelServer ms("/nonexistent/python3");
    auto r = ms.server.post("/curate/model", "path=mine.json");
    EXPECT_EQ(r.status, 502u);
    const std::string chosen = (home() / "mine.json").string();
    EXPECT_EQ(r.body, R"({"active_path":)" + json::serialize(json::string(chosen)) +
                          R"(,"error":"worker failed to start with that model — check the server log","ok":false,)"
                          R"("provenance":null})");
    EXPECT_EQ(ms.server.get_json("/curate/models").at("active_path").as_string(), chosen);
}

}  // namespace
}  // namespace gf::handlers::test
