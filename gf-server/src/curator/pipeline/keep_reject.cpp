/*
 * Turns a worker's partial scores into one blended score and then into a keep or reject decision
 * with its reasons. blend_score writes its result back into the scores, and decide reads it from
 * there, so the blend has to come first; it changes no partial score, which lets the veto rules in
 * decide still compare the raw ones. The two remaining functions validate text: one reads a
 * perceptual hash, the other a file extension. Nothing here keeps state between calls.
 */
#include "curator/pipeline/keep_reject.hpp"

#include "curator/pipeline/unicode_space.hpp"
#include "gf/base/white_space.hpp"

#include <fmt/format.h>

#include <cmath>

namespace gf::curator {

namespace {

// NaN stays NaN: every comparison with it is false, so neither branch fires.
float clamp01(float w) {
    if (w < 0.0f) return 0.0f;
    if (w > 1.0f) return 1.0f;
    return w;
}

// The rule works in single precision, as the worker does: the record's
// numbers are floats widened, so this narrowing is exact.
std::optional<float> single(const std::optional<double>& v) {
    if (!v) return std::nullopt;
    return static_cast<float>(*v);
}

// The words are joined again with single spaces, so the spacing of the input is lost: "a  b c d e
// f g" gives "a b c d e f". Fewer than six words come back whole, and empty text gives an empty
// string.
std::string first_six_words(std::string_view text) {
    std::string out;
    int words = 0;
    for (auto& w : split_unicode_words(text)) {
        if (words == 6) break;
        if (words++) out += ' ';
        out += w;
    }
    return out;
}

// The match is exact and case-sensitive, and a missing rating does not count as nsfw.
bool is_nsfw_rating(const std::optional<std::string>& r) {
    return r && (*r == "nsfw" || *r == "questionable" || *r == "explicit");
}

}  // namespace

// With the default settings, probe 0.8 and region 0.6 give a base of 0.7 (region_weight 0.5), and
// heuristic 0.2 then gives 0.7 * 0.85 + 0.15 * 0.2 = 0.625. The weight belongs to whichever score
// supplied the base, and the heuristic takes what is left of it.
void blend_score(const DecisionSettings& s, worker::Scores& sc) {
    const auto probe = single(sc.probe), clip = single(sc.clip), heuristic = single(sc.heuristic);
    const auto region_score = single(sc.region_score), region_coverage = single(sc.region_coverage);
    std::optional<float> base;
    float w = 0.0f;
    if (probe) {
        base = *probe;
        w = s.probe_weight;
    } else if (clip) {
        base = *clip;
        w = s.zeroshot_weight;
    }
    // A region score without a coverage figure is used; a known coverage below the minimum
    // discards it.
    const bool region = region_score && (!region_coverage || *region_coverage >= s.region_min_coverage);
    if (base) {
        if (region) {
            const float r = clamp01(s.region_weight);
            *base = *base * (1.0f - r) + r * *region_score;
        }
    } else if (region) {
        base = *region_score;
        w = s.probe_weight;
    } else {
        // With neither base nor region the heuristic stands alone, unweighted. If that is missing
        // too, the worker's own score stays.
        if (heuristic) sc.vuzaviz_score = *heuristic;
        return;
    }
    float score = *base;
    if (heuristic) {
        const float wc = clamp01(w);
        score = *base * wc + (1.0f - wc) * *heuristic;
    }
    sc.vuzaviz_score = score;
}

// Each rule that fails adds its own reason, so one item can carry several, in the order of the
// checks below.
KeepDecision decide(const DecisionSettings& s, const worker::Scores& sc, const worker::ClassResult& cls,
                    worker::ScoreState state, const std::optional<std::string>& worker_error) {
    KeepDecision d;
    auto& r = d.reasons;
    if (worker_error) r.push_back("worker-error:" + first_six_words(*worker_error));

    if (const auto v = single(sc.vuzaviz_score)) {
        if (*v < s.vuzaviz_threshold) r.push_back(fmt::format("vuzaviz<{:.2f}", s.vuzaviz_threshold));
        // Review is independent of the verdict: at threshold 0.7 and band 0.1, a score of 0.625 is
        // rejected and also marked for review, and 0.75 is kept and marked.
        d.needs_review = std::fabs(*v - s.vuzaviz_threshold) <= s.review_band;
    } else if (state == worker::ScoreState::worker_down) {
        d.needs_review = true;
        // An item left unscored by a worker that is down is marked for review either way;
        // keep_unscored decides just whether it is also rejected. With scoring off, a missing
        // score is no reason at all.
        if (!s.keep_unscored) r.push_back("unscored-worker-down");
    } else if (state == worker::ScoreState::scored) {
        r.push_back("unscored");
    }

    const auto sem = sc.probe ? single(sc.probe) : single(sc.clip);
    const auto heur = single(sc.heuristic);
    // The vetoes catch a strong disagreement between the semantic score and the heuristic, which
    // the blend would average away. At the defaults, 0.2 against 0.6 is a clip-veto and 0.9
    // against 0.05 a heur-veto. Values equal to a limit do not trigger.
    if (sem && heur) {
        const float se = *sem, he = *heur;
        if (se < s.clip_veto_semantic && he > s.clip_veto_heuristic)
            r.push_back(fmt::format("clip-veto(sem={:.2f},heur={:.2f})", se, he));
        else if (se > s.heur_veto_semantic && he < s.heur_veto_heuristic)
            r.push_back(fmt::format("heur-veto(sem={:.2f},heur={:.2f})", se, he));
    }

    const auto stone = single(sc.stone_material_conf), aesthetic = single(sc.aesthetic);
    if (s.min_stone_material > 0.0f && stone && *stone < s.min_stone_material)
        r.push_back(fmt::format("not-stone-material({:.2f})", *stone));
    if (aesthetic && *aesthetic < s.min_aesthetic) r.push_back(fmt::format("aesthetic<{:.2f}", s.min_aesthetic));
    if (!s.allow_nsfw && is_nsfw_rating(cls.rating)) r.push_back("nsfw");
    if (cls.is_photo && *cls.is_photo) r.push_back("photo");

    d.keep = r.empty();
    return d;
}

std::optional<std::uint64_t> parse_phash(std::string_view text) {
    const auto t = base::trim_white_space(text);
    // Sixteen digits fill exactly 64 bits, so the shift below never pushes a digit out. Shorter
    // text gives a small number: "1f" is 1, then 1 * 16 + 15 = 31.
    if (t.empty() || t.size() > 16) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        int d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return std::nullopt;
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

std::string cache_extension(std::string_view ext) {
    std::string t(base::trim_white_space(ext));
    for (auto& c : t)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The length is checked after trimming, so " JPG " becomes "jpg". A leading dot is not
    // stripped: ".jpg" fails the character test below and gives "bin".
    if (t.empty() || t.size() > 5) return "bin";
    for (unsigned char c : t)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "bin";
    return t;
}

}  // namespace gf::curator
