// The real scoring script (py/worker.py) through the supervisor.
#include "worker_fixture.hpp"
#include "support/child_procs.hpp"
#include "support/program.hpp"
#include "core/platform.hpp"
#include "curator/worker/protocol.hpp"
#include "curator/worker/worker_state.hpp"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <sstream>

namespace gf::worker::test {
namespace {

// Test images drawn with numpy and Pillow by the same interpreter the worker
// uses; versions.txt names that interpreter's numpy and Pillow releases.
constexpr const char* make_images = R"PY(
import sys
import numpy as np
import PIL
from PIL import Image, ImageCms
out = sys.argv[1]
rng = np.random.default_rng(7)
h = w = 384
y, x = np.mgrid[0:h, 0:w] / w
def u8(a):
    return np.clip(np.rint(a * 255), 0, 255).astype(np.uint8)
def save_rgb(a, name):
    Image.fromarray(np.clip(np.rint(a), 0, 255).astype(np.uint8), "RGB").save(f"{out}/{name}")
major_minor = lambda v: ".".join(v.split(".")[:2])
open(out + "/versions.txt", "w").write(f"numpy-{major_minor(np.__version__)}/pillow-{major_minor(PIL.__version__)}")

grad = np.tile(np.linspace(0, 1, w), (h, 1))
Image.fromarray(u8(grad), "L").convert("RGB").save(out + "/grey.png")
Image.fromarray(u8(grad), "L").convert("RGB").save(out + "/grey.jpg", quality=85)
tone = np.clip(0.15 + 0.7 * x + 0.1 * rng.standard_normal((h, w)), 0, 1)
sepia = np.stack([tone * 240, tone * 200, tone * 145], -1).astype(np.uint8)
Image.fromarray(sepia, "RGB").save(out + "/sepia.png")
Image.fromarray(rng.integers(0, 256, (h, w, 3), dtype=np.uint8), "RGB").save(out + "/noise.png")
for name, c in [("red", (220, 20, 30)), ("blue", (20, 40, 230)), ("green", (30, 200, 40)), ("yellow", (250, 220, 0)),
                ("grey", (128, 128, 128)), ("white", (255, 255, 255)), ("beige", (200, 170, 130))]:
    Image.new("RGB", (300, 200), c).save(f"{out}/flat_{name}.png")

# A scene with large structure: soft blobs over a tilted gradient.
scene = 0.4 * (x + y)
for cx, cy, r, v in [(0.3, 0.3, 0.15, 0.8), (0.7, 0.6, 0.2, -0.5), (0.4, 0.8, 0.1, 0.6)]:
    scene += v * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * r * r))
