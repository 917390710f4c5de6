// A Kemono post reply read both ways the search reads one (bare array and
// posts list), then turned into what the search makes of each post.
#include "source/kemono/image_hosts.hpp"
#include "source/kemono/post_tags.hpp"
#include "source/kemono/records.hpp"

#include "gf/client/text.hpp"
#include "promises.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace gf::client;
using namespace gf::client::fuzz;

// Upstream text inside an error is cut to the preview length; the rest of
// an error is a short fixed text and at most a field name or a number.
constexpr std::size_t kErrorBytes = 4 * kPreviewChars + 256;

void check_file(const kemono::FileAttachment& f) {
    if (!f.path) return;
    (void)extension_from_url(*f.path);
    check(kemono::normalise_image_path(*f.path).starts_with("/"), "image path without a leading slash");
}

void check_posts(const std::expected<std::vector<kemono::Post>, std::string>& posts) {
    if (!posts) {
        check(posts.error().size() <= kErrorBytes, "an error quoting too much of the reply");
        check(!posts.error().empty(), "an empty error");
        return;
    }
    for (const kemono::Post& p : *posts) {
        for (const std::string& t : p.tags) {
            check(!t.empty(), "an empty post tag");
            check(trim_unicode(t) == t, "a post tag with white space around it");
            check(gf::base::is_valid_utf8(t), "a post tag that is not UTF-8");
        }
        if (p.content) {
            std::string cleaned = kemono::clean_content(*p.content);
            check(code_points(cleaned) <= 1200, "cleaned content longer than 1200 characters");
            check(gf::base::is_valid_utf8(cleaned), "cleaned content that is not UTF-8");
        }
        for (const std::string& t : kemono::post_tag_set(p)) {
            check(!t.empty(), "an empty tag");
            check(gf::base::is_valid_utf8(t), "a tag that is not UTF-8");
        }
        if (p.file) check_file(*p.file);
        for (const auto& a : p.attachments) check_file(a);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view body(reinterpret_cast<const char*>(data), size);
    check_posts(kemono::read_post_array(body));
    check_posts(kemono::read_posts_list(body));
    return 0;
}
