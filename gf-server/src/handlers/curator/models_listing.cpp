/*
 * Gathers candidate model files from two folders and one configured path, drops duplicates by
 * resolved path, and turns the candidates that hold a probe model into JSON summaries. The listing
 * step looks only at names and file types; contents are read afterwards by read_probe_file, so a
 * listed file can still yield no summary. collect_models keeps listing order, and ordering by age
 * is a separate call to sort_newest_first, which relies on the "modified" member that
 * model_summary writes.
 */
#include "handlers/curator/models_listing.hpp"

#include "core/config.hpp"
#include "core/paths.hpp"
#include "core/regular_file.hpp"
#include "core/settings.hpp"
#include "gf/base/utf8.hpp"

#include <boost/json/parse.hpp>

#include <sys/stat.h>

#include <algorithm>

namespace gf::handlers {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// A dot that is not the first character, followed by exactly "json".
bool has_json_extension(const std::string& name) {
    // With "a.json" the dot is at 1 and the rest matches; ".json" has its dot at 0 and is refused,
    // and "a.json.bak" compares "bak". Case matters, so "a.JSON" is refused too.
    auto dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "json") == 0;
}

bool is_regular(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows links
}

void scan_folder(const fs::path& folder, std::vector<fs::path>& out) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    // The error_code form of increment keeps a read failure midway from throwing; paths already
    // collected stay in `out`.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const fs::path& p = it->path();
        if (has_json_extension(p.filename().string()) && is_regular(p)) out.push_back(p);
    }
}

// Model files are JSON of a few megabytes at most; one swapped for a FIFO
// or something huge after the listing looked at it is skipped.
constexpr std::uint64_t max_model_bytes = std::uint64_t{256} << 20;

std::optional<std::string> read_whole(const fs::path& p) {
    // The limit works out to 256 * 1048576 = 268435456 bytes.
    auto text = core::read_regular_file(p, max_model_bytes, core::Links::follow);
    if (!text) return std::nullopt;
    return std::move(*text);
}

// Whole seconds since 1970; a failed stat or an earlier time gives 0, which sorts last.
std::uint64_t modified_secs(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtime);
}

// An absent key becomes null, so a summary has the same members whatever the file leaves out.
json::value member_or_null(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? json::value(nullptr) : it->value();
}

}  // namespace

fs::path canonical_or_self(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    return ec ? p : c;
}

std::vector<fs::path> list_model_files(const fs::path& home, const std::string& probe_setting) {
    std::vector<fs::path> found;
    scan_folder(home, found);
    scan_folder(home / "models", found);
    fs::path configured = core::resolve_path(probe_setting, home);
    // The configured file skips the extension test that the folder scans apply, so it may have any
    // name.
    if (is_regular(configured)) found.push_back(configured);

    std::vector<fs::path> out;
    std::vector<fs::path> seen;
    // Duplicates are judged by resolved path, but the path as first spelled is returned. If
    // models/b.json links to a.json in the app folder, a.json is kept and the link is dropped.
    for (auto& p : found) {
        auto c = canonical_or_self(p);
        if (std::find(seen.begin(), seen.end(), c) != seen.end()) continue;
        seen.push_back(std::move(c));
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<fs::path> list_model_files() {
    return list_model_files(config::home(), core::env_or("VUZAVIZ_PROBE", "vuzaviz_probe.json"));
}

std::optional<ProbeFile> read_probe_file(const fs::path& p) {
    auto text = read_whole(p);
    if (!text || !base::is_valid_utf8(*text)) return std::nullopt;
    std::error_code ec;
    json::value v = json::parse(*text, ec);
    if (ec || !v.is_object() || !v.get_object().contains("coef")) return std::nullopt;
    return ProbeFile{std::move(v.get_object()), text->size()};
}

std::optional<json::object> model_summary(const fs::path& p) {
    auto probe = read_probe_file(p);
    if (!probe) return std::nullopt;
    const json::object& top = probe->top;
    json::value meta = member_or_null(top, "meta");
    // Null when "meta" is absent or not an object; from_meta then yields null for each key instead
    // of failing. The pointer refers to the local copy, so `meta` must outlive it.
    const json::object* m = meta.if_object();
    auto from_meta = [&](std::string_view key) { return m ? member_or_null(*m, key) : json::value(nullptr); };

    json::object s;
    s["blend"] = from_meta("blend");
    s["bytes"] = static_cast<std::uint64_t>(probe->bytes);
    s["clip_id"] = member_or_null(top, "clip_id");
    s["cv_auc"] = from_meta("cv_auc");
    s["dim"] = member_or_null(top, "dim");
    s["modified"] = modified_secs(p);
    s["n_neg"] = from_meta("n_neg");
    s["n_pos"] = from_meta("n_pos");
    if (p.has_filename())
        s["name"] = base::lossy_utf8(p.filename().native());
    else
        s["name"] = nullptr;
    s["path"] = base::lossy_utf8(p.native());
    return s;
}

namespace {

std::uint64_t model_sort_key(const json::object& summary) {
    auto it = summary.find("modified");
    if (it == summary.end()) return 0;
    const json::value& v = it->value();
    // Both integer kinds are accepted because model_summary stores an unsigned value, while
    // Boost.JSON parses ordinary integers as signed.
    if (v.is_uint64()) return v.get_uint64();
    if (v.is_int64() && v.get_int64() >= 0) return static_cast<std::uint64_t>(v.get_int64());
    return 0;
}

}  // namespace

void sort_newest_first(std::vector<json::object>& models) {
    // Times 5, 9, 5 come out as 9, then the two fives in their earlier order.
    std::stable_sort(models.begin(), models.end(), [](const json::object& a, const json::object& b) {
        return model_sort_key(a) > model_sort_key(b);
    });
}

std::vector<json::object> collect_models() {
    std::vector<json::object> out;
    for (const auto& p : list_model_files())
        if (auto s = model_summary(p)) out.push_back(std::move(*s));
    return out;
}

}  // namespace gf::handlers
