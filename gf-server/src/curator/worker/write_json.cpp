// Text forms of the protocol: request lines, score records, model version.
#include "curator/worker/protocol.hpp"

#include "gf/base/utf8.hpp"

#include <boost/json/serialize.hpp>

#include <charconv>
#include <cmath>
#include <cstdio>

namespace gf::worker {
namespace {

// Writes a quoted JSON string. Bytes from 0x80 up are copied as they are, so the caller must pass
// valid UTF-8 for the output to be valid JSON.
void append_string(std::string& out, std::string_view s) {
    out.push_back('"');
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case 0x08: out += "\\b"; break;
            case 0x09: out += "\\t"; break;
            case 0x0A: out += "\\n"; break;
            case 0x0C: out += "\\f"; break;
            case 0x0D: out += "\\r"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out.push_back(static_cast<char>(c));
                }
        }
    }
    out.push_back('"');
}

void append_float(std::string& out, float f) {
    // JSON has no form for NaN or infinity, so both become null.
    if (!std::isfinite(f)) {
        out += "null";
        return;
    }
    char buf[32];
    // Without a precision, to_chars gives the shortest text that reads back as the same float:
    // 0.1f gives 0.1 and 1.0f gives 1. That always fits in 32 bytes, so ec needs no check.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
    out.append(buf, end);
}

// Writes `"key":value,` members in order; the caller closes the object.
struct ObjectWriter {
    std::string& out;
    bool first = true;
    // The comma goes before every key but the first, so no trailing comma has to be removed.
    // Exactly one value must follow each call, written by the caller if it is not one of the
    // methods below.
    void key(std::string_view k) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, k);
        out.push_back(':');
    }
    void number(std::string_view k, float v) {
        key(k);
        append_float(out, v);
    }
    // The record's numbers are floats widened: narrowing is exact and keeps
    // the worker's own shortest text.
    void number(std::string_view k, const std::optional<double>& v) {
        key(k);
        // 0.1f widened to double would print as 0.10000000149011612; as a float it prints as 0.1
        // again. An absent value keeps its key and gets null.
        if (v) append_float(out, static_cast<float>(*v));
        else out += "null";
    }
    void text(std::string_view k, const std::optional<std::string>& v) {
        key(k);
        if (v) append_string(out, *v);
        else out += "null";
    }
    void boolean(std::string_view k, const std::optional<bool>& v) {
        key(k);
        out += v ? (*v ? "true" : "false") : "null";
    }
    void value(std::string_view k, const std::optional<boost::json::value>& v) {
        key(k);
        out += v ? boost::json::serialize(*v) : "null";
    }
};

}  // namespace

// Builds one request as one line. A line break inside the id or path is escaped by append_string,
// so the only raw newline is the one that ends the request.
std::string format_request(std::string_view id, const std::filesystem::path& path) {
    std::string line;
    // The fixed characters, newline included, come to 20, which leaves 4 spare for escapes; more
    // escapes just make the string grow.
    line.reserve(id.size() + path.native().size() + 24);
    line += '{';
    append_string(line, "id");
    line += ':';
    append_string(line, id);
    line += ',';
    append_string(line, "path");
    line += ':';
    append_string(line, base::lossy_utf8(path.native()));
    line += "}\n";
    return line;
}

// Appends to out without clearing it, so a record can be placed inside a larger text. Keys keep
// this fixed order, and absent optional values appear as null rather than being left out.
void append_scores_json(std::string& out, const Scores& s) {
    out.push_back('{');
    ObjectWriter w{out};
    w.number("aesthetic", s.aesthetic);
    w.number("vuzaviz_score", s.vuzaviz_score);
    w.number("vuzaviz_clip", s.clip);
    w.number("vuzaviz_probe", s.probe);
    w.number("vuzaviz_heuristic", s.heuristic);
    w.number("monochrome_conf", s.monochrome_conf);
    w.number("chroma_mean", s.chroma_mean);
    w.number("grey_frac", s.grey_frac);
    w.number("stone_tone_delta_e", s.stone_tone_delta_e);
    w.number("glcm_contrast", s.glcm_contrast);
    w.number("glcm_homogeneity", s.glcm_homogeneity);
    // The value is written by hand after the key. The nested object gets its own writer because
    // the comma state belongs to one object; w continues correctly afterwards.
    w.key("components");
    if (s.components) {
        out.push_back('{');
        ObjectWriter c{out};
        for (const auto& [name, v] : *s.components) c.number(name, v);
        out.push_back('}');
    } else {
        out += "null";
    }
    w.number("region_score", s.region_score);
    w.number("region_coverage", s.region_coverage);
    w.value("regions", s.regions);
    w.key("materials");
    // An empty list gives [], while an absent one gives null, so readers can tell the two apart.
    if (s.materials) {
        out.push_back('[');
        bool first = true;
        for (const auto& m : *s.materials) {
            if (!first) out.push_back(',');
            first = false;
            out.push_back('{');
            // A new writer for each element restarts the comma state inside its braces; the outer
            // first flag separates the elements.
            ObjectWriter mw{out};
            mw.text("name", m.name);
            mw.number("score", m.score);
            out.push_back('}');
        }
        out.push_back(']');
    } else {
        out += "null";
    }
    w.text("domain", s.domain);
    w.number("domain_conf", s.domain_conf);
    w.number("stone_material_conf", s.stone_material_conf);
    out.push_back('}');
}

void append_class_json(std::string& out, const ClassResult& c) {
    out.push_back('{');
    ObjectWriter w{out};
    w.text("color_mode", c.color_mode);
    w.text("style", c.style);
    w.key("subjects");
    // A count of 0 is written as 0; only an absent count becomes null.
    out += c.subjects ? std::to_string(*c.subjects) : "null";
    w.boolean("is_photo", c.is_photo);
    w.boolean("has_text", c.has_text);
    w.text("rating", c.rating);
    out.push_back('}');
}

std::string scores_json(const Scores& s) {
    std::string out;
    append_scores_json(out, s);
    return out;
}

std::string class_json(const ClassResult& c) {
    std::string out;
    append_class_json(out, c);
    return out;
}

std::string model_version_of(const std::optional<boost::json::value>& payload) {
    if (!payload) return "unknown";
    std::string clip = "?", probe = "none";
    double blend = -1.0;
    if (const auto* o = payload->if_object()) {
        // A field that is missing or has another type keeps its default instead of raising an
        // error.
        if (auto it = o->find("clip_id"); it != o->end() && it->value().is_string())
            clip = std::string(it->value().get_string());
        if (auto it = o->find("probe_sha256"); it != o->end() && it->value().is_string())
            probe = std::string(it->value().get_string());
        if (auto it = o->find("blend"); it != o->end() && it->value().is_object()) {
            const auto& b = it->value().get_object();
            // is_number also accepts integers, so a blend of 1 becomes 1.000.
            if (auto p = b.find("probe"); p != b.end() && p->value().is_number()) blend = p->value().to_number<double>();
        }
    }
    char buf[64];
    // Three decimals are kept, so blends of 0.2501 and 0.2504 give the same version text.
    std::snprintf(buf, sizeof buf, "%.3f", blend);
    return clip + "|" + probe + "|" + buf;
}

}  // namespace gf::worker