scene = np.clip(scene, 0, 1)
rgb = np.stack([u8(scene), np.flipud(u8(scene)), 255 - u8(scene)], -1)
img = Image.fromarray(rgb, "RGB")
img.save(out + "/scene.png")
img.save(out + "/scene.jpg", quality=70)
img.resize((w // 2, h // 2), Image.Resampling.LANCZOS).save(out + "/scene_half.png")
Image.fromarray(np.clip(rgb + rng.normal(0, 4, rgb.shape), 0, 255).astype(np.uint8)).save(out + "/scene_noisy.png")
# Stored turned, shown the right way up by their EXIF orientation.
for name, turn, tag in [("rot6.jpg", Image.Transpose.ROTATE_90, 6), ("rot8.png", Image.Transpose.ROTATE_270, 8),
                        ("rot3.jpg", Image.Transpose.ROTATE_180, 3)]:
    exif = Image.Exif()
    exif[0x0112] = tag
    img.transpose(turn).save(f"{out}/{name}", exif=exif, **({"quality": 92} if name.endswith(".jpg") else {}))
other = u8(np.clip(0.5 + 0.5 * np.sin(12 * x) * np.cos(9 * y), 0, 1))
Image.fromarray(np.stack([other, other, 255 - other], -1), "RGB").save(out + "/other.png")
data = open(out + "/scene.jpg", "rb").read()
open(out + "/corrupt.jpg", "wb").write(data[:600])
open(out + "/not-an-image.png", "wb").write(b"hello")

# Each Pillow mode next to its 8-bit RGB twin: what a person sees on screen.
Image.fromarray(u8(scene), "L").convert("RGB").save(out + "/grey_twin.png")
Image.fromarray(np.rint(scene * 65535).astype(np.uint16)).save(out + "/grey16.png")  # opens as I
Image.fromarray(np.rint(scene * 65535).astype(np.uint16)).save(out + "/grey16.tif")  # opens as I;16
with open(out + "/grey12.pgm", "wb") as f:
    f.write(b"P5\n%d %d\n4095\n" % (w, h) + np.rint(scene * 4095).astype(">u2").tobytes())
Image.fromarray(scene.astype(np.float32), "F").save(out + "/greyf.tif")
Image.fromarray(u8(scene), "L").convert("1", dither=Image.Dither.NONE).save(out + "/bits.png")
Image.fromarray(np.where(u8(scene) >= 128, 255, 0).astype(np.uint8), "L").convert("RGB").save(out + "/bits_twin.png")
k = 255 - rgb.max(axis=-1, keepdims=True).astype(np.float64)  # full black generation, as print files have
cmy = np.where(k < 255, (255 - rgb - k) / np.maximum(255 - k, 1) * 255, 0)
cmyk = Image.fromarray(np.rint(np.concatenate([cmy, k], -1)).astype(np.uint8), "CMYK")
cmyk.save(out + "/scene_cmyk.tif")
cmyk.save(out + "/scene_cmyk.jpg", quality=95)
to_lab = ImageCms.buildTransform(ImageCms.createProfile("sRGB"), ImageCms.createProfile("LAB"), "RGB", "LAB")
ImageCms.applyTransform(img, to_lab).save(out + "/scene_lab.tif")
alpha = u8(np.clip(1.2 - x, 0, 1))
a = alpha / 255.0
Image.fromarray(np.dstack([u8(scene), alpha]), "LA").save(out + "/grey_la.png")
backdrop = np.array([12, 13, 16])  # the pages' background, which transparent parts show
Image.fromarray(np.rint(np.repeat(u8(scene)[..., None], 3, -1) * a[..., None] + backdrop * (1 - a[..., None])).astype(np.uint8)).save(out + "/grey_la_twin.png")
Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(out + "/scene_rgba.png")
Image.fromarray(np.rint(rgb * a[..., None] + backdrop * (1 - a[..., None])).astype(np.uint8)).save(out + "/scene_rgba_twin.png")
pal = img.quantize(63, dither=Image.Dither.NONE)
idx = np.asarray(pal).copy()
idx[:, : w // 3] = 63  # the left third shows the backdrop
pimg = Image.fromarray(idx, "P")
pimg.putpalette(pal.getpalette()[: 63 * 3] + [0, 0, 0])
pimg.save(out + "/scene_p.png", transparency=63)
shown = np.asarray(pimg.convert("RGB")).copy()
shown[:, : w // 3] = backdrop
Image.fromarray(shown).save(out + "/scene_p_twin.png")

# Colour classes: grey, toned, two-colour, flat saturated and photo-like images.
t = np.clip(scene + 0.03 * rng.standard_normal((h, w)), 0, 1)[..., None]
save_rgb(np.repeat(t * 255, 3, -1), "cls_grey_photo.png")
save_rgb(t * [255, 215, 165], "cls_sepia.png")
save_rgb(255 - (1 - t) * [255, 170, 90], "cls_cyanotype.png")
save_rgb(np.where(x[..., None] < 0.5, [200, 30, 40], [30, 60, 200]) * (0.6 + 0.4 * t), "cls_two_colour.png")
save_rgb(np.where(x[..., None] < 0.5, [220, 40, 20], [240, 150, 20]) * np.ones_like(t), "cls_red_orange.png")
save_rgb(np.stack([t[..., 0], np.flipud(t[..., 0]), 1 - t[..., 0]], -1) * 255, "cls_photo.png")
save_rgb(np.stack([0.3 + 0.5 * t[..., 0], 0.5 + 0.4 * np.fliplr(t[..., 0]), 0.2 + 0.2 * t[..., 0]], -1) * 255,
         "cls_foliage.png")
)PY";

// Four of the 8000 x 8000 PNGs next to the 14000 x 14000 one.
const std::string make_large_images = std::string(gf::test::make_large_pngs) + R"PY(
for i in range(1, 4):
    open(f"{out}/big{i}.png", "wb").write(open(out + "/big.png", "rb").read())
)PY";

// Both hashes must be hexadecimal text of at most 16 digits, since std::stoull throws on text with
// no leading digit and on values beyond 64 bits. XOR leaves a one where the two differ and
// popcount adds these up: f0 against ff leaves 0f, a distance of 4. Identical hashes give 0 and
// opposite ones 64.
int hamming(const std::string& a, const std::string& b) {
    return std::popcount(std::stoull(a, nullptr, 16) ^ std::stoull(b, nullptr, 16));
}

// The pixel core the build installs beside the programs, the tests included.
std::filesystem::path built_pixel_core() {
    // The lookup may come back empty. EXPECT is used because an ASSERT can't leave a function that
    // returns a value, so after a failure the code runs on and returns an empty path, which the
    // callers then compare or pass on.
    auto core = gf::platform::bundled_library(pixel_core_library);
    EXPECT_TRUE(core && std::filesystem::is_regular_file(*core)) << "no built pixel core";
    return core.value_or("");
}

// The scorer id the worker must announce for the interpreter's numpy and Pillow.
std::string expected_scorer_id(const std::filesystem::path& dir) {
    // A make script that writes versions.txt has to run first; make_images and make_three_sizes
    // do, the other scripts don't. The text is written without a newline, so it can be joined
    // directly and the id has the form pixel-v5/numpy-X.Y/pillow-X.Y. Patch releases are cut off,
    // so they don't change the id.
    return "pixel-v5/" + gf::test::read_file(dir / "versions.txt");
}

// Each test first calls make to draw its pictures into the temporary folder, then scores them
// through real worker processes, either with score_all or with a coroutine of its own where it
// needs other settings. File names are the keys that tie a drawn picture to its expected result.
class PixelWorkerTest : public WorkerTest {
protected:
    // Runs a Python script with the folder as its only argument, which the scripts read as
    // sys.argv[1]. The ASSERT is possible because the method returns void, and it leaves only this
    // method: after a failed script the test body goes on and fails on the files that were not
    // drawn.
    void make(std::string_view script) {
        gf::test::write_file(dir / "make.py", script);
        std::string cmd = std::string(python) + " " + (dir / "make.py").string() + " " + dir.path().string();
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }

    // Every file scored through one real worker, all requests in flight at
    // once; `during` runs while the worker is still up.
    std::map<std::string, ClassifyReply> score_all(const std::vector<std::string>& names,
                                                   std::function<void()> during = [] {}) {
        auto w = make_worker(gf::test::source_dir() / "py/worker.py");
        // The coroutine lambda captures nothing and takes everything as parameters by value.
        // Parameters are kept in the coroutine frame for as long as it runs, while captures would
        // live in the temporary lambda object, which can be gone before a suspended coroutine
        // resumes.
        return run([](std::shared_ptr<PyWorker> w, std::filesystem::path d, std::vector<std::string> names,
                      std::function<void()> during) -> asio::awaitable<std::map<std::string, ClassifyReply>> {
            std::map<std::string, ClassifyReply> replies;
            auto payload = co_await w->warm_up();
            // ASSERT macros leave with a plain return, which a coroutine may not contain. The
            // failure is therefore recorded with EXPECT and the coroutine leaves by co_return with
            // an empty map, in which case during is not called.
            EXPECT_TRUE(payload);
            if (!payload) co_return replies;
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::pair<std::string, std::future<std::expected<ClassifyReply, std::string>>>> pending;
            // Each classify call is spawned on the same executor without waiting for the one
            // before, so all of them are under way together. The id holds the position in the
            // list, such as t:0 for the first file, and the future stays paired with the file name
            // for the report.
            for (std::size_t i = 0; i < names.size(); ++i)
                pending.emplace_back(names[i], asio::co_spawn(ex, w->classify("t:" + std::to_string(i), d / names[i]),
                                                              asio::use_future));
            // Polling with a zero wait gives the executor its turns between the checks. A blocking
            // get here could stall the very executor that the spawned calls need to finish. The
            // limit of 120 seconds covers the whole batch, not one file.
            co_await eventually([&] {
                return std::all_of(pending.begin(), pending.end(),
                                   [](auto& f) { return f.second.wait_for(0s) == std::future_status::ready; });
            }, 120000ms);
            // By now the requests are answered or the time is up, and the worker has not been told
            // to stop. Tests that read the process's peak memory need this moment: its figures
            // vanish together with the process.
            during();
            for (auto& [name, f] : pending) {
                // A future that is still not ready would block in get, so a request without a
                // reply is reported by name and skipped. The map then lacks that name, which the
                // size checks in the tests notice.
                if (f.wait_for(0s) != std::future_status::ready) {
                    ADD_FAILURE() << name << ": no reply";
                    continue;
                }
                auto r = f.get();
                EXPECT_TRUE(r) << name;  // every request got its one reply, and it read strictly
                // The map is keyed by file name, so a name listed twice would leave one entry.
                // Tests that compare the number of replies with the number of names depend on the
                // names being distinct. A file the worker could not score still has an entry here,
                // with its error set inside the output.
                if (r) replies.insert_or_assign(name, std::move(*r));
            }
            // Files that can't be scored are an ordinary part of a batch, so the worker has to be
            // up after them as well. The state is asked before the shutdown, which would change
            // it.
            EXPECT_EQ((co_await w->status()).state, WorkerState::Up);
            co_await w->shutdown_worker();
            co_return replies;
        }(w, dir.path(), names, std::move(during)));
    }
};

// Two workers run one after the other: the first only to read its ready payload, the second inside
// score_all. The log checks at the end therefore cover both.
TEST_F(PixelWorkerTest, PixelWorkerScoresImagesHonestly) {
    make(make_images);
    const std::string scorer = expected_scorer_id(dir.path());
    auto w = make_worker(gf::test::source_dir() / "py/worker.py");
    // The payload is taken before the shutdown and handed out of the coroutine, so that the checks
    // on it can use ASSERT in the test body.
    auto payload = run([](std::shared_ptr<PyWorker> w) -> asio::awaitable<std::optional<boost::json::value>> {
        auto p = co_await w->warm_up();
        co_await w->shutdown_worker();
        co_return p;
    }(w));
    ASSERT_TRUE(payload);
    // The score cache is keyed by this id: it names the scoring code and the
    // numpy and Pillow releases, whose decoders and arithmetic the numbers follow.
    EXPECT_EQ(payload->as_object().at("clip_id"), boost::json::value(scorer));
    // No detector file is set for this worker, so the payload must not carry the hash of one.
    EXPECT_FALSE(payload->as_object().contains("probe_sha256"));

    auto replies = score_all({"grey.png", "sepia.png", "noise.png", "scene.png", "corrupt.jpg", "not-an-image.png",
                              "missing.png", "cls_grey_photo.png"});
    // Eight files give eight replies, although three of them can't be read: a bad or missing file
    // is answered with an error, not with silence.
    ASSERT_EQ(replies.size(), 8u);
    // The model version has three parts split by bars: the scorer id, the detector and the blend
    // weight. Without a detector these last two read none and -1.000. The same holds for the files
    // that failed.
    for (const auto& [name, r] : replies) EXPECT_EQ(r.model_version, scorer + "|none|-1.000") << name;
    struct Mode {
        const char* file;
        const char* mode;
    };
    // The four pictures cover the three colour modes. noise.png and scene.png are both colour, one
    // without and one with large structure.
    for (auto [file, mode] : {Mode{"grey.png", "grayscale"}, Mode{"sepia.png", "monochrome"}, Mode{"noise.png", "color"},
                              Mode{"scene.png", "color"}}) {
        const WorkerOutput& o = replies.at(file).output;
        EXPECT_FALSE(o.error) << file << ": " << o.error.value_or("");
        EXPECT_EQ(o.class_result.color_mode, mode) << file;
        // A hash may be absent, as it is for the bare gradient in grey.png, but when present it is
        // 16 hexadecimal digits, which are the 64 bits that hamming compares.
        EXPECT_TRUE(!o.phash || o.phash->size() == 16) << file;
        const Scores& s = o.scores;
        // Pointers to the optionals are looped over, so nothing is copied and one missing number
        // fails for the file it belongs to. The list covers the plain measurements and the
        // heuristic; the fields that must stay empty here are checked separately below.
        for (const auto* f : {&s.chroma_mean, &s.grey_frac, &s.monochrome_conf, &s.glcm_contrast,
                              &s.glcm_homogeneity, &s.stone_tone_delta_e, &s.heuristic})
            EXPECT_TRUE(f->has_value()) << file;
        EXPECT_TRUE(s.components && s.components->size() == 7) << file;
        EXPECT_FALSE(s.aesthetic || s.clip || s.probe || s.materials || s.domain) << file;
        // The guard keeps a missing heuristic, already reported above, from being dereferenced.
        // The score is a fraction, with both ends allowed.
        if (s.heuristic) {
            EXPECT_GE(*s.heuristic, 0.0f);
            EXPECT_LE(*s.heuristic, 1.0f);
        }
    }
    EXPECT_TRUE(replies.at("scene.png").output.phash);
    // These references point into the map of replies, which isn't changed afterwards, so they stay
    // valid to the end of the test.
    const Scores& grey = replies.at("grey.png").output.scores;
    const Scores& noise = replies.at("noise.png").output.scores;
    EXPECT_LT(*grey.chroma_mean, 1.0f);
    EXPECT_GT(*grey.grey_frac, 0.99f);
    EXPECT_GT(*noise.chroma_mean, 15.0f);  // pixel confetti, averaged down to the analysis box
    EXPECT_LT(*noise.monochrome_conf, 0.5f);
    EXPECT_GT(*replies.at("sepia.png").output.scores.monochrome_conf, 0.9f);
    // Grey stone beats confetti.
    EXPECT_GT(*replies.at("cls_grey_photo.png").output.scores.heuristic, *noise.heuristic);

    // The three ways to fail are a JPEG cut to its first 600 bytes, plain text under a .png name
    // and a path with no file. Each must give an error and no heuristic, so that a failed file
    // can't be taken for one with a low score.
    for (const char* bad : {"corrupt.jpg", "not-an-image.png", "missing.png"}) {
        const WorkerOutput& o = replies.at(bad).output;
        EXPECT_TRUE(o.error) << bad;
        EXPECT_FALSE(o.scores.heuristic) << bad;
    }
    EXPECT_TRUE(logs.contains("Python worker exited"));  // it ends by itself when its input closes
    // The worker answers over its standard output, so a stray print there would be mixed into the
    // protocol lines and show up as this message.
    EXPECT_FALSE(logs.contains("non-protocol worker stdout"));
}

// Many more requests than the worker has threads, all in flight at once,
// thumbnails (scored as they are read) among large files (scored on its
// threads): every one is answered exactly once, with what the one-thread
// path (each file scored in turn by one interpreter) gives for that file.
constexpr const char* make_many = R"PY(
import sys
import numpy as np
from PIL import Image
out = sys.argv[1]
rng = np.random.default_rng(11)
for i in range(48):
    w, h = int(rng.integers(120, 900)), int(rng.integers(120, 900))
    coarse = Image.fromarray((rng.random((9, 12, 3)) * 255).astype(np.uint8)).resize((w, h), Image.Resampling.BICUBIC)
    img = Image.fromarray(np.clip(np.asarray(coarse) + rng.normal(0, 8, (h, w, 3)), 0, 255).astype(np.uint8))
    if i % 3 == 2:
        img.save(f"{out}/m{i:02d}.png")
    else:
        img.save(f"{out}/m{i:02d}.jpg", quality=85, progressive=i % 3 == 1)
open(f"{out}/m48.jpg", "wb").write(b"\xff\xd8 not a jpeg")
# Large files, scored on the pool, whose decodes give the others their turn.
for i in range(3):
    w, h = 1500 + 100 * i, 1000
    img = Image.fromarray(rng.integers(0, 256, (h, w, 3), dtype=np.uint8))
    img.save(f"{out}/big{i}.png")
)PY";

// The comparison path: it imports the worker's own score_file and result_for and calls them file
// by file, with no supervisor between. The output goes through the worker's encode_line, so the
// test can read it with the same parse_output. The arguments are the py folder, the picture folder
// and then the file names.
constexpr const char* score_in_turn = R"PY(
import sys
sys.path.insert(0, sys.argv[1])
import worker
from pixel_worker.main import result_for
from pixel_worker.protocol import encode_line
folder = sys.argv[2]
with open(folder + "/in_turn.txt", "wb") as out:
    for name in sys.argv[3:]:
        out.write(encode_line({"id": name, **result_for(f"{folder}/{name}", worker.score_file)}))
)PY";

