// The real training scripts, launched the way the training page launches
// them, over a small cache of generated images: each step's exit, summary
// and output files, and the one-line error of a step that cannot run.
#include "train_fixture.hpp"
#include "labels/label_file.hpp"
#include "support/program.hpp"

#include <sys/wait.h>

#include <algorithm>
#include <random>

namespace gf::train::test {
namespace {

namespace json = boost::json;
using gf::test::read_file;
using gf::test::write_file;

const char* const shipped_scripts[] = {"worker.py",         "train_common.py", "train_clip_probe.py", "tune_blend.py",
                                       "eval_probe.py",     "build_eval_set.py", "calibrate.py"};

// A 24-bit BMP, one of the web formats the worker opens, with no encoder
// needed: rows bottom-up, each padded to four bytes.
void write_bmp(const std::filesystem::path& path, int side, const std::function<void(std::string&)>& pixel) {
    const int row = (side * 3 + 3) / 4 * 4;
    std::string rgb;
    for (int i = 0; i < side * side; ++i) pixel(rgb);
    auto le = [](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    std::string data = "BM";
    le(data, 54 + row * side, 4);
    le(data, 0, 4);
    le(data, 54, 4);
    le(data, 40, 4);
    le(data, side, 4);
    le(data, side, 4);
    le(data, 1, 2);
    le(data, 24, 2);
    for (int i = 0; i < 6; ++i) le(data, 0, 4);
    for (int y = side - 1; y >= 0; --y) {
        for (int x = 0; x < side; ++x) {
            const char* px = rgb.data() + (y * side + x) * 3;
            data.push_back(px[2]);
            data.push_back(px[1]);
            data.push_back(px[0]);
        }
        data.append(static_cast<std::size_t>(row - side * 3), '\0');
    }
    write_file(path, data);
}

// `coin` 0: the labels follow the pixels; otherwise they are coin flips
// seeded by `coin`, which no detector can learn.
std::string make_images(const std::filesystem::path& cache_dir, int per_class, unsigned coin = 0) {
    std::mt19937 rng(7);
    std::mt19937 flips(coin);
    std::string labels;
    auto label_of = [&](bool stone) {
        if (coin) stone = flips() % 2;
        return stone ? "petrified" : "normal";
    };
    for (int i = 0; i < per_class; ++i) {
        auto stone = "stone" + std::to_string(i) + ".bmp";
        write_bmp(cache_dir / stone, 40, [&](std::string& d) {
            auto v = static_cast<char>(60 + rng() % 140);
            d.append(3, v);
        });
        auto paint = "paint" + std::to_string(i) + ".bmp";
        auto hue = static_cast<unsigned char>(rng() % 80);
        write_bmp(cache_dir / paint, 40, [&](std::string& d) {
            d.push_back(static_cast<char>(200 + rng() % 55));
            d.push_back(static_cast<char>(hue));
            d.push_back(static_cast<char>(120 + rng() % 100));
        });
        labels += R"({"file":")" + stone + R"(","label":")" + label_of(true) + R"("})" "\n";
        labels += R"({"file":")" + paint + R"(","label":")" + label_of(false) + R"("})" "\n";
    }
    return labels;
}

// Grey noise stands for stone, saturated colour for everything else, so the
// worker's pixel scores separate the two and every step has real signal.
void make_dataset(TrainServer& s, int per_class, unsigned coin = 0) {
    write_file(s.home / "labels.jsonl", make_images(s.state.cache_dir, per_class, coin));
}

void install_scripts(TrainServer& s) {
    for (auto name : shipped_scripts)
        std::filesystem::copy_file(gf::test::source_dir() / "py" / name, s.scripts / name,
                                   std::filesystem::copy_options::overwrite_existing);
    // The worker's parts, which worker.py imports.
    std::filesystem::copy(gf::test::source_dir() / "py" / "pixel_worker", s.scripts / "pixel_worker",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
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
    expect_keys(blend, {"best_f1", "n_test", "sweep", "measured_on", "measured_on_text"}, "blend");
    expect_keys(blend.at("best_f1"), {"f1", "w", "thr", "auc"}, "blend best_f1");
    // Measured on the detector's out-of-fold scores of the training side.
    EXPECT_EQ(blend.at("measured_on"), "out_of_fold");
    EXPECT_EQ(num(blend.at("n_test")), 16.0 - static_cast<double>(n_test));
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
    // A handful of test images: their counts are said, and the figures flagged as rough.
    EXPECT_NE(stderr_text(s).find("warning: fewer than 20 test images of a kind (" +
                                  std::to_string(static_cast<int>(num(eval.at("n_pos")))) + " petrified"),
              std::string::npos)
        << stderr_text(s);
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

// Labels of images since removed from the cache: one line says how many, the
// step trains on the rest.
TEST(TrainScripts, LabelledImagesMissingFromTheCacheAreSummedUpInOneLine) {
    TrainServer s;
    install_scripts(s);
    std::string labels = make_images(s.state.cache_dir, 8);
    for (int i = 0; i < 40; ++i)
        labels += R"({"file":"gone)" + std::to_string(i) + R"(.bmp","label":")" + (i % 2 ? "normal" : "petrified") +
                  "\"}\n";
    write_file(s.home / "labels.jsonl", labels);
    auto done = run_step(s, "kind=probe");
    ASSERT_EQ(done.ok, true) << stderr_text(s);
    const std::string err = stderr_text(s);
    EXPECT_EQ(err.find("gone1.bmp"), std::string::npos) << err;
    const auto line = err.find("skipped 40 labelled image(s) missing from the cache (the first: ");
    EXPECT_NE(line, std::string::npos) << err;
    EXPECT_EQ(err.find("skipped", line + 1), std::string::npos) << err;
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

    // A file that is no detector of this scorer is refused by the worker's rule.
    write_file(s.home / "vuzaviz_probe.json", R"({"mean":[],"scale":[],"coef":[],"intercept":0})");
    for (const char* form : {"kind=blend", "kind=eval"}) {
        auto done = run_step(s, form);
        EXPECT_EQ(done.exit_code, 1) << form;
        EXPECT_NE(stderr_text(s).find("cannot be used by the scorer"), std::string::npos) << form << ": " << stderr_text(s);
    }
}

// Runs a shipped script directly in the app folder; the exit status.
int run_script(TrainServer& s, const std::string& args, const std::string& log_name = "direct.log") {
    std::string cmd = "cd '" + s.home.string() + "' && " + std::string(test_python) + " " + (s.scripts / "").string() +
                      args + " > '" + (s.home / log_name).string() + "' 2>&1";
    int rc = std::system(cmd.c_str());
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Every line of the label file as the server's reader and the training
// steps' reader see it: the same entries, in the same order. Lines other
// programs may write: a byte order mark, malformed and out-of-range times,
// repeated keys, invalid UTF-8, NaN, unpaired surrogates, deep nesting.
TEST(TrainScripts, TheTrainingStepsReadLabelsAsTheServerDoes) {
    TrainServer s;
    install_scripts(s);
    const std::string deep31(31, '['), deep32(32, '[');
    const std::string lines[] = {
        "\xEF\xBB\xBF{\"file\":\"a.png\",\"label\":\"petrified\"}",
        R"({"file":"b.png","label":"normal","ts":-1})",
        R"({"file":"c.png","label":"normal","ts":1.5})",
        R"({"file":"d.png","label":"normal","label":"petrified"})",
        "{\"file\":\"e\xFF.png\",\"label\":\"normal\"}\r",
        R"(["f.png","partial",3])",
        R"({"file":"g.png","label":"x","ts":18446744073709551615})",
        R"({"file":"h.png","label":"x","ts":18446744073709551616})",
        R"({"file":"i.png","label":"x","o":)" + deep31 + "1" + std::string(31, ']') + "}",
        R"({"file":"j.png","label":"x","o":)" + deep32 + "1" + std::string(32, ']') + "}",
        R"({"file":"k.png","label":"\ud800"})",
        R"({"file":"k2.png","label":"\ud83d\ude00"})",
        R"({"file":"l.png","label":NaN})",
        R"({"file":"m.png","x":1,"x":2})",
        R"({"file":"n.png","label":"normal","ts":-0})",
        R"({"file":"o.png","label":true})",
        R"({"file":"p.png","label":"normal","nested":{"a":1,"a":2}})",
        R"(["q.png"])",
        R"(["r.png","normal",1,"b","s","extra"])",
        R"({"file":"s.png","label":"normal","ts":1e2})",
        R"({"file":"t.png","batch":["x"]})",
        "42",
        "{\"file\":\"u\xE0\x80.png\",\"label\":\"normal\"}",
        "{\"file\":\"v\xED\xA0\x80.png\",\"label\":\"normal\"}",
        "{\"file\":\"w\xF0\x9F\x98.png\",\"label\":\"normal\"}",
        "\xEF\xBB\xBF{\"file\":\"x.png\",\"label\":\"normal\"}",
        R"({"file":"a.png","label":null})",
        R"(   {"file":"z.png","label":"normal"}  )",
        R"({"file":"zz.png","label":"normal"} // note)",
        R"({"file":"big.png","x":1e400,"label":"normal"})",
        R"({"file":"huge.png","x":)" + std::string(5000, '7') + R"(,"label":"normal"})",
        R"({"file":"esc\u00e9.png","label":"normal","source":null,"batch":"b1"})",
        "{\"file\":\"tab.png\",\"label\":\"nor\tmal\"}",
        " \t ",
        "",
        R"({"file":"last.png","label":"normal"})" "\r",  // the last line has no line feed
    };
    std::string text;
    for (const auto& l : lines) text += l + "\n";
    text.pop_back();
    const auto path = s.home / "labels.jsonl";
    write_file(path, text);

    json::array server;
    ASSERT_TRUE(labels::read_label_entries(path, [&](labels::LabelEntry&& e) {
        json::array pair{json::value(e.file), e.label ? json::value(*e.label) : json::value(nullptr)};
        server.push_back(std::move(pair));
    }));
    write_file(s.home / "read.py", "import json, sys\nsys.path.insert(0, sys.argv[1])\nimport train_common as tc\n"
                                   "print(json.dumps([list(e) for e in tc.read_label_lines(open(sys.argv[2], 'rb').read())]))\n");
    std::string cmd = std::string(test_python) + " '" + (s.home / "read.py").string() + "' '" + s.scripts.string() +
                      "' '" + path.string() + "' > '" + (s.home / "read.json").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    auto scripts = json::parse(read_file(s.home / "read.json"));
    EXPECT_EQ(scripts, json::value(server)) << "server:  " << json::serialize(server) << "\nscripts: " << json::serialize(scripts);
    EXPECT_GE(server.size(), 10u);  // the table really has lines both keep
}

// Each step reads such a file, BOM and a bad byte included, without a
// traceback, and uses exactly the labels the server counts.
TEST(TrainScripts, EveryStepRunsOnALabelFileWithABomAndABadByte) {
    TrainServer s;
    install_scripts(s);
    std::string labels = "\xEF\xBB\xBF" + make_images(s.state.cache_dir, 8);
    labels += "{\"file\":\"stone0.bmp\",\"label\":\"normal\",\"ts\":-1}\n";      // skipped: a bad time
    labels += "{\"file\":\"stone1.bmp\",\"label\":\"normal\",\"label\":\"x\"}\n";  // skipped: a key twice
    labels += "{\"file\":\"paint0.bmp\",\"label\":\"petrified\",\"source\":\"caf\xE9\"}\n";  // kept, bad byte read as U+FFFD
    labels += "{\"file\":\"../outside.bmp\",\"label\":\"petrified\"}\n";  // no cache file name: never read
    write_file(s.home / "labels.jsonl", labels);
    auto inventory = s.get_json("/train/status").at("labels");

    ASSERT_EQ(run_step(s, "kind=split").ok, true) << stderr_text(s);
    auto split = json::parse(read_file(s.home / "eval_split.json"));
    const auto& split_labels = split.at("labels").as_object();
    std::size_t pos = 0, neg = 0;
    for (const auto& [name, label] : split_labels) (label == "petrified" ? pos : neg) += 1;
    EXPECT_EQ(pos + 1, static_cast<std::size_t>(num(inventory.at("petrified"))));  // ../outside.bmp is not in the cache
    EXPECT_EQ(neg, static_cast<std::size_t>(num(inventory.at("normal"))));
    EXPECT_EQ(split_labels.at("stone0.bmp"), "petrified");  // the first label kept: the BOM did not hide it
    EXPECT_EQ(split_labels.at("paint0.bmp"), "petrified");

    for (const char* form : {"kind=probe", "kind=calibrate&out=cal.json", "kind=eval", "kind=blend"}) {
        auto done = run_step(s, form);
        EXPECT_EQ(done.ok, true) << form << ": " << stderr_text(s);
        EXPECT_EQ(stderr_text(s).find("Traceback"), std::string::npos) << form << ": " << stderr_text(s);
    }
}

// "Tune score mix" measures the detector on images it did not train on:
// with labels that are coin flips the detector learns nothing, and the mix
// must not lean on it. At weight 1 the sweep sees exactly the detector's
// cross-validated AUC, not the flattering one of its own training images.
TEST(TrainScripts, TuningTheMixNeverMeasuresOnTheDetectorsTrainingImages) {
    TrainServer s;
    install_scripts(s);
    // Four label sets side by side, each in a folder of its own, trained and
    // tuned by the shipped scripts with the arguments the page gives them.
    const int sets = 4;
    std::string cmd;
    for (int i = 0; i < sets; ++i) {
        const auto home = s.home / ("set" + std::to_string(i));
        std::filesystem::create_directories(home / "cache");
        write_file(home / "labels.jsonl", make_images(home / "cache", 8, 11 + i));
        const std::string py = std::string(test_python) + " -u " + s.scripts.string() + "/";
        cmd += "(cd '" + home.string() + "' && " + py + "train_clip_probe.py --labels labels.jsonl --cache-dir cache " +
               "--out vuzaviz_probe.json --json-out probe.json && " + py +
               "tune_blend.py --probe vuzaviz_probe.json --cache-dir cache --json-out blend.json) > '" +
               (home / "log.txt").string() + "' 2>&1 &\n";
    }
    cmd += "wait\n";
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    int leaning = 0;
    std::string chosen;
    for (int i = 0; i < sets; ++i) {
        SCOPED_TRACE("set " + std::to_string(i));
        const auto home = s.home / ("set" + std::to_string(i));
        ASSERT_TRUE(std::filesystem::exists(home / "blend.json")) << read_file(home / "log.txt");
        const auto probe = json::parse(read_file(home / "probe.json"));
        const auto blend = json::parse(read_file(home / "blend.json"));
        EXPECT_EQ(blend.at("measured_on"), "out_of_fold");
        const auto& rows = blend.at("sweep").as_array();
        ASSERT_EQ(num(rows.back().at("w")), 1.0);
        EXPECT_NEAR(num(rows.back().at("auc")), num(probe.at("cv_auc")), 1e-9);
        leaning += num(blend.at("best_f1").at("w")) >= 0.95;
        chosen += " " + json::serialize(blend.at("best_f1").at("w"));
    }
    EXPECT_LT(leaning, sets) << "every coin-flip detector was weighted 0.95 or more; weights chosen:" << chosen;
}

// The hold-out is enforced: a detector trained before "Set aside test
// images", or with another split held out, is not tested on that split; a
// broken split stops the training instead of training on every image.
TEST(TrainScripts, TestAccuracyRefusesADetectorThatSawTheTestImages) {
    TrainServer s;
    install_scripts(s);
    make_dataset(s, 8);

    ASSERT_EQ(run_step(s, "kind=probe").ok, true) << stderr_text(s);  // no split yet
    auto saved = json::parse(read_file(s.home / "vuzaviz_probe.json"));
    EXPECT_TRUE(saved.at("eval_split").is_null());
    ASSERT_EQ(run_step(s, "kind=split").ok, true) << stderr_text(s);
    auto done = run_step(s, "kind=eval");
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_NE(stderr_text(s).find("trained without a held-out test split"), std::string::npos) << stderr_text(s);

    ASSERT_EQ(run_step(s, "kind=probe").ok, true) << stderr_text(s);
    saved = json::parse(read_file(s.home / "vuzaviz_probe.json"));
    ASSERT_TRUE(saved.at("eval_split").is_object());
    EXPECT_EQ(saved.at("eval_split").at("n_test"), json::parse(read_file(s.home / "eval_split.json")).at("test").as_array().size());
    ASSERT_EQ(run_step(s, "kind=eval").ok, true) << stderr_text(s);

    // Another split: more labelled images, so other files are set aside.
    write_file(s.home / "labels.jsonl", make_images(s.state.cache_dir, 16));
    ASSERT_EQ(run_step(s, "kind=split").ok, true) << stderr_text(s);
    done = run_step(s, "kind=eval");
    EXPECT_EQ(done.exit_code, 1);
    EXPECT_NE(stderr_text(s).find("other test images set aside"), std::string::npos) << stderr_text(s);

    write_file(s.home / "eval_split.json", "{\"test\": [");
    for (const char* form : {"kind=probe", "kind=calibrate"}) {
        done = run_step(s, form);
        EXPECT_EQ(done.exit_code, 1) << form;
        EXPECT_NE(stderr_text(s).find("is not valid JSON"), std::string::npos) << form << ": " << stderr_text(s);
    }
}

// "Test accuracy" and "Tune score mix" judge a detector file by the rule the
// worker uses to load it: one it would ignore gets no metrics.
TEST(TrainScripts, StepsRefuseADetectorTheWorkerWouldIgnore) {
    TrainServer s;
    install_scripts(s);
    make_dataset(s, 6);
    ASSERT_EQ(run_step(s, "kind=split").ok, true) << stderr_text(s);
    ASSERT_EQ(run_step(s, "kind=probe").ok, true) << stderr_text(s);
    const auto good = read_file(s.home / "vuzaviz_probe.json");
    auto other_scorer = json::parse(good);
    other_scorer.as_object()["clip_id"] = "pixel-v2/numpy-1.24/pillow-9.4";
    auto zero_scale = json::parse(good);
    zero_scale.as_object()["scale"].as_array()[3] = 0;
    for (const auto& bad : {other_scorer, zero_scale}) {
        write_file(s.home / "vuzaviz_probe.json", json::serialize(bad));
        for (const char* form : {"kind=eval", "kind=blend"}) {
            auto done = run_step(s, form);
            EXPECT_EQ(done.exit_code, 1) << form;
            const auto err = stderr_text(s);
            EXPECT_NE(err.find("cannot be used by the scorer"), std::string::npos) << form << ": " << err;
            EXPECT_FALSE(done.summary && done.summary->is_object() && done.summary->as_object().contains("blended"))
                << form << ": metrics of a detector not in use";
        }
        EXPECT_EQ(read_file(s.home / "vuzaviz_probe.json"), json::serialize(bad));  // not rewritten either
    }
}

// The detector and the step summary are written beside their target and
// renamed into place: a symbolic link planted where the detector goes, or
// a hard link where the summary goes, is replaced, never written through.
TEST(TrainScripts, TrainingWritesItsOutputsAtomically) {
    TrainServer s;
    install_scripts(s);
    make_dataset(s, 6);
    const auto labels_before = read_file(s.home / "labels.jsonl");
    std::filesystem::create_directories(s.home / "models");
    std::filesystem::create_symlink(s.home / "labels.jsonl", s.home / "models" / "best.json");
    std::filesystem::create_hard_link(s.home / "labels.jsonl", s.home / "summary.json");
    ASSERT_EQ(run_script(s, "train_clip_probe.py --labels labels.jsonl --cache-dir cache --out models/best.json "
                            "--json-out summary.json"),
              0)
        << read_file(s.home / "direct.log");
    EXPECT_EQ(read_file(s.home / "labels.jsonl"), labels_before);
    EXPECT_FALSE(std::filesystem::is_symlink(s.home / "models" / "best.json"));
    EXPECT_EQ(json::parse(read_file(s.home / "models" / "best.json")).at("kind"), "pixel_probe");
    EXPECT_EQ(json::parse(read_file(s.home / "summary.json")).at("kind"), "probe");
    EXPECT_EQ(std::filesystem::hard_link_count(s.home / "labels.jsonl"), 1u);
    for (const auto& dir : {s.home, s.home / "models"})
        for (const auto& e : std::filesystem::directory_iterator(dir))
            EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
}

}  // namespace
}  // namespace gf::train::test
