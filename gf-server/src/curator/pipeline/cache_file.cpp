#include "curator/pipeline/cache_file.hpp"

#include "core/cache_write.hpp"
#include "core/paths.hpp"
#include "curator/pipeline/keep_reject.hpp"
#include "gf/base/atomic_file.hpp"

#include <openssl/evp.h>

#include <functional>

namespace gf::curator {

namespace fs = std::filesystem;

namespace {

constexpr char kHex[] = "0123456789abcdef";

bool exists_quietly(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec) && !ec;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

std::string cache_file_name(std::string_view sha, std::string_view ext) {
    return std::string(sha.substr(0, 16)) + "." + cache_extension(ext);
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& path, std::string_view bytes, StageTimes* times) {
    std::function<void(base::AtomicStep)> done;
    if (times && times->on)
        done = [times](base::AtomicStep step) {
            if (step == base::AtomicStep::write) times->written = stage_now();
            if (step == base::AtomicStep::file_sync) times->file_synced = stage_now();
            if (step == base::AtomicStep::folder_sync) times->folder_synced = stage_now();
        };
    return core::write_cache_file(path, bytes, std::move(done));
}

std::optional<fs::path> find_cached_file(const fs::path& cache_dir, std::string_view recorded) {
    const fs::path rec{std::string(recorded)};
    if (rec.has_filename()) {
        auto p = cache_dir / rec.filename();
        if (exists_quietly(p)) return p;
    }
    const fs::path second = rec.is_absolute() ? rec : core::resolve_path(rec.string());
    if (exists_quietly(second)) return second;
    return std::nullopt;
}

}  // namespace gf::curator