TEST_F(PixelWorkerTest, ConcurrentRequestsAreEachScoredOnceAsInTurn) {
    make(make_many);
    std::vector<std::string> names;
    // The extension rule repeats the one in make_many, so the two must change together: a
    // remainder of 2 gives a PNG, as in m02.png, and the others are JPEGs. 48 has remainder 0, so
    // the broken file is m48.jpg.
    for (int i = 0; i <= 48; ++i) names.push_back(fmt::format("m{:02d}.{}", i, i % 3 == 2 ? "png" : "jpg"));
    // The large files are placed at positions 0, 8 and 16, among the small ones, so that small
    // requests are waiting while large ones are being worked on. That makes 49 + 3 = 52 names.
    for (int i = 0; i < 3; ++i) names.insert(names.begin() + 8 * i, fmt::format("big{}.png", i));
    auto replies = score_all(names);
    ASSERT_EQ(replies.size(), names.size());
    // The size check can't see a second answer, because the map holds one entry for each name. A
    // surplus result shows only in the log, so the log is searched for it.
    EXPECT_EQ(logs.count("result with no pending receiver"), 0u) << "a request was answered twice";
    EXPECT_EQ(logs.count("result for an earlier file"), 0u);

    gf::test::write_file(dir / "in_turn.py", score_in_turn);
    // The same pixel core as the worker's, so that the numbers can match exactly.
    std::string cmd = std::string(pixel_core_env) + "=" + built_pixel_core().string() + " " + std::string(python) + " " +
                      (dir / "in_turn.py").string() + " " +
                      (gf::test::source_dir() / "py").string() + " " + dir.path().string();
    // The variable assignment in front of the command is shell syntax and applies to this one
    // process. The names follow as separate arguments and are plain enough to need no quotes.
    for (const auto& name : names) cmd += " " + name;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::map<std::string, WorkerOutput> in_turn;
    std::istringstream lines(gf::test::read_file(dir / "in_turn.txt"));
    for (std::string line; std::getline(lines, line);) {
        // One line is one output. A line that doesn't parse ends the test with the reason and the
        // text, since the comparison would otherwise report only a missing file.
        auto parsed = parse_output(line);
        ASSERT_TRUE(parsed) << parsed.error().describe() << ": " << line;
        // The id in this file is the picture's name, which becomes the key. emplace keeps the
        // first of two equal ids, so a repeated line would show as a smaller count below.
        in_turn.emplace(parsed->id, std::move(*parsed));
    }
    ASSERT_EQ(in_turn.size(), names.size());
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        // The output is copied because its id has to be replaced: score_all sent ids such as t:0,
        // while in_turn.py writes the file name. The equality below covers the whole output, so
        // the ids must agree before it is used.
        WorkerOutput got = replies.at(name).output;
        got.id = name;
        // Only the file that begins like a JPEG and then holds text may fail. The test works in
        // both directions: an error on a good file and a missing error on the broken one are both
        // reported.
        EXPECT_EQ(got.error.has_value(), name == "m48.jpg") << got.error.value_or("");
        // The comparison is exact, without a tolerance. That is possible because both runs use the
        // same interpreter and the same pixel core, so a difference points at something shared
        // between concurrent requests.
        EXPECT_TRUE(got == in_turn.at(name)) << "scores differ from the one-thread path";
    }
}

