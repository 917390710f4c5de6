// Build step: every web asset gzipped (level 9) and in brotli (quality 11)
// as the program serves it, scripts with their imports versioned, so the
// program compresses no asset while it starts or serves.
//   precompress <out dir> <root> <file>...
// For the i-th file (counted over all files given) under <root>/assets/ it
// writes <out dir>/<i>.gz and <out dir>/<i>.br; the version the scripts were
// written under goes to <out dir>/version.
#include "http/pack.hpp"
#include "pages/asset_version.hpp"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: precompress <out dir> <root> <file>...\n");
        return 2;
    }
    const fs::path out_dir = argv[1];
    const fs::path root = argv[2];
    struct Asset {
        std::size_t index;
        std::string name, bytes;
    };
    std::vector<Asset> assets;
    std::uint64_t h = gf::pages::asset_hash_start;
    for (int i = 3; i < argc; ++i) {
        const std::string name = fs::path(argv[i]).lexically_relative(root).generic_string();
        if (!name.starts_with("assets/")) continue;
        auto bytes = read_file(argv[i]);
        if (!bytes) {
            std::fprintf(stderr, "precompress: cannot read %s\n", argv[i]);
            return 1;
        }
        gf::pages::mix_asset(h, name, *bytes);
        assets.push_back({static_cast<std::size_t>(i - 3), name, std::move(*bytes)});
    }
    const std::string version = gf::pages::asset_version_text(h);
    std::error_code ec;
    fs::create_directories(out_dir, ec);
    for (const auto& a : assets) {
        const std::string served = gf::pages::served_asset_bytes(a.name, a.bytes, version);
        const std::string gz = gf::http::gzip(served, 9);
        const std::string br = gf::http::brotli(served, BROTLI_MAX_QUALITY);
        const std::string stem = std::to_string(a.index);
        if ((gz.empty() || br.empty()) && !served.empty()) {
            std::fprintf(stderr, "precompress: cannot pack %s\n", a.name.c_str());
            return 1;
        }
        if (!write_file(out_dir / (stem + ".gz"), gz) || !write_file(out_dir / (stem + ".br"), br)) {
            std::fprintf(stderr, "precompress: cannot pack %s\n", a.name.c_str());
            return 1;
        }
    }
    if (!write_file(out_dir / "version", version)) {
        std::fprintf(stderr, "precompress: cannot write the version\n");
        return 1;
    }
    return 0;
}
