// The real scoring script (py/worker.py) through the supervisor.
#include "worker_fixture.hpp"
#include "support/child_procs.hpp"
#include "support/program.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>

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
Image.fromarray(np.rint(np.concatenate([cmy, k], -1)).astype(np.uint8), "CMYK").save(out + "/scene_cmyk.tif")
to_lab = ImageCms.buildTransform(ImageCms.createProfile("sRGB"), ImageCms.createProfile("LAB"), "RGB", "LAB")
ImageCms.applyTransform(img, to_lab).save(out + "/scene_lab.tif")
alpha = u8(np.clip(1.2 - x, 0, 1))
a = alpha / 255.0
Image.fromarray(np.dstack([u8(scene), alpha]), "LA").save(out + "/grey_la.png")
Image.fromarray(u8(scene * a + (1 - a))).convert("RGB").save(out + "/grey_la_twin.png")
Image.fromarray(np.dstack([rgb, alpha]), "RGBA").save(out + "/scene_rgba.png")
Image.fromarray(np.rint(rgb * a[..., None] + 255 * (1 - a[..., None])).astype(np.uint8)).save(out + "/scene_rgba_twin.png")
pal = img.quantize(63, dither=Image.Dither.NONE)
idx = np.asarray(pal).copy()
idx[:, : w // 3] = 63  # the left third shows the backdrop
pimg = Image.fromarray(idx, "P")
pimg.putpalette(pal.getpalette()[: 63 * 3] + [0, 0, 0])
pimg.save(out + "/scene_p.png", transparency=63)
shown = np.asarray(pimg.convert("RGB")).copy()
shown[:, : w // 3] = 255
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

int hamming(const std::string& a, const std::string& b) {
    return std::popcount(std::stoull(a, nullptr, 16) ^ std::stoull(b, nullptr, 16));
}

// The scorer id the worker must announce for the interpreter's numpy and Pillow.
std::string expected_scorer_id(const std::filesystem::path& dir) {
    return "pixel-v2/" + gf::test::read_file(dir / "versions.txt");
}

class PixelWorkerTest : public WorkerTest {
protected:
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
        return run([](std::shared_ptr<PyWorker> w, std::filesystem::path d, std::vector<std::string> names,
                      std::function<void()> during) -> asio::awaitable<std::map<std::string, ClassifyReply>> {
            std::map<std::string, ClassifyReply> replies;
            auto payload = co_await w->warm_up();
            EXPECT_TRUE(payload);
            if (!payload) co_return replies;
            auto ex = co_await asio::this_coro::executor;
            std::vector<std::pair<std::string, std::future<std::expected<ClassifyReply, std::string>>>> pending;
            for (std::size_t i = 0; i < names.size(); ++i)
                pending.emplace_back(names[i], asio::co_spawn(ex, w->classify("t:" + std::to_string(i), d / names[i]),
                                                              asio::use_future));
            co_await eventually([&] {
                return std::all_of(pending.begin(), pending.end(),
                                   [](auto& f) { return f.second.wait_for(0s) == std::future_status::ready; });
            }, 120000ms);
            during();
            for (auto& [name, f] : pending) {
                if (f.wait_for(0s) != std::future_status::ready) {
                    ADD_FAILURE() << name << ": no reply";
                    continue;
                }
                auto r = f.get();
                EXPECT_TRUE(r) << name;  // every request got its one reply, and it read strictly
                if (r) replies.insert_or_assign(name, std::move(*r));
            }
            EXPECT_EQ((co_await w->status()).state, WorkerState::Up);
            co_await w->shutdown_worker();
            co_return replies;
        }(w, dir.path(), names, std::move(during)));
    }
};

TEST_F(PixelWorkerTest, PixelWorkerScoresImagesHonestly) {
    make(make_images);
    const std::string scorer = expected_scorer_id(dir.path());
    auto w = make_worker(gf::test::source_dir() / "py/worker.py");
    auto payload = run([](std::shared_ptr<PyWorker> w) -> asio::awaitable<std::optional<boost::json::value>> {
        auto p = co_await w->warm_up();
        co_await w->shutdown_worker();
        co_return p;
    }(w));
    ASSERT_TRUE(payload);
    // The score cache is keyed by this id: it names the scoring code and the
    // numpy and Pillow releases, whose decoders and arithmetic the numbers follow.
    EXPECT_EQ(payload->as_object().at("clip_id"), boost::json::value(scorer));
    EXPECT_FALSE(payload->as_object().contains("probe_sha256"));

    auto replies = score_all({"grey.png", "sepia.png", "noise.png", "scene.png", "corrupt.jpg", "not-an-image.png",
                              "missing.png"});
    ASSERT_EQ(replies.size(), 7u);
    for (const auto& [name, r] : replies) EXPECT_EQ(r.model_version, scorer + "|none|-1.000") << name;
    struct Mode {
        const char* file;
        const char* mode;
    };
    for (auto [file, mode] : {Mode{"grey.png", "grayscale"}, Mode{"sepia.png", "monochrome"}, Mode{"noise.png", "color"},
                              Mode{"scene.png", "color"}}) {
        const WorkerOutput& o = replies.at(file).output;
        EXPECT_FALSE(o.error) << file << ": " << o.error.value_or("");
        EXPECT_EQ(o.class_result.color_mode, mode) << file;
        EXPECT_TRUE(!o.phash || o.phash->size() == 16) << file;
        const Scores& s = o.scores;
        for (const auto* f : {&s.chroma_mean, &s.grey_frac, &s.monochrome_conf, &s.glcm_contrast,
                              &s.glcm_homogeneity, &s.stone_tone_delta_e, &s.vuzaviz_heuristic})
            EXPECT_TRUE(f->has_value()) << file;
        EXPECT_TRUE(s.components && s.components->size() == 7) << file;
        EXPECT_FALSE(s.aesthetic || s.vuzaviz_clip || s.vuzaviz_probe || s.materials || s.domain) << file;
        if (s.vuzaviz_heuristic) {
            EXPECT_GE(*s.vuzaviz_heuristic, 0.0f);
            EXPECT_LE(*s.vuzaviz_heuristic, 1.0f);
        }
    }
    EXPECT_TRUE(replies.at("scene.png").output.phash);
    const Scores& grey = replies.at("grey.png").output.scores;
    const Scores& noise = replies.at("noise.png").output.scores;
    EXPECT_LT(*grey.chroma_mean, 1.0f);
    EXPECT_GT(*grey.grey_frac, 0.99f);
    EXPECT_GT(*noise.chroma_mean, 30.0f);
    EXPECT_LT(*noise.monochrome_conf, 0.5f);
    EXPECT_GT(*replies.at("sepia.png").output.scores.monochrome_conf, 0.9f);
    EXPECT_GT(*grey.vuzaviz_heuristic, *noise.vuzaviz_heuristic);  // grey stone beats confetti

    for (const char* bad : {"corrupt.jpg", "not-an-image.png", "missing.png"}) {
        const WorkerOutput& o = replies.at(bad).output;
        EXPECT_TRUE(o.error) << bad;
        EXPECT_FALSE(o.scores.vuzaviz_heuristic) << bad;
    }
    EXPECT_TRUE(logs.contains("Python worker exited"));  // it ends by itself when its input closes
    EXPECT_FALSE(logs.contains("non-protocol worker stdout"));
}

// 16-bit and float samples by their range, CMYK, Lab, grey with alpha, RGBA,
// a palette with a transparent index and 1-bit images all score like the
// 8-bit RGB image a person sees.
TEST_F(PixelWorkerTest, EveryPillowModeScoresLikeItsEightBitRgbTwin) {
    make(make_images);
    struct Case {
        const char* file;
        const char* twin;
    };
    const Case cases[] = {
        {"grey16.png", "grey_twin.png"},  {"grey16.tif", "grey_twin.png"},         {"grey12.pgm", "grey_twin.png"},
        {"greyf.tif", "grey_twin.png"},   {"bits.png", "bits_twin.png"},           {"scene_cmyk.tif", "scene.png"},
        {"scene_lab.tif", "scene.png"},   {"grey_la.png", "grey_la_twin.png"},     {"scene_rgba.png", "scene_rgba_twin.png"},
        {"scene_p.png", "scene_p_twin.png"},
    };
    std::vector<std::string> names;
    for (const auto& c : cases) names.insert(names.end(), {c.file, c.twin});
    auto replies = score_all(names);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " against " + c.twin);
        if (!replies.contains(c.file) || !replies.contains(c.twin)) continue;
        const WorkerOutput& o = replies.at(c.file).output;
        const WorkerOutput& t = replies.at(c.twin).output;
        ASSERT_FALSE(o.error) << *o.error;
        ASSERT_FALSE(t.error) << *t.error;
        const Scores& s = o.scores;
        const Scores& ts = t.scores;
        ASSERT_TRUE(s.components && ts.components && s.chroma_mean && s.vuzaviz_heuristic && s.grey_frac);
        for (const char* key : {"brightness", "contrast"})
            EXPECT_NEAR(s.components->at(key), ts.components->at(key), 0.01) << key;
        EXPECT_NEAR(s.components->at("size"), ts.components->at("size"), 1e-6);
        EXPECT_NEAR(*s.chroma_mean, *ts.chroma_mean, 1.0);
        EXPECT_NEAR(*s.grey_frac, *ts.grey_frac, 0.02);
        EXPECT_NEAR(*s.vuzaviz_heuristic, *ts.vuzaviz_heuristic, 0.02);
        EXPECT_NEAR(*s.stone_tone_delta_e, *ts.stone_tone_delta_e, 1.0);
        EXPECT_EQ(o.class_result.color_mode, t.class_result.color_mode);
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
    const std::vector<std::string> bare{"flat_red.png",  "flat_blue.png",  "flat_green.png", "flat_yellow.png",
                                        "flat_grey.png", "flat_white.png", "flat_beige.png", "grey.png", "grey.jpg"};
    const std::vector<std::string> copies{"scene.jpg", "scene_half.png", "scene_noisy.png", "rot6.jpg", "rot8.png",
                                          "rot3.jpg"};
    const std::vector<std::string> unrelated{"other.png", "noise.png"};
    std::vector<std::string> names{"scene.png"};
    for (const auto* group : {&bare, &copies, &unrelated}) names.insert(names.end(), group->begin(), group->end());
    auto replies = score_all(names);
    ASSERT_EQ(replies.size(), names.size());
    for (const auto& name : bare) {
        EXPECT_FALSE(replies.at(name).output.error) << name;
        EXPECT_FALSE(replies.at(name).output.phash) << name << ": " << replies.at(name).output.phash.value_or("");
    }
    ASSERT_TRUE(replies.at("scene.png").output.phash);
    const std::string& base = *replies.at("scene.png").output.phash;
    for (const auto& name : copies) {
        ASSERT_TRUE(replies.at(name).output.phash) << name;
        EXPECT_LE(hamming(base, *replies.at(name).output.phash), 2) << name;
    }
    for (const auto& name : unrelated) {
        ASSERT_TRUE(replies.at(name).output.phash) << name;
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
        if (!replies.contains(c.file)) continue;
        EXPECT_EQ(replies.at(c.file).output.class_result.color_mode, c.mode) << c.file;
    }
}