// The worker measures with the pixel core built beside the program, and says
// so in its ready line; a core that cannot be loaded leaves it measuring with
// numpy, said once on stderr, with the same numbers.
TEST_F(PixelWorkerTest, TheBuiltPixelCoreMeasuresAndAnUnusableOneFallsBackToNumpy) {
    make(make_images);
    const std::vector<std::string> names{"scene.jpg", "sepia.png", "noise.png", "flat_beige.png", "cls_foliage.png"};
    struct Case {
        const char* label;
        std::map<std::string, std::string> env;
        bool native;
    };
    // The first case sets nothing, so the worker has to find the core by itself. The second names
    // a path where no file exists, and the third a picture that does exist but is no library, so a
    // check for existence alone would not catch it.
    const Case cases[] = {
        {"bundled", {}, true},
        {"missing", {{pixel_core_env, (dir / "missing.so").string()}}, false},
        {"not a library", {{pixel_core_env, (dir / "scene.jpg").string()}}, false},
    };
    std::map<std::string, std::map<std::string, WorkerOutput>> scored;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto w = make_worker(gf::test::source_dir() / "py/worker.py", fast_limits(), {}, c.env);
        struct Outcome {
            std::optional<boost::json::value> ready;
            std::map<std::string, WorkerOutput> outputs;
            std::vector<std::string> stderr_tail;
        };
        auto outcome = run([](std::shared_ptr<PyWorker> w, std::filesystem::path d,
                              std::vector<std::string> names) -> asio::awaitable<Outcome> {
            Outcome o;
            o.ready = co_await w->warm_up();
            // The files are sent one after the other, each under its own name as the id. A failed
            // reply is left out, which the size check after the run reports.
            for (const auto& name : names) {
                auto reply = co_await w->classify(name, d / name);
                if (reply) o.outputs.emplace(name, reply->output);
            }
            // The tail is read while the worker is still up and after the scoring, so a message
            // that came late, at the first measurement, is included.
            o.stderr_tail = w->stderr_tail();
            co_await w->shutdown_worker();
            co_return o;
        }(w, dir.path(), names));
        ASSERT_TRUE(outcome.ready);
        const auto& core = outcome.ready->as_object().at("pixel_core");
        std::size_t refusals = 0;
        // A bool adds 0 or 1, so this counts the matching lines. Exactly one is expected for a
        // core that can't be loaded, even though five files are scored: a message for each file
        // would give 5.
        for (const auto& line : outcome.stderr_tail) refusals += line.starts_with("pixel core ");  // the one line a refused core gets
        if (c.native) {
            // The path itself is compared, not merely its presence, so a core loaded from some
            // other place fails here. When none is loaded the key must still exist with a null
            // value, because at throws on a missing key.
            EXPECT_EQ(core, boost::json::value(built_pixel_core().string()));
            EXPECT_EQ(refusals, 0u);
        } else {
            EXPECT_TRUE(core.is_null());
            EXPECT_EQ(refusals, 1u);
        }
        ASSERT_EQ(outcome.outputs.size(), names.size());
        scored.emplace(c.label, std::move(outcome.outputs));
    }
    // The comparison waits until all three workers have finished, because it needs the bundled
    // run's numbers as the reference for both of the others.
    for (const auto& name : names) {
        SCOPED_TRACE(name);
        const WorkerOutput& native = scored.at("bundled").at(name);
        for (const char* fallback : {"missing", "not a library"}) {
            const WorkerOutput& other = scored.at(fallback).at(name);
            // The hash and the colour mode are compared exactly. They are decisions and not
            // measurements, so there is no small difference between them to allow.
            EXPECT_EQ(other.phash, native.phash);
            EXPECT_EQ(other.class_result.color_mode, native.class_result.color_mode);
            using Field = std::optional<double> Scores::*;
            for (Field field : {Field(&Scores::heuristic), Field(&Scores::chroma_mean), Field(&Scores::stone_tone_delta_e),
                                Field(&Scores::glcm_contrast), Field(&Scores::monochrome_conf)}) {
                const auto& want = native.scores.*field;
                const auto& got = other.scores.*field;
                ASSERT_TRUE(want && got);
                // The allowance is relative for large values and absolute for small ones. A wanted
                // value of 250 may be off by 0.025 and one of 0.4 by 0.0001; without the floor of
                // 1, a value near zero would be allowed almost nothing.
                EXPECT_NEAR(*got, *want, 1e-4 * std::max(1.0, std::abs(*want)));
            }
        }
    }
}

// 16-bit samples by their range, CMYK, grey with alpha, RGBA, a palette with
// a transparent index and 1-bit images all score like the 8-bit RGB image a
// person sees.
TEST_F(PixelWorkerTest, EveryWebFormatModeScoresLikeItsEightBitRgbTwin) {
    make(make_images);
    struct Case {
        const char* file;
        const char* twin;
    };
    // Each twin is drawn by make_images from the same scene array: transparent parts are blended
    // onto the backdrop colour, and the 1-bit picture is matched by a black and white RGB one
    // split at 128. For the CMYK file the plain scene serves as the twin.
    const Case cases[] = {
        {"grey16.png", "grey_twin.png"},       {"bits.png", "bits_twin.png"},
        {"scene_cmyk.jpg", "scene.png"},       {"grey_la.png", "grey_la_twin.png"},
        {"scene_rgba.png", "scene_rgba_twin.png"}, {"scene_p.png", "scene_p_twin.png"},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.insert(names.end(), {c.file, c.twin});
    auto replies = score_all(names);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " against " + c.twin);
        // score_all has already recorded a failure for a file without a reply, so the pair is only
        // skipped here and the other pairs are still compared.
        if (!replies.contains(c.file) || !replies.contains(c.twin)) continue;
        const WorkerOutput& o = replies.at(c.file).output;
        const WorkerOutput& t = replies.at(c.twin).output;
        // The message after the arrows is evaluated only when the check fails, which is when the
        // optional holds an error, so the dereference is valid there.
        ASSERT_FALSE(o.error) << *o.error;
        ASSERT_FALSE(t.error) << *t.error;
        const Scores& s = o.scores;
        const Scores& ts = t.scores;
        ASSERT_TRUE(s.components && ts.components && s.chroma_mean && s.heuristic && s.grey_frac);
        // Small differences are allowed, because rounding in the blend and the JPEG compression of
        // the CMYK file change single pixels. The size, checked next, gets no such room: both
        // files of a pair have the same width and height.
        for (const char* key : {"brightness", "contrast"})
            EXPECT_NEAR(s.components->at(key), ts.components->at(key), 0.01) << key;
        EXPECT_NEAR(s.components->at("size"), ts.components->at("size"), 1e-6);
        EXPECT_NEAR(*s.chroma_mean, *ts.chroma_mean, 1.0);
        EXPECT_NEAR(*s.grey_frac, *ts.grey_frac, 0.02);
        EXPECT_NEAR(*s.heuristic, *ts.heuristic, 0.02);
        EXPECT_NEAR(*s.stone_tone_delta_e, *ts.stone_tone_delta_e, 1.0);
        EXPECT_EQ(o.class_result.color_mode, t.class_result.color_mode);
        // First both or neither must have a hash; only then are the bits compared. Two of the 64
        // may differ, the same limit the test on copies uses.
        ASSERT_EQ(o.phash.has_value(), t.phash.has_value());
        if (o.phash) {
            EXPECT_LE(hamming(*o.phash, *t.phash), 2);
        }
    }
}

