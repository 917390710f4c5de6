// The real scoring script (py/worker.py) through the supervisor.
#include "worker_fixture.hpp"
#include "support/program.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <future>

namespace gf::worker::test {
namespace {

// Test images drawn with numpy and Pillow by the same interpreter the worker uses.
constexpr const char* make_images = R"PY(
import sys
import numpy as np
from PIL import Image
out = sys.argv[1]
rng = np.random.default_rng(7)
h = w = 384
y, x = np.mgrid[0:h, 0:w] / w
grad = np.tile(np.linspace(0, 255, w), (h, 1)).astype(np.uint8)
Image.fromarray(grad, "L").convert("RGB").save(out + "/grey.png")
tone = np.clip(0.15 + 0.7 * x + 0.1 * rng.standard_normal((h, w)), 0, 1)
sepia = np.stack([tone * 240, tone * 200, tone * 145], -1).astype(np.uint8)
Image.fromarray(sepia, "RGB").save(out + "/sepia.png")
Image.fromarray(rng.integers(0, 256, (h, w, 3), dtype=np.uint8), "RGB").save(out + "/noise.png")
# A scene with large structure: soft blobs over a tilted gradient.
scene = 0.4 * (x + y)
for cx, cy, r, v in [(0.3, 0.3, 0.15, 0.8), (0.7, 0.6, 0.2, -0.5), (0.4, 0.8, 0.1, 0.6)]:
    scene += v * np.exp(-((x - cx) ** 2 + (y - cy) ** 2) / (2 * r * r))
scene = (np.clip(scene, 0, 1) * 255).astype(np.uint8)
rgb = np.stack([scene, np.flipud(scene), 255 - scene], -1)
img = Image.fromarray(rgb, "RGB")
img.save(out + "/scene.png")
img.save(out + "/scene.jpg", quality=70)
img.resize((w // 2, h // 2), Image.Resampling.LANCZOS).save(out + "/scene_half.png")
other = (np.clip(0.5 + 0.5 * np.sin(12 * x) * np.cos(9 * y), 0, 1) * 255).astype(np.uint8)
Image.fromarray(np.stack([other, other, 255 - other], -1), "RGB").save(out + "/other.png")
data = open(out + "/scene.jpg", "rb").read()
open(out + "/corrupt.jpg", "wb").write(data[:600])
open(out + "/not-an-image.png", "wb").write(b"hello")
)PY";

int hamming(const std::string& a, const std::string& b) {
    return std::popcount(std::stoull(a, nullptr, 16) ^ std::stoull(b, nullptr, 16));
}

TEST_F(WorkerTest, PixelWorkerScoresImagesHonestly) {
    gf::test::write_file(dir / "make_images.py", make_images);
    std::string cmd = std::string(python) + " " + (dir / "make_images.py").string() + " " + dir.path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);

    auto w = make_worker(gf::test::source_dir() / "py/worker.py");
    run([](std::shared_ptr<PyWorker> w, std::filesystem::path d) -> asio::awaitable<void> {
        auto payload = co_await w->warm_up();
        EXPECT_TRUE(payload);
        if (!payload) co_return;
        const auto& p = payload->as_object();
        EXPECT_EQ(p.at("clip_id"), boost::json::value("pixel-v1"));
        EXPECT_FALSE(p.contains("probe_sha256"));
        EXPECT_EQ(co_await w->score_state(), ScoreState::scored);

        std::map<std::string, ClassifyReply> replies;
        auto ex = co_await asio::this_coro::executor;
        std::vector<std::pair<std::string, std::future<std::optional<ClassifyReply>>>> pending;
        for (const char* name : {"grey.png", "sepia.png", "noise.png", "scene.png", "scene.jpg", "scene_half.png",
                                 "other.png", "corrupt.jpg", "not-an-image.png", "missing.png"})
            pending.emplace_back(name, asio::co_spawn(ex, w->classify(std::string("t:") + name, d / name), asio::use_future));
        co_await eventually([&] {
            return std::all_of(pending.begin(), pending.end(),
                               [](auto& f) { return f.second.wait_for(0s) == std::future_status::ready; });
        });
        for (auto& [name, f] : pending) {
            auto r = f.get();
            EXPECT_TRUE(r) << name;  // every request got its one reply, and it read strictly
            if (r) replies.emplace(name, std::move(*r));
        }
        if (replies.size() != pending.size()) co_return;

        for (const auto& [name, r] : replies) EXPECT_EQ(r.model_version, "pixel-v1|none|-1.000") << name;
        struct Mode {
            const char* file;
            const char* mode;
        };
        for (auto [file, mode] : {Mode{"grey.png", "grayscale"}, Mode{"sepia.png", "monochrome"}, Mode{"noise.png", "color"},
                                  Mode{"scene.png", "color"}}) {
            const WorkerOutput& o = replies.at(file).output;
            EXPECT_FALSE(o.error) << file << ": " << o.error.value_or("");
            EXPECT_EQ(o.class_result.color_mode, mode) << file;
            EXPECT_TRUE(o.phash && o.phash->size() == 16) << file;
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
        const Scores& grey = replies.at("grey.png").output.scores;
        const Scores& noise = replies.at("noise.png").output.scores;
        EXPECT_LT(*grey.chroma_mean, 1.0f);
        EXPECT_GT(*grey.grey_frac, 0.99f);
        EXPECT_GT(*noise.chroma_mean, 30.0f);
        EXPECT_LT(*noise.monochrome_conf, 0.5f);
        EXPECT_GT(*replies.at("sepia.png").output.scores.monochrome_conf, 0.9f);
        EXPECT_GT(*grey.vuzaviz_heuristic, *noise.vuzaviz_heuristic);  // grey stone beats confetti

        const std::string& base = *replies.at("scene.png").output.phash;
        EXPECT_LE(hamming(base, *replies.at("scene.jpg").output.phash), 10);
        EXPECT_LE(hamming(base, *replies.at("scene_half.png").output.phash), 10);
        EXPECT_GT(hamming(base, *replies.at("other.png").output.phash), 10);

        for (const char* bad : {"corrupt.jpg", "not-an-image.png", "missing.png"}) {
            const WorkerOutput& o = replies.at(bad).output;
            EXPECT_TRUE(o.error) << bad;
            EXPECT_FALSE(o.scores.vuzaviz_heuristic) << bad;
        }
        EXPECT_EQ((co_await w->status()).state, WorkerState::Up);
        co_await w->shutdown_worker();
    }(w, dir.path()));
    EXPECT_TRUE(logs.contains("Python worker exited"));  // it ends by itself when its input closes
    EXPECT_FALSE(logs.contains("non-protocol worker stdout"));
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

TEST_F(WorkerTest, PixelWorkerAppliesATrainedDetectorAndIgnoresOneItCannotUse) {
    gf::test::write_file(dir / "make_images.py", make_images);
    std::string cmd = std::string(python) + " " + (dir / "make_images.py").string() + " " + dir.path().string();
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    struct Case {
        std::string name, probe;  // probe text; empty: no file at all
        bool used;
        std::string blend_part;   // last part of the model version
    };
    const std::vector<Case> cases{
        {"blend 0.5", probe_file("pixel_probe", "pixel-v1", 13, R"(,"blend":{"probe":0.5,"heuristic":0.5})"), true, "0.500"},
        {"no blend", probe_file("pixel_probe", "pixel-v1", 13, ""), true, "0.850"},
        {"other scorer", probe_file("pixel_probe", "pixel-v2", 13, ""), false, "-1.000"},
        {"other kind", probe_file("clip_probe", "pixel-v1", 13, ""), false, "-1.000"},
        {"short rows", probe_file("pixel_probe", "pixel-v1", 12, ""), false, "-1.000"},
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
        auto reply = run([](std::shared_ptr<PyWorker> w, std::filesystem::path img) -> asio::awaitable<std::optional<ClassifyReply>> {
            auto r = co_await w->classify("t:grey", img);
            co_await w->shutdown_worker();
            co_return r;
        }(w, dir / "grey.png"));
        ASSERT_TRUE(reply);
        const auto& mv = reply->model_version;
        const auto& s = reply->output.scores;
        EXPECT_TRUE(mv.starts_with("pixel-v1|")) << mv;
        EXPECT_TRUE(mv.ends_with("|" + c.blend_part)) << mv;
        ASSERT_TRUE(s.vuzaviz_heuristic && s.vuzaviz_score);
        if (c.used) {
            EXPECT_EQ(mv.size(), std::string("pixel-v1||").size() + 64 + c.blend_part.size()) << "the file's SHA-256";
            ASSERT_TRUE(s.vuzaviz_probe);
            const double p = 1.0 / (1.0 + std::exp(-0.4));
            const double weight = c.blend_part == "0.500" ? 0.5 : 0.85;
            EXPECT_NEAR(*s.vuzaviz_probe, p, 1e-5);
            EXPECT_NEAR(*s.vuzaviz_score, weight * p + (1 - weight) * *s.vuzaviz_heuristic, 1e-5);
        } else {
            EXPECT_TRUE(mv.starts_with("pixel-v1|none|")) << mv;
            EXPECT_FALSE(s.vuzaviz_probe);
            EXPECT_EQ(*s.vuzaviz_score, *s.vuzaviz_heuristic);
            EXPECT_TRUE(logs.contains("ignored"));
        }
    }
}

}  // namespace
}  // namespace gf::worker::test
