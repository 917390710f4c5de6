/*
 * Builds the set of image sources as startup does, with small factories standing in for the
 * optional sites. A factory can give a source, an empty pointer or an error, and the tests follow
 * each outcome into the list of names and the check of the default source. The io_context only
 * supplies an executor and is not run, so no request is made.
 */
#include "gf/client/startup.hpp"

#include "support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <gtest/gtest.h>

using namespace gf::client;

namespace {

// Only the name matters to these tests. The other members return empty values so that the class
// can be instantiated.
class Stub final : public Source {
public:
    explicit Stub(std::string n) : n_(std::move(n)) {}
    std::string name() const override { return n_; }
    SourceCapabilities capabilities() const override { return {}; }
    SourceCapabilities capabilities_for(std::optional<std::string_view>) const override { return {}; }
    std::vector<std::string> source_names() const override { return {n_}; }
    std::uint64_t min_page_delay_ms() const override { return 0; }
    asio::awaitable<Result<SearchPage>> search(SearchQuery, std::uint64_t) override { co_return SearchPage{}; }
    asio::awaitable<Result<FetchedImage>> fetch_image(const SourceItem&, bool) override {
        co_return FetchedImage{};
    }
    asio::awaitable<Result<ProbeOutcome>> probe(const std::string&) override { co_return ProbeOutcome{}; }

private:
    std::string n_;
};

// The name is captured by value because the returned factory outlives this call's parameter.
OptionalSourceFactory builds(std::string name) {
    return [name](asio::any_io_executor, const ClientConfig&, const std::filesystem::path&) -> Result<std::shared_ptr<Source>> {
        return std::make_shared<Stub>(name);
    };
}
// Success holding a null pointer, which is distinct from the error broken() returns.
OptionalSourceFactory absent() {
    return [](asio::any_io_executor, const ClientConfig&, const std::filesystem::path&) -> Result<std::shared_ptr<Source>> {
        return std::shared_ptr<Source>();
    };
}
OptionalSourceFactory broken() {
    return [](asio::any_io_executor, const ClientConfig&, const std::filesystem::path&) -> Result<std::shared_ptr<Source>> {
        return std::unexpected(ClientError::transport("HTTP request failed: no TLS"));
    };
}

}  // namespace

// No factories are passed here, and kemono is still present, so it does not depend on the optional
// list.
TEST(ImageSourcesAtStartup, KemonoAloneByDefault) {
    boost::asio::io_context io;
    gf::test::TempDir home;
    auto s = build_image_sources(io.get_executor(), ClientConfig::defaults(), home.path());
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(s->source_names, (std::vector<std::string>{"kemono"}));
    EXPECT_EQ(s->default_source, "kemono");
    ASSERT_TRUE(s->multi);
    EXPECT_EQ(s->multi->default_source(), "kemono");
    EXPECT_EQ(s->source_map.at("kemono")->name(), "kemono");
}

TEST(ImageSourcesAtStartup, OptionalSourcesAndTheDefaultCheck) {
    boost::asio::io_context io;
    gf::test::TempDir home;
    auto cfg = ClientConfig::defaults();
    cfg.default_source = "pixiv";

    auto both = build_image_sources(io.get_executor(), cfg, home.path(), {builds("pixiv"), builds("deviantart")});
    ASSERT_TRUE(both) << both.error();
    // The names come out sorted, not in the order of the factories, and kemono is among them
    // without a factory of its own.
    EXPECT_EQ(both->source_names, (std::vector<std::string>{"deviantart", "kemono", "pixiv"}));
    EXPECT_EQ(both->multi->default_source(), "pixiv");

    // Neither a null source nor a failed one stops the build by itself. Both are left out, and the
    // error arises only because the default, pixiv, is then missing; the factory's own TLS text is
    // not part of it.
    auto missing = build_image_sources(io.get_executor(), cfg, home.path(), {absent(), broken()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(),
              "DEFAULT_SOURCE=pixiv is not available (configured: kemono). Add its token to config.env or set "
              "DEFAULT_SOURCE=kemono.");

    // The same two outcomes in the other order now succeed, since the default is a source that
    // exists.
    cfg.default_source = "kemono";
    auto left_out = build_image_sources(io.get_executor(), cfg, home.path(), {broken(), absent()});
    ASSERT_TRUE(left_out);
    EXPECT_EQ(left_out->source_names, (std::vector<std::string>{"kemono"}));
}