// A hash needs detail to mean anything: flat colours and a bare gradient get
// none, so they are nobody's near-duplicate. A photo keeps its hash through a
// re-encode, a half-size copy, noise and a turn undone by its EXIF orientation.
TEST_F(PixelWorkerTest, PerceptualHashNeedsDetailAndFollowsTheOrientation) {
    make(make_images);
    // Seven flat colours come first, then the smooth gradient as PNG and as JPEG. The JPEG is
    // there because compression adds faint noise, which must not count as detail.
    const std::vector<std::string> bare{"flat_red.png",  "flat_blue.png",  "flat_green.png", "flat_yellow.png",
                                        "flat_grey.png", "flat_white.png", "flat_beige.png", "grey.png", "grey.jpg"};
    const std::vector<std::string> copies{"scene.jpg", "scene_half.png", "scene_noisy.png", "rot6.jpg", "rot8.png",
                                          "rot3.jpg"};
    // other.png is a second picture with large structure and noise.png has nothing but fine grain,
    // so they are two different ways of being unlike the scene.
    const std::vector<std::string> unrelated{"other.png", "noise.png"};
    std::vector<std::string> names{"scene.png"};
    for (const auto* group : {&bare, &copies, &unrelated}) names.insert(names.end(), group->begin(), group->end());
    auto replies = score_all(names);
    ASSERT_EQ(replies.size(), names.size());
    for (const auto& name : bare) {
        // The missing hash alone would not be enough: a file that failed to score has none either,
        // so the error is ruled out first.
        EXPECT_FALSE(replies.at(name).output.error) << name;
        EXPECT_FALSE(replies.at(name).output.phash) << name << ": " << replies.at(name).output.phash.value_or("");
    }
    ASSERT_TRUE(replies.at("scene.png").output.phash);
    const std::string& base = *replies.at("scene.png").output.phash;
    for (const auto& name : copies) {
        ASSERT_TRUE(replies.at(name).output.phash) << name;
        // A turned copy is stored rotated, so a hash taken from the stored pixels without their
        // orientation tag would describe another picture and miss this limit of 2 bits.
        EXPECT_LE(hamming(base, *replies.at(name).output.phash), 2) << name;
    }
    for (const auto& name : unrelated) {
        ASSERT_TRUE(replies.at(name).output.phash) << name;
        // Two unrelated 64-bit hashes differ in 32 bits on average. Asking for at least 18 leaves
        // a wide empty range above the 2 bits that copies may differ by, so the two groups can't
        // be confused.
        EXPECT_GE(hamming(base, *replies.at(name).output.phash), 18) << name;
    }
}

