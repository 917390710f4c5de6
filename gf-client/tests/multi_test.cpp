#include "gf/client/multi.hpp"

#include "support/image_bytes.hpp"
#include "support/run_async.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

using namespace gf::client;

namespace {

// A source that answers with its own name, so routing is visible.
class NamedSource final : public Source {
public:
    NamedSource(std::string name, SourceCapabilities caps, std::uint64_t delay)
        : name_(std::move(name)), caps_(caps), delay_(delay) {}
    std::string name() const override { return name_; }
    SourceCapabilities capabilities() const override { return caps_; }
    SourceCapabilities capabilities_for(std::optional<std::string_view>) const override { return caps_; }
    std::vector<std::string> source_names() const override { return {name_}; }
    std::uint64_t min_page_delay_ms() const override { return delay_; }
    asio::awaitable<Result<SearchPage>> search(SearchQuery q, std::uint64_t page) override {
        SearchPage p;
        p.raw_count = page;
        p.items.push_back(SourceItem{name_ + ":" + q.source.value_or("-"), "", "", {}, {}});
        co_return p;
    }
    // An id ending in ":page" gets a challenge page instead of an image.
    asio::awaitable<Result<FetchedImage>> fetch_image(const SourceItem& item, bool) override {
        if (item.id.ends_with(":page")) co_return FetchedImage{name_, "<html>challenge</html>", false};
        co_return FetchedImage{name_, gf::test::png_bytes(name_), false};
    }
    asio::awaitable<Result<ProbeOutcome>> probe(const std::string& url) override {
        co_return ProbeOutcome{name_ + " " + url, {}, 0};
    }

private:
    std::string name_;
    SourceCapabilities caps_;
    std::uint64_t delay_;
};

struct Multi {
    boost::asio::io_context io;
    std::shared_ptr<MultiSource> multi;
    explicit Multi(std::vector<std::string> names, std::string def = "kemono") {
        SourceMap m;
        for (auto& n : names) {
            SourceCapabilities caps = n == "kemono" ? SourceCapabilities{true, true} : SourceCapabilities{false, true};
            std::uint64_t delay = n == "kemono" ? 750 : n == "pixiv" ? 400 : 500;
            m[n] = std::make_shared<NamedSource>(n, caps, delay);
        }
        multi = *MultiSource::create(std::move(m), std::move(def));
    }
    Result<SearchPage> search(std::optional<std::string> source) {
        SearchQuery q;
        q.source = std::move(source);
        return gf::test::run_async(io, multi->search(q, 3));
    }
    std::string fetched_by(std::string id) {
        SourceItem it;
        it.id = std::move(id);
        return gf::test::run_async(io, multi->fetch_image(it, false))->served_url;
    }
    std::string probed_by(std::string url) {
        auto r = gf::test::run_async(io, multi->probe(url))->final_url;
        return r.substr(0, r.find(' '));
    }
};

}  // namespace

TEST(MultiSource, SearchRoutesByName) {
    Multi m({"kemono", "pixiv"});
    EXPECT_EQ(m.search("pixiv")->items[0].id, "pixiv:pixiv");
    EXPECT_EQ(m.search(std::nullopt)->items[0].id, "kemono:-");
    EXPECT_EQ(m.search(std::nullopt)->raw_count, 3u);
    auto unknown = m.search("deviantart");
    ASSERT_FALSE(unknown);
    EXPECT_TRUE(unknown.error().is_transport());
    EXPECT_EQ(unknown.error().text(), "unknown source `deviantart` (available: kemono, pixiv)");
}

TEST(MultiSource, FetchRoutesByIdHead) {
    Multi m({"kemono", "pixiv"});
    EXPECT_EQ(m.fetched_by("pixiv:123:0"), "pixiv");
    EXPECT_EQ(m.fetched_by("kemono:a:b:c:0"), "kemono");
    EXPECT_EQ(m.fetched_by("pixiv"), "pixiv");
    EXPECT_EQ(m.fetched_by("deviantart:9"), "kemono");
    Multi alone({"kemono"});
    EXPECT_EQ(alone.fetched_by("pixiv:123:0"), "kemono");
}

TEST(MultiSource, ProbeRoutesByHost) {
    Multi m({"deviantart", "kemono", "pixiv"});
    EXPECT_EQ(m.probed_by("https://i.pximg.net/img-original/1.png"), "pixiv");
    EXPECT_EQ(m.probed_by("HTTPS://I.PXIMG.NET/x.png"), "pixiv");
    EXPECT_EQ(m.probed_by("https://images-wixmp-ed30a86b.wixmp.com/f/x.jpg"), "deviantart");
    EXPECT_EQ(m.probed_by("https://n1.kemono.cr/data/x.png"), "kemono");
    EXPECT_EQ(m.probed_by("no scheme pximg"), "kemono");
    Multi alone({"kemono"});
    EXPECT_EQ(alone.probed_by("https://i.pximg.net/x.png"), "kemono");
}

TEST(MultiSource, PlainOperations) {
    Multi m({"pixiv", "kemono", "deviantart"});
    EXPECT_EQ(m.multi->name(), "multi");
    EXPECT_EQ(m.multi->source_names(), (std::vector<std::string>{"deviantart", "kemono", "pixiv"}));
    EXPECT_EQ(m.multi->min_page_delay_ms(), 750u);
    EXPECT_EQ(m.multi->capabilities(), (SourceCapabilities{false, true}));
    EXPECT_EQ(m.multi->capabilities_for(std::nullopt), (SourceCapabilities{true, true}));
    EXPECT_EQ(m.multi->capabilities_for("pixiv"), (SourceCapabilities{false, true}));
    EXPECT_EQ(m.multi->capabilities_for("nope"), (SourceCapabilities{false, true}));

    auto refused = MultiSource::create({}, "kemono");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "MultiSource default `kemono` not in sources map");
}

TEST(MultiSource, EverySourcesImageIsChecked) {
    Multi m({"kemono", "pixiv"});
    SourceItem it;
    it.id = "pixiv:1:page";
    auto r = gf::test::run_async(m.io, m.multi->fetch_image(it, false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "not an image: text/html");
}
