#pragma once
// A Kemono-style archive on loopback for whole-run benchmarks: `hits` posts
// in pages of 50, each with one image, and a worker that answers at once.
#include "gf/client/multi.hpp"
#include "gf/client/source/kemono.hpp"
#include "support/fake_upstream.hpp"
#include "support/image_bytes.hpp"

#include <boost/asio.hpp>

#include <memory>
#include <string>
#include <vector>

namespace gf::bench {

inline constexpr const char* instant_worker = R"PY(
import json, sys
sys.stdout.write(json.dumps({"id": "__ready__", "provenance": {"clip_id": "bench"}}) + "\n")
sys.stdout.flush()
for line in sys.stdin:
    req = json.loads(line)
    sys.stdout.write(json.dumps({"id": req["id"], "scores": {"vuzaviz_probe": 0.9, "vuzaviz_heuristic": 0.5},
                                 "phash": "%016x" % (hash(req["id"]) & 0xffffffffffffffff)}) + "\n")
    sys.stdout.flush()
)PY";

// Images (PNGs) are served from `images` in turn; with fewer images than hits
// each body gets its name in a private chunk so every download is distinct
// content and still a whole image.
inline void serve_fake_archive(gf::test::FakeUpstream& up, int hits, const std::vector<std::string>& images) {
    up.on("*", "/api/v1/posts", [hits](const gf::test::RecordedRequest& r) {
        const int o = std::stoi(r.param("o").value_or("0"));
        std::string body = "{\"posts\":[";
        for (int i = o; i < hits && i < o + 50; ++i) {
            if (i > o) body += ",";
            body += "{\"id\":\"" + std::to_string(i) + "\",\"user\":\"u\",\"service\":\"patreon\",\"title\":\"stone\","
                    "\"file\":{\"name\":\"a.png\",\"path\":\"/img/" + std::to_string(i) + ".png\"}}";
        }
        return gf::test::FakeReply::json(body + "]}");
    });
    up.fallback([&images, hits](const gf::test::RecordedRequest& r) {
        const auto name = r.path.substr(r.path.rfind('/') + 1);
        const int i = std::stoi(name);
        const auto& png = images[static_cast<std::size_t>(i) % images.size()];
        return gf::test::FakeReply::text(
            images.size() < static_cast<std::size_t>(hits) ? gf::test::png_tagged(png, name) : png, 200, "image/png");
    });
}

// The archive as the only source, unpaced.
inline std::shared_ptr<client::MultiSource> archive_source(const boost::asio::any_io_executor& ex,
                                                           const gf::test::FakeUpstream& up) {
    auto c = client::ClientConfig::defaults();
    c.api_base_url = boost::urls::url(up.origin());
    c.min_page_delay_ms = 0;
    c.skip_thumbnail = true;
    auto k = client::KemonoSource::create(ex, c);
    return *client::MultiSource::create({{"kemono", *k}}, "kemono");
}

}  // namespace gf::bench
