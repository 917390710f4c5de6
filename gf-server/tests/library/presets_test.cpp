/*
 * Drives the preset endpoints with form-encoded bodies and reads the outcome back through the JSON
 * listing or straight from the presets table. The fixture's helpers send the requests; the tests
 * write to the database themselves where a request could not produce the state, such as fixed save
 * times or unreadable settings. The trimmed name acts as the key, and settings are validated on
 * save, stored as text and parsed again for the listing.
 */
#include "library_fixture.hpp"

namespace gf::library::test {
namespace {

constexpr const char* kOk = R"({"ok":true})";
constexpr const char* kMissingName = R"({"code":"BAD_REQUEST","error":"missing preset name"})";
constexpr const char* kBadConfig = R"({"code":"BAD_REQUEST","error":"config is not valid JSON"})";

class Presets : public ::testing::Test {
protected:
    gf::test::HttpReply save(const std::string& body) { return lib->post("/presets/save", body); }
    gf::test::HttpReply remove(const std::string& body) { return lib->post("/presets/delete", body); }
    // Uses EXPECT because the ASSERT macros return without a value and so do not compile in a
    // function that returns a string. After a failed check the body is still returned.
    std::string list() {
        auto reply = lib->get("/presets");
        EXPECT_EQ(reply.status, 200u);
        EXPECT_EQ(reply.header("content-type"), "application/json");
        return reply.body;
    }
    LibraryServer lib;
};

TEST_F(Presets, SaveListAndDeleteRoundTrip) {
    EXPECT_EQ(list(), R"({"presets":[]})");

    // Decoded, the name is " Stone run " and the settings are {"b":1,"a":{"d":1,"c":2}}. The
    // listing below shows the name trimmed and the keys sorted at both levels.
    EXPECT_EQ(save("name=+Stone+run+&mode=general&config=%7B%22b%22%3A1%2C%22a%22%3A%7B%22d%22%3A1%2C%22c%22%3A2%7D%7D")
                  .body,
              kOk);
    EXPECT_EQ(list(), R"({"presets":[{"config":{"a":{"c":2,"d":1},"b":1},"mode":"general","name":"Stone run"}]})");

    // Trimmed names are the same preset; a save replaces mode and settings.
    EXPECT_EQ(save("name=Stone%20run&config=[1,2]").body, kOk);
    // The second save sent no mode, so the default replaces "general" instead of leaving it in
    // place.
    EXPECT_EQ(list(), R"({"presets":[{"config":[1,2],"mode":"vuzaviz","name":"Stone run"}]})");

    EXPECT_EQ(remove("name=Stone+run+").body, kOk);
    EXPECT_EQ(list(), R"({"presets":[]})");
}

TEST_F(Presets, MostRecentlySavedFirst) {
    ASSERT_EQ(save("name=A").body, kOk);
    ASSERT_EQ(save("name=B").body, kOk);
    // Seconds apart, without waiting for them.
    lib.exec("UPDATE presets SET updated = 100 WHERE name = 'A'");
    lib.exec("UPDATE presets SET updated = 200 WHERE name = 'B'");
    auto names = [&] {
        std::vector<std::string> out;
        auto listed = json::parse(list());
        for (const auto& p : listed.at("presets").as_array()) out.emplace_back(p.at("name").as_string());
        return out;
    };
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "A"}));
    // Saving again gives A a new time, which has to exceed B's 200 for A to move to the front.
    ASSERT_EQ(save("name=A&mode=general").body, kOk);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
}

TEST_F(Presets, ModeAndConfigDefaultsAndStoredText) {
    struct Case {
        std::string body;
        std::string listed;  // the element, or the refusal body
    };
    // An absent field takes its default, while an empty one is used as sent: "mode=" stores an
    // empty mode and "config=" is refused as JSON. The name is checked first, so "config=%7B"
    // without a name reports the name and not the broken settings. %E3%80%80 is the ideographic
    // space, which is trimmed like a blank or tab. A byte that is not UTF-8 makes even a good name
    // in the same body count as missing.
    const std::vector<Case> cases = {
        {"name=p", R"({"config":{},"mode":"vuzaviz","name":"p"})"},
        {"name=p&mode=", R"({"config":{},"mode":"","name":"p"})"},
        {"name=p&config=42", R"({"config":42,"mode":"vuzaviz","name":"p"})"},
        {"name=p&config=+%22x%22+", R"({"config":"x","mode":"vuzaviz","name":"p"})"},
        {"name=p&config=%7B%22k%22%3A1%2C%22k%22%3A2%7D", R"({"config":{"k":2},"mode":"vuzaviz","name":"p"})"},
        {"name=p&config=%7B", kBadConfig},
        {"name=p&config=", kBadConfig},
        {"name=p&config=1+2", kBadConfig},
        {"", kMissingName},
        {"config=%7B", kMissingName},
        {"name=", kMissingName},
        {"name=+%09%E3%80%80", kMissingName},
        {"name=p&x=\xff", kMissingName},
    };
    for (const auto& c : cases) {
        // The cases share the name p and compare the whole listing, so a row left by the previous
        // case would spoil the result.
        lib.exec("DELETE FROM presets");
        auto reply = save(c.body);
        // The expected text picks the branch: a refusal begins with the key "code", a listed
        // preset with "config".
        if (c.listed.starts_with(R"({"code")")) {
            EXPECT_EQ(reply.status, 400u) << c.body;
            EXPECT_EQ(reply.body, c.listed) << c.body;
            EXPECT_EQ(list(), R"({"presets":[]})") << c.body;
        } else {
            EXPECT_EQ(reply.body, kOk) << c.body;
            EXPECT_EQ(list(), R"({"presets":[)" + c.listed + "]}") << c.body;
        }
    }
    // Saved as sent: the stored text keeps its own spacing and key order.
    lib.exec("DELETE FROM presets");
    ASSERT_EQ(save("name=p&config=+%7B%22b%22%3A1%2C+%22a%22%3A2%7D").body, kOk);
    EXPECT_EQ(lib.scalar("SELECT config_json FROM presets"), R"( {"b":1, "a":2})");
}

TEST_F(Presets, UnreadableStoredSettingsListAsNull) {
    // Written directly because a save would refuse "{oops" as invalid JSON. One bad row must not
    // make the whole listing fail.
    lib.exec("INSERT INTO presets (name, mode, config_json, updated) VALUES ('old', 'general', '{oops', 1)");
    EXPECT_EQ(list(), R"({"presets":[{"config":null,"mode":"general","name":"old"}]})");
}

// A name that matches no row, even an empty one, still answers ok; just a body without the field
// is refused. The final count shows that none of these calls removed "keep".
TEST_F(Presets, DeleteNeedsTheKeyOnly) {
    ASSERT_EQ(save("name=keep").body, kOk);
    EXPECT_EQ(remove("name=nothing").body, kOk);
    EXPECT_EQ(remove("name=").body, kOk);
    auto missing = remove("other=1");
    EXPECT_EQ(missing.status, 400u);
    EXPECT_EQ(missing.body, kMissingName);
    EXPECT_EQ(remove("").body, kMissingName);
    EXPECT_EQ(lib.scalar("SELECT COUNT(*) FROM presets"), "1");
}

TEST_F(Presets, OnlyPostSavesAndDeletes) {
    EXPECT_EQ(lib->get("/presets/save").status, 405u);
    EXPECT_EQ(lib->get("/presets/delete").status, 405u);
}

}  // namespace
}  // namespace gf::library::test