// What a person would call each image.
TEST_F(PixelWorkerTest, ColourClassFollowsWhatAPersonSees) {
    make(make_images);
    struct Case {
        const char* file;
        const char* mode;
    };
    // The close calls matter most. The cyanotype is one tint over a full range of tones and counts
    // as monochrome. The flat beige is tinted too but has no range of tones, and counts as colour.
    // The red and orange halves are near in hue and are still two colours.
    const Case cases[] = {
        {"grey.png", "grayscale"},          {"cls_grey_photo.png", "grayscale"}, {"flat_grey.png", "grayscale"},
        {"cls_sepia.png", "monochrome"},    {"sepia.png", "monochrome"},         {"cls_cyanotype.png", "monochrome"},
        {"flat_red.png", "color"},          {"flat_blue.png", "color"},          {"flat_green.png", "color"},
        {"flat_yellow.png", "color"},       {"flat_beige.png", "color"},         {"cls_two_colour.png", "color"},
        {"cls_red_orange.png", "color"},    {"cls_photo.png", "color"},          {"cls_foliage.png", "color"},
        {"noise.png", "color"},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.push_back(c.file);
    auto replies = score_all(names);
    for (const auto& c : cases) {
        // A missing reply was already reported by score_all, and at would throw and hide the
        // results of the files after it.
        if (!replies.contains(c.file)) continue;
        EXPECT_EQ(replies.at(c.file).output.class_result.color_mode, c.mode) << c.file;
    }
}

// A 612 KB PNG of 14000 x 14000 is refused by its size before it is decoded;
// 8000 x 8000 ones are decoded and shrunk within the decode budget, so four
// threads on them stay under 1 GB resident.
TEST_F(PixelWorkerTest, HugeImagesAreRefusedOrShrunkWithinBoundedMemory) {
    make(make_large_images);
    // The starting value stays if the callback doesn't run, for instance when the warm-up fails,
    // and the check for a positive number below then says so.
    long peak_kb = -1;
    auto replies = score_all({"huge.png", "big.png", "big1.png", "big2.png", "big3.png"}, [&] {
        // VmHWM is the highest resident size the process has reached, not the present one. It can
        // be read after the work is done, as long as the process still exists.
        peak_kb = gf::test::status_kb(gf::test::child_pid("worker.py"), "VmHWM");
    });
    ASSERT_EQ(replies.size(), 5u);
    // The optional is compared with the text directly, so a file that was scored without an error
    // fails here as well. 14000 x 14000 is 196 million pixels.
    EXPECT_EQ(replies.at("huge.png").output.error, "image too large: 14000x14000");
    EXPECT_FALSE(replies.at("huge.png").output.scores.heuristic);
    for (const char* name : {"big.png", "big1.png", "big2.png", "big3.png"}) {
        const WorkerOutput& big = replies.at(name).output;
        ASSERT_FALSE(big.error) << name << ": " << *big.error;
        ASSERT_TRUE(big.scores.components) << name;
        // The size is given in millions of pixels of the file as it arrived: 8000 x 8000 =
        // 64,000,000, so 64. A size taken after the shrinking would be smaller.
        EXPECT_NEAR(big.scores.components->at("size"), 64.0, 1e-6) << name;
    }
    ASSERT_GT(peak_kb, 0) << "worker process not found";
    // The peak is in kB, so 1024 x 1024 of them make the bound of 1 GB.
    EXPECT_LT(peak_kb, 1024L * 1024) << "peak resident kB";
}

// A detector from the Train page over the same numbers: standardisation
// that changes nothing, no weights, so its probability is that of the
// intercept alone.
std::string probe_file(std::string_view kind, std::string_view clip_id, int width, const char* blend) {
    // The features list always has 13 names, while width sets the length of the three number rows.
    // 13 gives a usable file and 12 rows that don't match the names. A width of 3 would give
    // 0,0,0: the comma goes before every number but the first.
    std::string zeros, ones;
    for (int i = 0; i < width; ++i) {
        zeros += i ? ",0" : "0";
        ones += i ? ",1" : "1";
    }
    // Each raw string after the first starts with the quote that closes the JSON string before it.
    // The kind and the id are inserted without escaping, so they must contain no quotes or
    // backslashes. The blend text follows the intercept directly and must be empty or begin with
    // its own comma.
    return std::string(R"({"kind":")") + std::string(kind) + R"(","clip_id":")" + std::string(clip_id) +
           R"(","features":["chroma_mean","grey_frac","monochrome_conf","glcm_contrast","glcm_homogeneity",)"
           R"("stone_tone_delta_e","vuzaviz_heuristic","brightness","colourfulness","contrast","edge_density",)"
           R"("entropy","sharpness"],"mean":[)" + zeros + R"(],"scale":[)" + ones + R"(],"coef":[)" + zeros +
           R"(],"intercept":0.4)" + blend + "}";
}

TEST_F(PixelWorkerTest, PixelWorkerAppliesATrainedDetectorAndIgnoresOneItCannotUse) {
    make(make_images);
    const std::string scorer = expected_scorer_id(dir.path());
    struct Case {
        std::string name, probe;  // probe text; empty: no file at all
        bool used;
        std::string blend_part;   // last part of the model version
    };
    // Two files can be used, one naming its blend weights and one leaving them to the default. The
    // other five each break one condition: the scorer id, the kind, the row length, the JSON
    // itself, and the file's presence.
    const std::vector<Case> cases{
        {"blend 0.5", probe_file("pixel_probe", scorer, 13, R"(,"blend":{"probe":0.5,"heuristic":0.5})"), true, "0.500"},
        {"no blend", probe_file("pixel_probe", scorer, 13, ""), true, "0.850"},
        {"older scorer", probe_file("pixel_probe", "pixel-v1", 13, ""), false, "-1.000"},
        {"other kind", probe_file("clip_probe", scorer, 13, ""), false, "-1.000"},
        {"short rows", probe_file("pixel_probe", scorer, 12, ""), false, "-1.000"},
        {"not json", "{", false, "-1.000"},
        {"missing file", "", false, "-1.000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir / "probe.json";
        // All cases share one path, so the file of the case before has to go. Otherwise the
        // missing file case would find the broken JSON left by the case ahead of it.
        std::filesystem::remove(path);
        if (!c.probe.empty()) gf::test::write_file(path, c.probe);
        auto w = make_worker(gf::test::source_dir() / "py/worker.py", fast_limits(), {},
                             {{"VUZAVIZ_PROBE", path.string()}});
        // There is no separate warm-up here: the first classify call goes to a worker that this
        // case has just created, since the detector setting is passed in its environment.
        auto reply = run([](std::shared_ptr<PyWorker> w, std::filesystem::path img) -> asio::awaitable<std::expected<ClassifyReply, std::string>> {
            auto r = co_await w->classify("t:grey", img);
            co_await w->shutdown_worker();
            co_return r;
        }(w, dir / "grey.png"));
        ASSERT_TRUE(reply);
        const auto& mv = reply->model_version;
        const auto& s = reply->output.scores;
        EXPECT_TRUE(mv.starts_with(scorer + "|")) << mv;
        EXPECT_TRUE(mv.ends_with("|" + c.blend_part)) << mv;
        ASSERT_TRUE(s.heuristic && s.vuzaviz_score);
        if (c.used) {
            // The length proves the middle part: the scorer id, two bars, 64 characters of hash
            // and the weight. With the weight 0.500, that is the id's length plus 2 + 64 + 5.
            EXPECT_EQ(mv.size(), scorer.size() + 2 + 64 + c.blend_part.size()) << "the file's SHA-256";
            ASSERT_TRUE(s.probe);
            // With all coefficients at zero only the intercept of 0.4 is left, and the logistic
            // function gives 1 / (1 + e^-0.4), about 0.5987, for whatever picture is sent.
            const double p = 1.0 / (1.0 + std::exp(-0.4));
            const double weight = c.blend_part == "0.500" ? 0.5 : 0.85;
            EXPECT_NEAR(*s.probe, p, 1e-5);
            // The heuristic gets the rest of the weight. With 0.5 and a heuristic of 0.3 the score
            // would be 0.5 x 0.5987 + 0.5 x 0.3, about 0.449. A file without a blend is held to
            // 0.85 and 0.15.
            EXPECT_NEAR(*s.vuzaviz_score, weight * p + (1 - weight) * *s.heuristic, 1e-5);
        } else {
            EXPECT_TRUE(mv.starts_with(scorer + "|none|")) << mv;
            EXPECT_FALSE(s.probe);
            // Without a usable detector the final score is the heuristic itself, compared exactly
            // because nothing is blended into it.
            EXPECT_EQ(*s.vuzaviz_score, *s.heuristic);
            EXPECT_TRUE(logs.contains("ignored"));
        }
    }
}

// JPEG bombs: a few hundred bytes that libjpeg would decode into a buffer of
// every DCT coefficient of the full image (progressive files, and sequential
// files with one scan per component) are counted at that size and refused
// beyond the decode budget, four at once included; a large single-scan JPEG
// is still decoded at 1/8 scale, and a small progressive one is scored.
const std::string make_bombs = std::string(gf::test::crafted_jpeg_py) + R"PY(
import sys
out = sys.argv[1]
def save(name, **kw):
    open(f"{out}/{name}", "wb").write(crafted_jpeg(**kw))
for i in range(3):
    save(f"prog_grey_{i}.jpg", width=24000, height=24000)
save("prog_444.jpg", width=14000, height=14000, sampling=((1, 1),) * 3)
save("prog_420.jpg", width=20000, height=20000, sampling=((2, 2), (1, 1), (1, 1)))
save("separate_scans.jpg", width=12000, height=12000, sampling=((1, 1),) * 3, progressive=False, separate=True)
save("baseline_big.jpg", width=12000, height=9000, progressive=False)
save("prog_small.jpg", width=1600, height=1200)
)PY";

TEST_F(PixelWorkerTest, JpegBombsAreCountedAtTheirCoefficientSize) {
    make(make_bombs);
    const std::vector<std::string> names{"prog_grey_0.jpg", "prog_grey_1.jpg", "prog_grey_2.jpg", "prog_444.jpg",
                                         "prog_420.jpg",    "separate_scans.jpg", "baseline_big.jpg", "prog_small.jpg"};
    // As in the test on huge images, the peak is read by the callback while the worker is alive,
    // and -1 means that it was not read.
    long peak_kb = -1;
    auto replies = score_all(names, [&] {
        peak_kb = gf::test::status_kb(gf::test::child_pid("worker.py"), "VmHWM");
    });
    ASSERT_EQ(replies.size(), names.size());
    struct Refused {
        const char* file;
        const char* error;
    };
    // libjpeg keeps a coefficient in 2 bytes. 24000 x 24000 in one component comes to 1152 MB,
    // 14000 x 14000 in three full ones to 1176 MB, 20000 x 20000 with halved colour to 1200 MB,
    // and 12000 x 12000 in three separate scans to 864 MB.
    for (auto [file, error] : {Refused{"prog_grey_0.jpg", "image too large: 24000x24000"},
                               Refused{"prog_grey_1.jpg", "image too large: 24000x24000"},
                               Refused{"prog_grey_2.jpg", "image too large: 24000x24000"},
                               Refused{"prog_444.jpg", "image too large: 14000x14000"},
                               Refused{"prog_420.jpg", "image too large: 20000x20000"},
                               Refused{"separate_scans.jpg", "image too large: 12000x12000"}}) {
        EXPECT_EQ(replies.at(file).output.error, error) << file;
        EXPECT_FALSE(replies.at(file).output.scores.heuristic) << file;
    }
    // The two that must still work. 12000 x 9000 in a single scan needs no coefficient buffer for
    // the whole image and at 1/8 scale is 1500 x 1125. The progressive one is small: 1600 x 1200
    // needs at most 11.5 MB, even with three full components.
    for (const char* file : {"baseline_big.jpg", "prog_small.jpg"}) {
        const WorkerOutput& o = replies.at(file).output;
        EXPECT_FALSE(o.error) << file << ": " << o.error.value_or("");
        EXPECT_TRUE(o.scores.heuristic) << file;
    }
    ASSERT_GT(peak_kb, 0) << "worker process not found";
    // The bound is about 1074 million bytes. The coefficients of a single grey bomb would exceed
    // it, so the figure shows that the refusal comes before the decoding and not after it.
    EXPECT_LT(peak_kb, 1024L * 1024) << "peak resident kB";
}

// Broken JPEGs get a per-image error before they are decoded: thousands of
// empty scans (each a pass of the decoder over the image), garbage written
// over the middle of the data, a file cut short. Camera-like progressive
// and plain JPEGs still score.
const std::string make_broken_jpegs = std::string(gf::test::crafted_jpeg_py) + R"PY(
import io, sys
import numpy as np
from PIL import Image
out = sys.argv[1]
open(out + "/scans_many.jpg", "wb").write(crafted_jpeg(640, 480, extra_scans=20000))
open(out + "/scans_150.jpg", "wb").write(crafted_jpeg(640, 480, extra_scans=150))
rng = np.random.default_rng(3)
y, x = np.mgrid[0:480, 0:640] / 640
base = np.clip(0.5 + 0.3 * np.sin(9 * x) * np.cos(7 * y) + 0.1 * rng.standard_normal((480, 640)), 0, 1)
img = Image.fromarray((np.stack([base, base * 0.9, 1 - base], -1) * 255).astype(np.uint8))
img.save(out + "/plain.jpg", quality=90)
img.save(out + "/progressive.jpg", quality=90, progressive=True)
data = open(out + "/plain.jpg", "rb").read()
for seed in range(8):
    b = bytearray(data)
    mid = len(b) // 2
    b[mid:mid + 1500] = np.random.default_rng(seed).integers(0, 256, 1500, dtype=np.uint8).tobytes()
    open(f"{out}/garbage{seed}.jpg", "wb").write(bytes(b))
open(out + "/cut.jpg", "wb").write(data[: len(data) * 2 // 3])
open(out + "/no_end.jpg", "wb").write(data[:-2])
)PY";

TEST_F(PixelWorkerTest, BrokenJpegsGetAnErrorBeforeTheyAreDecoded) {
    make(make_broken_jpegs);
    // The two scan files are 640 x 480 pictures, so their pixel size gives no ground for refusing
    // them. One is far over the limit of 100 scans and one is moderately over it at 150.
    std::vector<std::string> names{"scans_many.jpg", "scans_150.jpg", "plain.jpg", "progressive.jpg", "cut.jpg",
                                   "no_end.jpg"};
    for (int seed = 0; seed < 8; ++seed) names.push_back("garbage" + std::to_string(seed) + ".jpg");
    auto replies = score_all(names);
    ASSERT_EQ(replies.size(), names.size());
    for (const char* file : {"scans_many.jpg", "scans_150.jpg"})
        EXPECT_EQ(replies.at(file).output.error, "JPEG has too many scans (more than 100)") << file;
    for (const char* file : {"plain.jpg", "progressive.jpg"}) {
        const WorkerOutput& o = replies.at(file).output;
        EXPECT_FALSE(o.error) << file << ": " << o.error.value_or("");
        EXPECT_TRUE(o.scores.heuristic) << file;
    }
    for (const auto& name : names) {
        // What passes the filter is the eight garbage files, cut.jpg and no_end.jpg, ten in all.
        // no_end.jpg lacks only its last two bytes, the marker that ends a JPEG, and still has to
        // be refused.
        if (!name.starts_with("garbage") && name != "cut.jpg" && name != "no_end.jpg") continue;
        const WorkerOutput& o = replies.at(name).output;
        // libjpeg tends to carry on over damaged data with a warning and to fill in what is
        // missing, so a decode that succeeds says little about the file. An explicit error is
        // therefore demanded, and the loop must not go on to read an output without one.
        ASSERT_TRUE(o.error) << name << " scored garbled pixels";
        EXPECT_FALSE(o.scores.heuristic) << name;
    }
}

// Only the web formats the download check accepts are opened, whatever the
// name: a PostScript file called .jpg never reaches Ghostscript (a stand-in
// `gs` first on PATH records any call), and an icon, a TIFF or a PGM is
// refused before anything is decoded.
TEST_F(PixelWorkerTest, OnlyWebFormatsAreOpened) {
    // The TIFF and PGM files refused below come from this script, where they are drawn as valid
    // pictures. Their refusal is thus about the format and not about damage.
    make(make_images);
    const auto bin = dir / "bin";
    std::filesystem::create_directories(bin);
    // The script appends its arguments to a file and then fails. The mere existence of that file
    // at the end is the proof that something called it.
    gf::test::write_file(bin / "gs", "#!/bin/sh\necho \"$@\" >> '" + (dir / "gs-called").string() + "'\nexit 1\n");
    // A newly written file isn't executable, and the search along PATH would pass over it and go
    // on to a real gs, so the check at the end would prove nothing.
    std::filesystem::permissions(bin / "gs", std::filesystem::perms::owner_all);
    gf::test::write_file(dir / "poster.jpg",
                         "%!PS-Adobe-3.0 EPSF-3.0\n%%BoundingBox: 0 0 100 100\n%%EndComments\n"
                         "newpath 10 10 moveto 90 90 lineto stroke showpage\n%%EOF\n");
    // Pillow picks the format from the last extension, so this writes a real icon although .png
    // also appears in the name.
    gf::test::write_file(dir / "make_ico.py", R"PY(
import sys
from PIL import Image
Image.new("RGB", (256, 256), (90, 90, 90)).save(sys.argv[1] + "/icon.png.ico", sizes=[(256, 256)])
)PY");
    ASSERT_EQ(std::system((std::string(python) + " " + (dir / "make_ico.py").string() + " " + dir.path().string()).c_str()), 0);

    // The folder goes in front so that its gs is found first, and the old value is kept so that
    // other programs are still found. PATH must be set for the test itself, because a string can't
    // be built from a null pointer.
    std::map<std::string, std::string> env{{"PATH", bin.string() + ":" + std::string(std::getenv("PATH"))}};
    auto w = make_worker(gf::test::source_dir() / "py/worker.py", fast_limits(), {}, env);
    const std::vector<std::string> refused{"poster.jpg", "icon.png.ico", "grey16.tif", "grey12.pgm", "scene_cmyk.tif"};
    auto replies = run([](std::shared_ptr<PyWorker> w, std::filesystem::path d,
                          std::vector<std::string> names) -> asio::awaitable<std::vector<std::optional<ClassifyReply>>> {
        std::vector<std::optional<ClassifyReply>> out;
        // The files are sent in turn, and a request without a reply leaves an empty place, so that
        // position i in the result still belongs to name i.
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto reply = co_await w->classify("f:" + std::to_string(i), d / names[i]);
            out.push_back(reply ? std::optional<ClassifyReply>(std::move(*reply)) : std::nullopt);
        }
        co_await w->shutdown_worker();
        co_return out;
    }(w, dir.path(), refused));
    ASSERT_EQ(replies.size(), refused.size());
    for (std::size_t i = 0; i < refused.size(); ++i) {
        SCOPED_TRACE(refused[i]);
        ASSERT_TRUE(replies[i]);
        // All five get the same text, whether the name matches the content, as in grey16.tif, or
        // contradicts it, as in poster.jpg. This shows that the content decides.
        EXPECT_EQ(replies[i]->output.error, "not an image in a web format (PNG, JPEG, GIF, WebP, BMP)");
        EXPECT_FALSE(replies[i]->output.scores.heuristic);
    }
    // If the file exists, its text is added to the failure message and shows the arguments that gs
    // was called with.
    EXPECT_FALSE(std::filesystem::exists(dir / "gs-called")) << gf::test::read_file(dir / "gs-called");
}

// The same picture as a 200 x 150 thumbnail, a 640 x 480 copy and the
// 2000 x 1500 original gets the same heuristic and detector scores (within
// 0.05) and the same keep/reject at the default thresholds. The detector
// here weighs every input at about its spread over real images, centred on
// the 640 copy, so any input that moves with the size moves its score.
constexpr const char* make_three_sizes = R"PY(
import sys
import numpy as np
from PIL import Image
out = sys.argv[1]
rng = np.random.default_rng(5)
W, H = 2000, 1500
y, x = np.mgrid[0:H, 0:W] / W
tex = np.zeros((H, W))
for k, amp in [(8, 0.5), (16, 0.35), (32, 0.25), (64, 0.18), (128, 0.12), (256, 0.08), (512, 0.05)]:
    n = rng.standard_normal((k * 3 // 4 + 1, k + 1)).astype(np.float32)
    tex += amp * np.asarray(Image.fromarray(n, "F").resize((W, H), Image.Resampling.BICUBIC))
shape = 0.5 + 0.25 * np.sin(5 * x + 2 * y) + 0.2 * np.exp(-((x - 0.5) ** 2 + (y - 0.35) ** 2) / 0.02)
grey = np.clip(shape + 0.12 * tex, 0, 1)
img = Image.fromarray(np.clip(np.rint(np.stack([grey * 235, grey * 228, grey * 215], -1)), 0, 255).astype(np.uint8))
img.save(f"{out}/pic2000.jpg", quality=90)
img.resize((640, 480), Image.Resampling.LANCZOS).save(f"{out}/pic640.jpg", quality=90)
img.resize((200, 150), Image.Resampling.LANCZOS).save(f"{out}/pic200.jpg", quality=90)
img.resize((640, 480), Image.Resampling.BICUBIC, reducing_gap=2.0).save(f"{out}/pic640.png")
import PIL
major_minor = lambda v: ".".join(v.split(".")[:2])
open(out + "/versions.txt", "w").write(f"numpy-{major_minor(np.__version__)}/pillow-{major_minor(PIL.__version__)}")
)PY";

TEST_F(PixelWorkerTest, ScoresDoNotDependOnTheSizeAPictureArrivesAt) {
    make(make_three_sizes);
    // The order matters: position 1 is pic640.jpg, which the loop at the end uses as the
    // reference. The PNG has the same size but was shrunk with another filter, so it tests the
    // resizing method and not the dimensions.
    const std::vector<std::string> sizes{"pic200.jpg", "pic640.jpg", "pic2000.jpg", "pic640.png"};
    // A first run without a detector supplies the measurements from which the detector is then
    // built. The second run scores the same files with it.
    auto plain = score_all(sizes);
    ASSERT_EQ(plain.size(), sizes.size());
    const Scores& centre = plain.at("pic640.jpg").output.scores;
    ASSERT_TRUE(centre.components);
    const auto& c = *centre.components;
    // Inputs in the detector's column order, sharpness as log1p.
    const double row[] = {*centre.chroma_mean, *centre.grey_frac, *centre.monochrome_conf, *centre.glcm_contrast,
                          *centre.glcm_homogeneity, *centre.stone_tone_delta_e, *centre.heuristic,
                          c.at("brightness"), c.at("colourfulness"), c.at("contrast"), c.at("edge_density"),
                          c.at("entropy"), std::log1p(c.at("sharpness"))};
    // The order is that of row above and of the features in the JSON below, so the three lists
    // have to change together. Each number says how large a move in that input counts as one unit.
    const double spread[] = {5, 0.1, 0.1, 0.5, 0.05, 5, 0.1, 0.1, 5, 0.05, 0.05, 0.5, 0.5};
    std::string mean, scale, coef;
    // The mean is the 640 copy's own row and every coefficient is 1. For that copy all 13 terms
    // are about zero and the intercept of 1.5 alone gives a probability of about 0.818. An input
    // that moves by one spread moves the sum by 1.
    for (int i = 0; i < 13; ++i) {
        const char* sep = i ? "," : "";
        mean += sep + std::to_string(row[i]);
        scale += sep + std::to_string(spread[i]);
        coef += std::string(sep) + "1";
    }
    gf::test::write_file(dir / "probe.json",
                         R"({"kind":"pixel_probe","clip_id":")" + expected_scorer_id(dir.path()) +
                             R"(","features":["chroma_mean","grey_frac","monochrome_conf","glcm_contrast",)"
                             R"("glcm_homogeneity","stone_tone_delta_e","vuzaviz_heuristic","brightness",)"
                             R"("colourfulness","contrast","edge_density","entropy","sharpness"],"mean":[)" + mean +
                             "],\"scale\":[" + scale + "],\"coef\":[" + coef +
                             R"(],"intercept":1.5,"cv_auc":0.912,"blend":{"probe":0.85,"heuristic":0.15}})");

    auto w = make_worker(gf::test::source_dir() / "py/worker.py", fast_limits(), {},
                         {{"VUZAVIZ_PROBE", (dir / "probe.json").string()}});
    // The payload is returned together with the replies because the stored cv_auc is checked in
    // it. The detector file must be written before this worker starts, since the path is handed
    // over in its environment.
    auto scored = run([](std::shared_ptr<PyWorker> w, std::filesystem::path d, std::vector<std::string> names)
                          -> asio::awaitable<std::pair<std::optional<boost::json::value>, std::vector<std::optional<ClassifyReply>>>> {
        auto payload = co_await w->warm_up();
        std::vector<std::optional<ClassifyReply>> out;
        for (std::size_t i = 0; i < names.size(); ++i) {
            auto reply = co_await w->classify("s:" + std::to_string(i), d / names[i]);
            out.push_back(reply ? std::optional<ClassifyReply>(std::move(*reply)) : std::nullopt);
        }
        co_await w->shutdown_worker();
        co_return std::pair{payload, out};
    }(w, dir.path(), sizes));
    // The Train page shows the active detector's cross-validated AUC from the ready payload.
    ASSERT_TRUE(scored.first && scored.first->is_object());
    EXPECT_EQ(scored.first->as_object().at("probe_cv_auc"), boost::json::value(0.912));

    // The default keep/reject rule on these scores: the blended score against
    // 0.70, and neither veto.
    auto kept = [](const Scores& s) {
        // With p at 0.818 the detector's share is 0.695, so a heuristic of about 0.034 reaches
        // 0.70, but the second veto rejects anything under 0.1. If p fell to 0.768, the share
        // would be 0.653 and the heuristic would have to be about 0.32.
        const double p = *s.probe, h = *s.heuristic;
        return 0.85 * p + 0.15 * h >= 0.70 && !(p < 0.3 && h > 0.5) && !(p > 0.8 && h < 0.1);
    };
    // The first picture sets the decision and the others must repeat it. The test doesn't say
    // whether the picture is kept or rejected, only that its size has no influence.
    std::optional<bool> decision;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        SCOPED_TRACE(sizes[i]);
        ASSERT_TRUE(scored.second[i]);
        const Scores& s = scored.second[i]->output.scores;
        ASSERT_TRUE(s.probe && s.heuristic);
        EXPECT_NEAR(*s.heuristic, *centre.heuristic, 0.05);
        // A tolerance of 0.05 is tight here: around 0.818 it allows the sum of the 13 terms to
        // drop by only about 0.3. Drifts of opposite sign can cancel in that sum, and the
        // heuristic is therefore compared on its own as well.
        EXPECT_NEAR(*s.probe, *scored.second[1]->output.scores.probe, 0.05);
        if (!decision) decision = kept(s);
        EXPECT_EQ(kept(s), *decision);
    }
}

