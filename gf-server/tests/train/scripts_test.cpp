// The real training scripts, launched the way the training page launches
// them, over a small cache of generated images: each step's exit, summary
// and output files, and the one-line error of a step that cannot run.
#include "train_fixture.hpp"
#include "support/program.hpp"

#include <algorithm>
#include <random>

namespace gf::train::test {
namespace {

namespace json = boost::json;
using gf::test::read_file;
using gf::test::write_file;

const char* const shipped_scripts[] = {"worker.py",         "train_common.py", "train_clip_probe.py", "tune_blend.py",
                                       "eval_probe.py",     "build_eval_set.py", "calibrate.py"};

// Binary PPM: Pillow reads it and the test needs no encoder of its own.
void write_ppm(const std::filesystem::path& path, int side, const std::function<void(std::string&)>& pixel) {
    std::string data = "P6\n" + std::to_string(side) + " " + std::to_string(side) + "\n255\n";
    for (int i = 0; i < side * side; ++i) pixel(data);
    write_file(path, data);
}

// Grey noise stands for stone, saturated colour for everything else, so the
// worker's pixel scores separate the two and every step has real signal.
void make_dataset(TrainServer& s, int per_class) {
    std::mt19937 rng(7);
    std::string labels;
    for (int i = 0; i < per_class; ++i) {
        auto stone = "stone" + std::to_string(i) + ".ppm";
        write_ppm(s.state.cache_dir / stone, 40, [&](std::string& d) {
            auto v = static_cast<char>(60 + rng() % 140);
            d.append(3, v);
        });
        auto paint = "paint" + std::to_string(i) + ".ppm";
        auto hue = static_cast<unsigned char>(rng() % 80);
        write_ppm(s.state.cache_dir / paint, 40, [&](std::string& d) {
            d.push_back(static_cast<char>(200 + rng() % 55));
            d.push_back(static_cast<char>(hue));
            d.push_back(static_cast<char>(120 + rng() % 100));
        });
        labels += R"({"file":")" + stone + R"(","label":"petrified"})" "\n";
        labels += R"({"file":")" + paint + R"(","label":"normal"})" "\n";
    }
    write_file(s.home / "labels.jsonl", labels);
}

void install_scripts(TrainServer& s) {
    for (auto name : shipped_scripts)
        std::filesystem::copy_file(gf::test::source_dir() / "py" / name, s.scripts / name,
                                   std::filesystem::copy_options::overwrite_existing);
}

TrainStatus run_step(TrainServer& s, const std::string& form) {
    auto reply = s.post("/train/start", form);
    if (reply.status != 200u) throw std::runtime_error("start refused: " + reply.body);
    return s.wait_idle(60s);
}

std::string stderr_text(TrainServer& s) {
    std::string out;
    for (const auto& l : s.state.train->log.copy())
        if (l.stream == "stderr") out += l.text + "\n";
    return out;
}

void expect_keys(const json::value& v, std::initializer_list<const char*> keys, const std::string& where) {
    ASSERT_TRUE(v.is_object()) << where << ": " << json::serialize(v);
    for (auto k : keys) EXPECT_TRUE(v.as_object().contains(k)) << where << " lacks " << k << ": " << json::serialize(v);
}

double num(const json::value& v) { return v.to_number<double>(); }

void expect_fraction(const json::value& v, const std::string& where) {
    ASSERT_TRUE(v.is_number()) << where << ": " << json::serialize(v);
    EXPECT_GE(num(v), 0.0) << where;
    EXPECT_LE(num(v), 1.0) << where;
}

// The five steps in the page's order, each reading what the one before wrote.
TEST(TrainScripts, EveryStepRunsOnASmallDatasetAndWritesWhatThePageReads) {
    TrainServer s;
    install_scripts(s);
    make_dataset(s, 8);

    // 1. Set aside test images.
    auto split_done = run_step(s, "kind=split");
    ASSERT_EQ(split_done.ok, true) << stderr_text(s);
    auto split = json::parse(read_file(s.home / "eval_split.json"));
    expect_keys(split, {"test", "train", "labels", "meta"}, "split");
    auto n_test = split.at("test").as_array().size();
    EXPECT_GE(n_test, 2u);  // one of each class at least
    EXPECT_EQ(n_test + split.at("train").as_array().size(), 16u);
    for (const auto& name : split.at("test").as_array())
        for (const auto& other : split.at("train").as_array()) EXPECT_NE(name, other);
    EXPECT_EQ(s.get_json("/train/status").at("eval_split").at("n_test"), n_test);

    // The split follows the file bytes, so a second run reproduces it exactly.
    ASSERT_EQ(run_step(s, "kind=split").ok, true) << stderr_text(s);
    auto again = json::parse(read_file(s.home / "eval_split.json"));
    EXPECT_EQ(again.at("test"), split.at("test"));

    // 2. Train detector (another helper's script, here only as the input of the rest).
    auto probe_done = run_step(s, "kind=probe");
    ASSERT_EQ(probe_done.ok, true) << stderr_text(s);
    ASSERT_TRUE(std::filesystem::exists(s.home / "vuzaviz_probe.json"));

    // 3. Tune score mix.
    auto blend_done = run_step(s, "kind=blend&target_precision=0.9");
    ASSERT_EQ(blend_done.ok, true) << stderr_text(s);
    EXPECT_EQ(blend_done.exit_code, 0);
    ASSERT_TRUE(blend_done.summary);
    const auto& blend = *blend_done.summary;
    EXPECT_EQ(blend.at("kind"), "blend");
    expect_keys(blend, {"best_f1", "n_test", "sweep"}, "blend");
    expect_keys(blend.at("best_f1"), {"f1", "w", "thr", "auc"}, "blend best_f1");
    EXPECT_EQ(blend.at("n_test"), n_test);
    const auto& blend_rows = blend.at("sweep").as_array();
    ASSERT_FALSE(blend_rows.empty());
    bool best_listed = false;
    for (const auto& row : blend_rows) {
        expect_keys(row, {"w", "f1", "auc", "thr", "recall_at_p"}, "blend row");
        expect_fraction(row.at("w"), "w");
        expect_fraction(row.at("thr"), "thr");
        best_listed |= row.at("w") == blend.at("best_f1").at("w");
    }
    EXPECT_TRUE(best_listed);
    // Clean classes: the chosen mix separates the training images.
    EXPECT_GT(num(blend.at("best_f1").at("f1")), 0.8);
    auto probe_file = json::parse(read_file(s.home / "vuzaviz_probe.json"));
    EXPECT_EQ(probe_file.at("blend").at("probe"), blend.at("best_f1").at("w"));
    EXPECT_EQ(probe_file.at("threshold"), blend.at("best_f1").at("thr"));

    // 4. Test accuracy.
    auto eval_done = run_step(s, "kind=eval&op_threshold=0.5&target_precision=0.9");
    ASSERT_EQ(eval_done.ok, true) << stderr_text(s);
    ASSERT_TRUE(eval_done.summary);
    const auto& eval = *eval_done.summary;
    EXPECT_EQ(eval.at("kind"), "eval");
    expect_keys(eval, {"blended", "best_f1", "sweep", "roc"}, "eval");
    const auto& blended = eval.at("blended");
    expect_keys(blended, {"auc", "f1", "precision", "recall", "tp", "fp", "fn", "tn"}, "eval blended");
    EXPECT_EQ(num(blended.at("tp")) + num(blended.at("fp")) + num(blended.at("fn")) + num(blended.at("tn")),
              static_cast<double>(n_test));
    const auto& eval_rows = eval.at("sweep").as_array();
    ASSERT_GE(eval_rows.size(), 3u);
    best_listed = false;
    for (const auto& row : eval_rows) {
        expect_keys(row, {"thr", "precision", "recall", "f1"}, "eval row");
        best_listed |= row.at("thr") == eval.at("best_f1").at("thr");
    }
    EXPECT_TRUE(best_listed);  // the page marks the best row by equal `thr`
    for (const auto& pt : eval.at("roc").as_array()) {
        expect_fraction(pt.at("fpr"), "fpr");
        expect_fraction(pt.at("tpr"), "tpr");
    }

    // 5. Calibrate heuristic: writes its cut-off; the step before's summary is not shown as its own.
    auto cal_done = run_step(s, "kind=calibrate&out=cal.json");
    ASSERT_EQ(cal_done.ok, true) << stderr_text(s);
    auto cal = json::parse(read_file(s.home / "cal.json"));
    expect_fraction(cal.at("vuzaviz_threshold"), "calibrated cut-off");
    EXPECT_EQ(num(cal.at("n_pos")) + num(cal.at("n_neg")), 16.0 - static_cast<double>(n_test));
    EXPECT_FALSE(cal_done.summary);

    // Outputs are renamed into place: no temp file is left behind.
    for (const auto& dir : {s.home, s.home / "tmp"})
        for (const auto& e : std::filesystem::directory_iterator(dir))
            EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
}

// On a small set every regularisation strength separates the classes; the
// detector must then take the weakest one and calibrate its probabilities,
// so that it also passes the page's default cut-off.
TEST(TrainScripts, ADetectorThatSeparatesItsClassesPassesTheDefaultCutOff) {
    TrainServer s;
    install_scripts(s);
    make_dataset(s, 6);
    ASSERT_EQ(run_step(s, "kind=split").ok, true) << stderr_text(s);

    auto probe_done = run_step(s, "kind=probe");
    ASSERT_EQ(probe_done.ok, true) << stderr_text(s);
    ASSERT_TRUE(probe_done.summary);
    const auto& probe = *probe_done.summary;
    double top_c = 0;
    for (const auto& row : probe.at("sweep").as_array()) {
        ASSERT_TRUE(row.at("auc").is_number()) << json::serialize(row);
        EXPECT_EQ(num(row.at("auc")), 1.0) << json::serialize(row);  // a tie everywhere
        top_c = std::max(top_c, num(row.at("C")));
    }
    EXPECT_EQ(num(probe.at("C")), top_c);
    auto saved = json::parse(read_file(s.home / "vuzaviz_probe.json"));
    ASSERT_TRUE(saved.as_object().contains("calibration") && saved.at("calibration").is_object()) << json::serialize(saved);
    EXPECT_EQ(saved.at("calibration").at("method"), "platt");

    auto eval_done = run_step(s, "kind=eval&op_threshold=0.70");
    ASSERT_EQ(eval_done.ok, true) << stderr_text(s);
    ASSERT_TRUE(eval_done.summary);
    const auto& blended = eval_done.summary->at("blended");
    EXPECT_EQ(num(blended.at("auc")), 1.0);
    EXPECT_GT(num(blended.at("f1")), 0.0) << json::serialize(blended);
    EXPECT_EQ(num(blended.at("fp")), 0.0) << json::serialize(blended);
}

// A step without its input exits non-zero with one readable error line.
TEST(TrainScripts, AStepWithoutItsInputFailsWithOneErrorLine) {
    struct Case {
        const char* form;
        const char* message;
    };
    const Case cases[] = {
        {"kind=split", "error: cannot read labels"},
        {"kind=calibrate", "error: cannot read labels"},
        {"kind=blend", "error: cannot read the detector"},
        {"kind=eval", "error: cannot read the detector"},
    };
    TrainServer s;
    install_scripts(s);
    std::filesystem::remove(s.home / "labels.jsonl");
    for (const auto& c : cases) {
        auto done = run_step(s, c.form);
        EXPECT_EQ(done.ok, false) << c.form;
        EXPECT_EQ(done.exit_code, 1) << c.form;
        auto err = stderr_text(s);
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << c.form << ": " << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.form << ": " << err;
    }
    EXPECT_FALSE(std::filesystem::exists(s.home / "eval_split.json"));

    // With a detector but no split, the mix cannot be tuned.
    write_file(s.home / "vuzaviz_probe.json", R"({"mean":[],"scale":[],"coef":[],"intercept":0})");
    auto done = run_step(s, "kind=blend");
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_NE(stderr_text(s).find("Set aside test images"), std::string::npos) << stderr_text(s);
}

}  // namespace
}  // namespace gf::train::test
