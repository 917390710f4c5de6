// GET and POST /system/config over real HTTP: which file, what is served,
// what is stored byte for byte, and the refusals.
#include "core/factory_config.hpp"
#include "handlers/system/config_check.hpp"
#include "handlers/system/config_storage.hpp"
#include "system_server.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace gf::system_test {
namespace {

namespace json = boost::json;

// Drives the settings endpoints over a running server and compares both the reply and the bytes
// and modes left under server.home. Most tests put files at cfg() or keys(), go through get_ok,
// save or read_error, and then look at the disk; those helpers also check the no-store header,
// which requests made directly on server do not. SetUp has to start the server before any helper
// is used. The last two suites need no server: they call the line check and the path helper
// directly.
class ConfigEndpoints : public ::testing::Test {
protected:
    void SetUp() override { server.start(); }

    // The checks here do not stop the test. After a wrong status the body is still parsed, and a
    // body that is not JSON then throws and fails the test as well.
    json::object get_ok(const std::string& target) {
        auto r = server.get(target);
        EXPECT_EQ(r.status, 200u) << target << ": " << r.body;
        EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
        EXPECT_EQ(r.header("cache-control").value_or(""), "no-store") << target;
        return json::parse(r.body).as_object();
    }
    // Wraps the text in a JSON object through the serializer, so CRs, quotes and line ends reach
    // the server escaped and exact. The status is left to the caller because refused saves come
    // through here too.
    gf::test::HttpReply save(const std::string& target, const std::string& text) {
        auto r = server.post_json(target, json::serialize(json::object{{"text", text}}));
        // Whatever the outcome, the API-keys text must not stay in a cache.
        EXPECT_EQ(r.header("cache-control").value_or(""), "no-store") << target << ": " << r.status;
        return r;
    }
    // Returns the `error` member of a 500 reply, the form a failed read is reported in; refusals
    // of the query string are plain text and cannot go through here.
    std::string read_error(const std::string& target) {
        auto r = server.get(target);
        EXPECT_EQ(r.status, 500u) << target << ": " << r.body;
        EXPECT_EQ(r.header("cache-control").value_or(""), "no-store") << target;
        return std::string(json::parse(r.body).at("error").as_string());
    }
    // Only builds the path. The file does not exist until a test writes or saves it, and several
    // tests rely on that.
    fs::path cfg() const { return server.home / "config.env"; }
    fs::path keys() const { return server.home / ".env"; }
    std::string path_of(const fs::path& p) const { return p.string(); }