// A 612 KB PNG of 14000 x 14000 is refused by its size before it is decoded;
// 8000 x 8000 ones are decoded and shrunk within the decode budget, so four
// threads on them stay under 1 GB resident.
TEST_F(PixelWorkerTest, HugeImagesAreRefusedOrShrunkWithinBoundedMemory) {
    make(make_large_images);
    long peak_kb = -1;
    auto replies = score_all({"huge.png", "big.png", "big1.png", "big2.png", "big3.png"}, [&] {
        peak_kb = gf::test::status_kb(gf::test::child_pid("worker.py"), "VmHWM");
    });
    ASSERT_EQ(replies.size(), 5u);
    EXPECT_EQ(replies.at("huge.png").output.error, "image too large: 14000x14000");
    EXPECT_FALSE(replies.at("huge.png").output.scores.vuzaviz_heuristic);
    for (const char* name : {"big.png", "big1.png", "big2.png", "big3.png"}) {
        const WorkerOutput& big = replies.at(name).output;
        ASSERT_FALSE(big.error) << name << ": " << *big.error;
        ASSERT_TRUE(big.scores.components) << name;
        EXPECT_NEAR(big.scores.components->at("size"), 64.0, 1e-6) << name;
    }
    ASSERT_GT(peak_kb, 0) << "worker process not found";
    EXPECT_LT(peak_kb, 1024L * 1024) << "peak resident kB";
}