// Pictures without detail score low, whatever their tone: a flat mid-grey
// and an "image not available" placeholder stay under the default cut-off
// that a detailed grey picture passes. Scoring them writes no numpy warning
// into the worker's log.
constexpr const char* make_blank = R"PY(
import sys
import numpy as np
from PIL import Image, ImageDraw
out = sys.argv[1]
Image.new("RGB", (640, 480), (128, 128, 128)).save(out + "/flat_grey.png")
Image.new("L", (300, 200), 200).save(out + "/flat_light.jpg")
ph = Image.new("RGB", (640, 480), (204, 204, 204))
d = ImageDraw.Draw(ph)
d.rectangle((270, 170, 370, 250), outline=(150, 150, 150), width=4)
d.polygon([(285, 235), (315, 200), (335, 225), (345, 212), (360, 235)], fill=(160, 160, 160))
d.text((255, 280), "image not available", fill=(120, 120, 120))
ph.save(out + "/placeholder.png")
rng = np.random.default_rng(2)
t = np.zeros((480, 640))
for k, amp in [(8, 0.5), (32, 0.3), (128, 0.2)]:
    n = rng.standard_normal((k * 3 // 4 + 1, k + 1)).astype(np.float32)
    t += amp * np.asarray(Image.fromarray(n, "F").resize((640, 480), Image.Resampling.BICUBIC))
Image.fromarray((np.clip(0.5 + 0.25 * t, 0, 1) * 255).astype(np.uint8)).convert("RGB").save(out + "/stone.png")
)PY";

TEST_F(PixelWorkerTest, PicturesWithoutDetailScoreLow) {
    make(make_blank);
    // stone.png is the counterpart, a grey texture with detail at three scales. Without it, a
    // scorer that rated every picture low would pass. flat_light.jpg is a one-channel JPEG, so
    // that path is covered too.
    auto replies = score_all({"flat_grey.png", "flat_light.jpg", "placeholder.png", "stone.png"});
    ASSERT_EQ(replies.size(), 4u);
    for (const char* file : {"flat_grey.png", "flat_light.jpg", "placeholder.png"}) {
        const Scores& s = replies.at(file).output.scores;
        ASSERT_TRUE(s.heuristic) << file;
        // The limit of 0.5 lies well below the 0.70 that the stone picture has to reach, so the
        // two kinds are kept apart by a clear gap and not just by the cut-off.
        EXPECT_LT(*s.heuristic, 0.5f) << file;
    }
    const Scores& stone = replies.at("stone.png").output.scores;
    ASSERT_TRUE(stone.heuristic);
    EXPECT_GE(*stone.heuristic, 0.70f);
    // A flat picture has no variance, and numpy prints a RuntimeWarning when such a zero ends up
    // as a divisor. The word Warning is part of the category names Python prints, so this one
    // search covers the usual kinds.
    EXPECT_FALSE(logs.contains("Warning")) << "a Python warning reached the worker's log";
}

}  // namespace
}  // namespace gf::worker::test
