// libFuzzer target: any bytes as one stdout line of the Python worker, read as
// the reader task does (CR dropped, UTF-8 checked, trimmed) by parse_output.
// An accepted line must write back as score and class JSON that reads back
// to the same records, and a refusal must say where and why.
#include "curator/worker/protocol.hpp"

#include "gf/base/escape.hpp"
#include "gf/base/utf8.hpp"
#include "gf/base/white_space.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace gf::worker;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

bool finite(const std::optional<double>& f) { return !f || std::isfinite(*f); }

// Infinities are written as null, so only finite records can come back whole.
bool all_finite(const Scores& s) {
    for (const auto* f : {&s.aesthetic, &s.vuzaviz_score, &s.clip, &s.probe, &s.heuristic,
                          &s.monochrome_conf, &s.chroma_mean, &s.grey_frac, &s.stone_tone_delta_e, &s.glcm_contrast,
                          &s.glcm_homogeneity, &s.region_score, &s.region_coverage, &s.domain_conf,
                          &s.stone_material_conf})
        if (!finite(*f)) return false;
    if (s.components)
        for (const auto& [name, v] : *s.components)
            if (!std::isfinite(v)) return false;
    if (s.materials)
        for (const auto& m : *s.materials)
            if (!std::isfinite(m.score)) return false;
    return true;
}

void append_text(std::string& out, std::string_view key, const std::optional<std::string>& v) {
    out += ",\"";
    out += key;
    out += "\":";
    out += v ? boost::json::serialize(boost::json::string(*v)) : "null";
}

void check_accepted(const WorkerOutput& out) {
    const std::string scores = scores_json(out.scores);
    const std::string cls = class_json(out.class_result);
    // The reader takes 127 levels, deeper than Boost.JSON's default.
    boost::json::parse_options deep;
    deep.max_depth = 256;
    boost::json::error_code ec;
    boost::json::parse(scores, ec, {}, deep);
    check(!ec);
    boost::json::parse(cls, ec, {}, deep);
    check(!ec);
    (void)model_version_of(out.provenance);

    if (!all_finite(out.scores)) return;
    std::string line = "{\"id\":" + boost::json::serialize(boost::json::string(out.id));
    line += ",\"class\":" + cls + ",\"scores\":" + scores;
    append_text(line, "phash", out.phash);
    append_text(line, "error", out.error);
    line += ",\"provenance\":";
    line += out.provenance ? boost::json::serialize(*out.provenance) : "null";
    line += '}';
    auto again = parse_output(line);
    check(again.has_value());
    check(*again == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    // What the log shows of any line: no control character but the tab.
    for (unsigned char c : gf::base::escape_controls(bytes)) check(c == '\t' || (c >= 0x20 && c != 0x7F));
    check(gf::base::is_valid_utf8(gf::base::lossy_utf8(bytes)));

    if (!bytes.empty() && bytes.back() == '\r') bytes.remove_suffix(1);
    if (!gf::base::is_valid_utf8(bytes)) return 0;
    const std::string_view line = gf::base::trim_white_space(bytes);
    if (line.empty()) return 0;
    auto parsed = parse_output(line);
    if (parsed) {
        check_accepted(*parsed);
    } else {
        const ParseError& e = parsed.error();
        check(!e.message.empty());
        check(e.line >= 1 && e.column >= 1 && e.line + e.column <= line.size() + 2);
        check(!e.describe().empty());
    }
    return 0;
}