// A detector from the Train page over the same numbers: standardisation
// that changes nothing, no weights, so its probability is that of the
// intercept alone.
std::string probe_file(std::string_view kind, std::string_view clip_id, int width, const char* blend) {
    std::string zeros, ones;
    for (int i = 0; i < width; ++i) {
        zeros += i ? ",0" : "0";
        ones += i ? ",1" : "1";
    }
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
        std::filesystem::remove(path);
        if (!c.probe.empty()) gf::test::write_file(path, c.probe);
        auto w = make_worker(gf::test::source_dir() / "py/worker.py", fast_limits(), {},
                             {{"VUZAVIZ_PROBE", path.string()}});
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
        ASSERT_TRUE(s.vuzaviz_heuristic && s.vuzaviz_score);
        if (c.used) {
            EXPECT_EQ(mv.size(), scorer.size() + 2 + 64 + c.blend_part.size()) << "the file's SHA-256";
            ASSERT_TRUE(s.vuzaviz_probe);
            const double p = 1.0 / (1.0 + std::exp(-0.4));
            const double weight = c.blend_part == "0.500" ? 0.5 : 0.85;
            EXPECT_NEAR(*s.vuzaviz_probe, p, 1e-5);
            EXPECT_NEAR(*s.vuzaviz_score, weight * p + (1 - weight) * *s.vuzaviz_heuristic, 1e-5);
        } else {
            EXPECT_TRUE(mv.starts_with(scorer + "|none|")) << mv;
            EXPECT_FALSE(s.vuzaviz_probe);
            EXPECT_EQ(*s.vuzaviz_score, *s.vuzaviz_heuristic);
            EXPECT_TRUE(logs.contains("ignored"));
        }
    }
}

}  // namespace
}  // namespace gf::worker::test