    SystemServer server;
};

TEST_F(ConfigEndpoints, GetServesTheFileOrItsFactoryText) {
    gf::test::write_file(cfg(), "BIND_ADDR=127.0.0.1:4000\r\n# note\n");
    auto a = get_ok("/system/config");
    EXPECT_EQ(a.at("path").as_string(), path_of(cfg()));
    // The CRLF comes back as it is on disk: reading converts nothing, only saving turns CRLF into
    // LF.
    EXPECT_EQ(a.at("text").as_string(), "BIND_ADDR=127.0.0.1:4000\r\n# note\n");

    // defaults=1 asks for the factory text without reading; defaults=0 reads.
    auto b = get_ok("/system/config?file=keys&defaults=1");
    // No .env has been written at this point, yet the path it would have is still reported.
    EXPECT_EQ(b.at("path").as_string(), path_of(keys()));
    EXPECT_EQ(b.at("text").as_string(), core::factory_dotenv());
    // config.env exists with other text here, so getting the factory text shows that its content
    // was passed over.
    EXPECT_EQ(get_ok("/system/config?file=settings&defaults=1").at("text").as_string(), core::factory_config_env());
    // %2B is an encoded plus sign, so the value is +001 and counts as 1: a leading plus and
    // leading zeros are accepted.
    EXPECT_EQ(get_ok("/system/config?defaults=%2B001").at("text").as_string(), core::factory_config_env());
    EXPECT_EQ(get_ok("/system/config?defaults=0").at("text").as_string(), "BIND_ADDR=127.0.0.1:4000\r\n# note\n");

    // An empty file is an empty text; only a missing one gives the factory
    // text: one that is not UTF-8 is refused, so that no save replaces it unseen.
    gf::test::write_file(keys(), "");
    EXPECT_EQ(get_ok("/system/config?file=keys").at("text").as_string(), "");
    gf::test::write_file(keys(), "A=1\nTITLE=caf\xe9\n");
    EXPECT_EQ(read_error("/system/config?file=keys"),
              "could not read " + path_of(keys()) + ": line 2 is not valid UTF-8 text");
    EXPECT_EQ(get_ok("/system/config?file=keys&defaults=1").at("text").as_string(), core::factory_dotenv());
    fs::remove(keys());
    EXPECT_EQ(get_ok("/system/config?file=keys").at("text").as_string(), core::factory_dotenv());

    // A byte-order mark stays in the text.
    gf::test::write_file(cfg(), "\xEF\xBB\xBFX=1\n");
    EXPECT_EQ(get_ok("/system/config").at("text").as_string(), "\xEF\xBB\xBFX=1\n");
}

TEST_F(ConfigEndpoints, SettingsFallsBackToDotEnvWhenOnlyThatExists) {
    // Only .env exists now, so `settings` resolves to the same file as `keys`.
    gf::test::write_file(keys(), "PIXIV_REFRESH_TOKEN=abc\n");
    auto got = get_ok("/system/config?file=settings");
    EXPECT_EQ(got.at("path").as_string(), path_of(keys()));
    EXPECT_EQ(got.at("text").as_string(), "PIXIV_REFRESH_TOKEN=abc\n");

    // Saving resolves `settings` the same way as reading, so the text goes back into .env. If it
    // created config.env instead, later requests would pick that file and the token would drop out
    // of view.
    auto r = save("/system/config", "PIXIV_REFRESH_TOKEN=def\r\n");
    ASSERT_EQ(r.status, 200u) << r.body;
    // Compared as JSON values, so the order of the members does not matter here.
    EXPECT_EQ(json::parse(r.body), (json::value{{"ok", true}, {"path", path_of(keys())}}));
    EXPECT_EQ(gf::test::read_file(keys()), "PIXIV_REFRESH_TOKEN=def\n");
    EXPECT_FALSE(fs::exists(cfg()));

    // With neither file, "settings" names config.env and serves its factory text.
    fs::remove(keys());
    // The save above replaced an existing .env and left this backup; it goes too, so that nothing
    // from the earlier steps remains.
    fs::remove(server.home / ".env.bak");
    auto none = get_ok("/system/config");
    EXPECT_EQ(none.at("path").as_string(), path_of(cfg()));
    EXPECT_EQ(none.at("text").as_string(), core::factory_config_env());
}

// Follows three saves in a row. The first leaves no backup, the second leaves the first text in
// config.env.bak, and the third overwrites that with the second text, so only one generation is
// ever kept.
TEST_F(ConfigEndpoints, SaveStoresLfLineEndsAndKeepsOneBackup) {
    // The first save creates the file and makes no backup.
    auto first = save("/system/config", "A=1\r\nB=2\r\n\r\n# c\r\nlast=\"no newline\"");
    ASSERT_EQ(first.status, 200u) << first.body;
    // Compared byte for byte, which also fixes the order of the members. The path is pasted in
    // unescaped, so this holds only while it contains no character that JSON escapes.
    EXPECT_EQ(first.body, R"({"ok":true,"path":")" + path_of(cfg()) + R"("})");
    // Each of the four CRLF pairs became one LF, the blank line survived, and no line end was
    // added after the last line.
    EXPECT_EQ(gf::test::read_file(cfg()), "A=1\nB=2\n\n# c\nlast=\"no newline\"");
    EXPECT_FALSE(fs::exists(server.home / "config.env.bak"));

    // A lone CR stays; the next save backs up the previous file.
    ASSERT_EQ(save("/system/config", "A=x\ry\n").status, 200u);
    EXPECT_EQ(gf::test::read_file(cfg()), "A=x\ry\n");
    EXPECT_EQ(gf::test::read_file(server.home / "config.env.bak"), "A=1\nB=2\n\n# c\nlast=\"no newline\"");
    // An empty text is a valid save: it leaves an empty file rather than removing it, so a later
    // read gives the empty text and not the factory one.
    ASSERT_EQ(save("/system/config", "").status, 200u);
    EXPECT_EQ(gf::test::read_file(cfg()), "");
    EXPECT_EQ(gf::test::read_file(server.home / "config.env.bak"), "A=x\ry\n");

    // No temporary file is left next to the settings files.
    for (const auto& entry : fs::directory_iterator(server.home))
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
}

// A save runs the line check first, so the 200 also shows that every line of both factory texts
// passes it.
TEST_F(ConfigEndpoints, FactoryTextsSaveUnchangedWithLfLineEnds) {
    for (const char* file : {"settings", "keys"}) {
        std::string target = std::string("/system/config?file=") + file;
        std::string factory(std::string(file) == "keys" ? core::factory_dotenv() : core::factory_config_env());
        auto r = save(target, factory);
        ASSERT_EQ(r.status, 200u) << file << ": " << r.body;
        std::string expected;
        // Drops a CR only when an LF follows: "a\r\nb\rc" becomes "a\nb\rc". The bounds test comes
        // before the look at i + 1, so a CR at the very end is kept.
        for (std::size_t i = 0; i < factory.size(); ++i)
            if (!(factory[i] == '\r' && i + 1 < factory.size() && factory[i + 1] == '\n')) expected += factory[i];
        EXPECT_EQ(gf::test::read_file(std::string(file) == "keys" ? keys() : cfg()), expected);
    }
}

TEST_F(ConfigEndpoints, DotEnvAndItsBackupStayPrivate) {
    gf::test::write_file(keys(), "DA_CLIENT_SECRET=old\n");
    ::chmod(keys().c_str(), 0644);
    // The file starts out as 0644, so the 0600 found afterwards was set by the save and not
    // inherited. The backup needs it as well, because it holds the previous secret.
    ASSERT_EQ(save("/system/config?file=keys", "DA_CLIENT_SECRET=new\n").status, 200u);
    struct stat st {};
    ASSERT_EQ(::stat(keys().c_str(), &st), 0);
    // The mask removes the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((server.home / ".env.bak").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(gf::test::read_file(server.home / ".env.bak"), "DA_CLIENT_SECRET=old\n");

    // config.env keeps the mode it had.
    gf::test::write_file(cfg(), "A=1\n");
    ::chmod(cfg().c_str(), 0640);
    // 0640 is neither the 0600 given to .env nor the common default of 0644, so a save that reset
    // the mode would be noticed.
    ASSERT_EQ(save("/system/config", "A=2\n").status, 200u);
    ASSERT_EQ(::stat(cfg().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The backups are the server's own files: a link under a backup's name
// (to notes kept elsewhere) is replaced, while a link the user made for
// the settings file itself is still followed.
TEST_F(ConfigEndpoints, ABackupIsNeverWrittenThroughALink) {
    const fs::path notes = server.home / "notes.txt", mine = server.home / "mine.env";
    gf::test::write_file(notes, "my notes\n");
    ::chmod(notes.c_str(), 0644);
    gf::test::write_file(keys(), "DA_CLIENT_SECRET=old\n");
    gf::test::write_file(mine, "A=old\n");
    fs::remove(cfg());
    // config.env itself is a link to mine.env, the one link a save has to follow.
    fs::create_symlink(mine, cfg());
    // The two kinds of link fail differently. A symbolic link can be recognised by its type, while
    // a hard link looks like an ordinary file, and writing into it in place would change
    // notes.txt. The second round also starts from the files the first one saved.
    for (bool hard : {false, true}) {
        SCOPED_TRACE(hard ? "hard links" : "symbolic links");
        for (const char* bak : {".env.bak", "config.env.bak"}) {
            // Removes the name only, never notes.txt. The second round needs this because the
            // first leaves real backup files here, and creating a link over an existing name
            // fails.
            fs::remove(server.home / bak);
            if (hard) fs::create_hard_link(notes, server.home / bak);
            else fs::create_symlink(notes, server.home / bak);
        }
        ASSERT_EQ(save("/system/config?file=keys", "DA_CLIENT_SECRET=new\n").status, 200u);
        ASSERT_EQ(save("/system/config", "A=new\n").status, 200u);
        EXPECT_EQ(gf::test::read_file(notes), "my notes\n");
        struct stat st {};
        ASSERT_EQ(::stat(notes.c_str(), &st), 0);
        // A changed mode would mean that the 0600 meant for .env.bak had been applied through the
        // link.
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        // The backup holds what the file contained before this round's save: the old text in the
        // first round, and in the second the new text that the first round stored.
        EXPECT_EQ(gf::test::read_file(server.home / ".env.bak"), hard ? "DA_CLIENT_SECRET=new\n" : "DA_CLIENT_SECRET=old\n");
        EXPECT_EQ(gf::test::read_file(server.home / "config.env.bak"), hard ? "A=new\n" : "A=old\n");
        EXPECT_FALSE(fs::is_symlink(server.home / "config.env.bak"));
        // The new text landed in mine.env and config.env is still a link, so the save replaced the
        // link's target and not the link.
        EXPECT_TRUE(fs::is_symlink(cfg()));
        EXPECT_EQ(gf::test::read_file(mine), "A=new\n");
    }
}

TEST_F(ConfigEndpoints, ALineThatFailsTheCheckStoresNothing) {
    gf::test::write_file(cfg(), "KEEP=1\n");
    auto r = save("/system/config", "A=1\n\n# note\nbad\n");
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.header("content-type").value_or(""), "application/json");
    EXPECT_EQ(r.body, R"({"error":"line 4: expected KEY=value, got `bad`"})");
    EXPECT_EQ(gf::test::read_file(cfg()), "KEEP=1\n");
    // The check runs before the backup step, so a refused save leaves no trace of itself.
    EXPECT_FALSE(fs::exists(server.home / "config.env.bak"));
}

TEST_F(ConfigEndpoints, AFileThatCannotBeReplacedGives500) {
    // A folder where the settings file belongs: reads fail, the rename over
    // it fails.
    fs::create_directories(cfg());
    // Error 21 is EISDIR on Linux, so the expected text is tied to that system's numbering and
    // wording.
    EXPECT_EQ(read_error("/system/config"), "could not read " + path_of(cfg()) + ": Is a directory (os error 21)");
    auto r = save("/system/config", "A=1\n");
    EXPECT_EQ(r.status, 500u);
    auto err = json::parse(r.body).at("error").as_string();
    // Only the start is compared; the system's reason after the colon is left open.
    EXPECT_TRUE(std::string(err).starts_with("could not write " + path_of(cfg()) + ": ")) << err;
    EXPECT_TRUE(fs::is_directory(cfg()));
}

TEST_F(ConfigEndpoints, QueryRefusals) {
    struct Case {
        const char* query;
        const char* message;
    };
    // Names are case-sensitive, and an empty `file=` is refused although leaving `file` out means
    // settings. 256 is one more than an 8-bit unsigned number can hold. A minus sign counts as an
    // invalid digit, though a plus is accepted. A repeated key is refused even when both values
    // are equal.
    const Case cases[] = {
        {"file=Keys", "unknown variant `Keys`, expected `settings` or `keys`"},
        {"file=", "unknown variant ``, expected `settings` or `keys`"},
        {"defaults=true", "invalid digit found in string"},
        {"defaults=256", "number too large to fit in target type"},
        {"defaults=", "cannot parse integer from empty string"},
        {"defaults=-1", "invalid digit found in string"},
        {"file=keys&file=keys", "duplicate field `file`"},
        {"defaults=1&defaults=1", "duplicate field `defaults`"},
    };
    for (const auto& c : cases) {
        auto r = server.get(std::string("/system/config?") + c.query);
        EXPECT_EQ(r.status, 400u) << c.query;
        EXPECT_EQ(r.body, std::string("Failed to deserialize query string: ") + c.message) << c.query;
        // POST reads the same query by the same rule.
        auto p = save(std::string("/system/config?") + c.query, "A=1\n");
        EXPECT_EQ(p.status, 400u) << c.query;
    }
    // Every POST above carried a valid body, so a missing config.env shows that a bad query stops
    // the request before anything is stored.
    EXPECT_FALSE(fs::exists(cfg()));
    // Other keys are ignored.
    EXPECT_EQ(server.get("/system/config?x=1&file=keys&defaults=1").status, 200u);
}

TEST_F(ConfigEndpoints, BodyRefusals) {
    // The body is valid here and only the content type is wrong, which sets 415 apart from the
    // next two refusals: 400 for text that is not JSON, and 422 for JSON of the wrong shape.
    auto plain = server.request("POST", "/system/config", R"({"text":"A=1"})", {{"Content-Type", "text/plain"}});
    EXPECT_EQ(plain.status, 415u);
    EXPECT_EQ(plain.body, "Expected request with `Content-Type: application/json`");
    auto broken = server.post_json("/system/config", R"({"text":)");
    EXPECT_EQ(broken.status, 400u);
    EXPECT_TRUE(broken.body.starts_with("Failed to parse the request body as JSON: ")) << broken.body;
    auto missing = server.post_json("/system/config", R"({"txt":"A=1"})");
    EXPECT_EQ(missing.status, 422u);
    EXPECT_EQ(missing.body, "Failed to deserialize the JSON body into the target type: missing field `text`");
    auto charset = server.request("POST", "/system/config", R"({"text":"A=1","extra":2})",
                                  {{"Content-Type", "application/json; charset=utf-8"}});
    EXPECT_EQ(charset.status, 200u) << charset.body;
    // Neither the charset parameter nor the unknown member `extra` gets in the way of the save.
    EXPECT_EQ(gf::test::read_file(cfg()), "A=1");
}

// Within a line the `=` is looked for first, then the name is checked, then the value: MY-KEY='x
// has both a bad name and an open quote, and the name is what gets reported.
TEST(ConfigCheck, LinesAreCheckedInOrderWithTheirNumbers) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: passes
    };
    // One `export` prefix is taken off, so "export export KEY=1" leaves the name `export KEY`,
    // while in "export =1" the word itself is the name. Unicode blanks are trimmed at both ends,
    // but a byte-order mark is not: it becomes part of the name, or keeps a note from being seen
    // as one. Quotes inside a note open nothing.
    const Case cases[] = {
        {"", nullptr},
        {"\n\n   \n# only notes\n\t# indented note\n", nullptr},
        {"  export   KEY  =  \"spaced value\" # kept \n", nullptr},
        {"export =1", nullptr},
        {"ABC1=x\nlower_case=\"quoted = value\"", nullptr},
        {"A=1\r\nB=2\r\n", nullptr},
        {"\xC2\xA0KEY=1\xC2\xA0", nullptr},  // no-break spaces are trimmed
        {"\u00a0# it's a note\nMIN_PAGE_DELAY_MS=x\n", nullptr},
        {"\u3000# a \"note\u2003\n\u0085# it's\nA=1\n", nullptr},
        {"Don't forget the token\nA=1", "line 1: expected KEY=value, got `Don't forget the token`"},
        {"A=1\nMY-KEY='x\nB=2", "line 2: `MY-KEY` is not a valid setting name"},
        {"KEY x='y\nB=2", "line 1: `KEY x` is not a valid setting name"},
        {"\xEF\xBB\xBF# it's a note\nA=1", "line 1: expected KEY=value, got `\xEF\xBB\xBF# it's a note`"},
        {"export KEY", "line 1: expected KEY=value, got `export KEY`"},
        {"A=1\n\n# c\nbad", "line 4: expected KEY=value, got `bad`"},
        {"  bad  \n", "line 1: expected KEY=value, got `bad`"},
        {"MY-KEY=1", "line 1: `MY-KEY` is not a valid setting name"},
        {"=1", "line 1: `` is not a valid setting name"},
        {"EXPORT KEY=1", "line 1: `EXPORT KEY` is not a valid setting name"},
        {"\xEF\xBB\xBFKEY=1", "line 1: `\xEF\xBB\xBFKEY` is not a valid setting name"},
        {"A\rB=1", "line 1: `A\rB` is not a valid setting name"},
        {"OK=1\nKÉY=1\nalso bad", "line 2: `KÉY` is not a valid setting name"},
        // Lines the start-up reader would skip, or lose with every later line.
        {"1ABC=x", "line 1: `1ABC` is not a valid setting name"},
        {"export export KEY=1", "line 1: `export KEY` is not a valid setting name"},
        {"A=1\r\nTITLE=\"my images\r\nMAX_OR_BRANCHES=2\r\n",
         "line 2: a quote that is never closed: this line and every line after it would be lost"},
        {"A=\\q", "line 1: `\\q` is not a valid escape; put a value with backslashes in single quotes"},
        {"CACHE_DIR=D:/Pictures\\\nPY_WORKER=/opt/python",
         "line 1: a backslash with nothing after it; put a value with backslashes in single quotes"},
        {"PY_WORKER=C:\\Python\\python.exe",
         "line 1: `\\P` is not a valid escape; put a value with backslashes in single quotes"},
        {"A=a b", "line 1: a blank inside an unquoted value; put the value in quotes (a note after it starts with #)"},
        // The earlier line wins, whichever check finds it.
        {"A=\\q\nbad", "line 1: `\\q` is not a valid escape; put a value with backslashes in single quotes"},
        {"bad\nA=\\q", "line 1: expected KEY=value, got `bad`"},
    };
    for (const auto& c : cases) {
        auto r = handlers::check_config_text(c.text);
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << c.text << " -> " << (r ? "" : r.error());
        } else {
            // Has to stop the test, because error() may not be called on a result that holds a
            // value.
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// The suffix is added, not swapped: replacing the extension would turn config.env into config.bak.
// A path ending in a slash has an empty last component, so the suffix alone becomes the file name.
TEST(ConfigStorage, AppendExtensionAddsToTheLastComponent) {
    EXPECT_EQ(handlers::append_extension("/a/config.env", ".bak"), fs::path("/a/config.env.bak"));
    EXPECT_EQ(handlers::append_extension("/a/.env", ".tmp"), fs::path("/a/.env.tmp"));
    EXPECT_EQ(handlers::append_extension("/a/", ".bak"), fs::path("/a/.bak"));
}

}  // namespace
}  // namespace gf::system_test
