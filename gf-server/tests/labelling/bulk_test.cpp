/*
 * Sends bulk label requests to a LabellingServer and checks the answer against what it leaves
 * behind: the lines of the labels file and the batches that /label/batches lists. A request that
 * changes something appends one line per changed file, all under the batch id it answers with; a
 * refused one must leave the labels file as it was. Since the tests count lines and batches from
 * nothing, every test builds its own server. Replies are compared as raw text where key order or
 * exact wording matters, and as parsed JSON elsewhere.
 */
#include "labelling_server.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace gf::labelling::test {
namespace {

namespace json = boost::json;

// An id is 16 lower-case hex digits with a 4 in the thirteenth place, as in 0123456789ab4def.
// regex_match has to cover the whole string, so a longer or shorter id fails, and the is_string
// test comes first because as_string throws on any other kind.
bool is_batch_id(const json::value& v) {
    return v.is_string() && std::regex_match(std::string(v.as_string()), std::regex("[0-9a-f]{12}4[0-9a-f]{3}"));
}

TEST(LabelBulk, WritesOneLinePerChangedFileUnderOneBatch) {
    LabellingServer s;
    // Five names come down to two: "a.png" is sent twice, " b.png " loses its blanks, and the
    // empty and blank names drop out. The label is trimmed too, and the unknown member "extra" is
    // ignored rather than refused.
    auto reply = s.post_json("/label/bulk", R"({"files":["a.png"," b.png ","a.png","","  "],"label":"  petrified ",)"
                                            R"("source":"triage-bulk","extra":[1]})");
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto body = json::parse(reply.body).as_object();
    std::string batch = text_of(body.at("batch"));
    EXPECT_TRUE(is_batch_id(body.at("batch"))) << batch;
    // The id differs from run to run, so it is taken from the reply and put back into the expected
    // text. Comparing the whole body also fixes the key order and rules out further members.
    EXPECT_EQ(reply.body, R"({"batch":")" + batch + R"(","count":2,"ok":true})");

    auto lines = s.label_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].at("file"), "a.png");
    EXPECT_EQ(lines[1].at("file"), "b.png");
    for (const auto& l : lines) {
        EXPECT_EQ(l.at("label"), "petrified");
        EXPECT_EQ(text_of(l.at("batch")), batch);
        EXPECT_EQ(l.at("source"), "triage-bulk");
        // The lines of one request share a single timestamp, whatever their number.
        EXPECT_EQ(l.at("ts"), lines[0].at("ts"));
    }
    // The stored key order of a line.
    std::string text = gf::test::read_file(s.labels_path);
    EXPECT_TRUE(text.starts_with(R"({"file":"a.png","label":"petrified","ts":)")) << text;
}

TEST(LabelBulk, UnchangedFilesAreSkippedAndAnEmptyActionWritesNothing) {
    LabellingServer s;
    ASSERT_EQ(s.post_object("/label/bulk", R"({"files":["a.png"],"label":"normal"})").at("count"), 1);
    // The file already carries this label, so nothing is written, yet the reply still holds a
    // well-formed id.
    auto again = s.post_object("/label/bulk", R"({"files":["a.png"],"label":"normal"})");
    EXPECT_EQ(again.at("count"), 0);
    EXPECT_TRUE(is_batch_id(again.at("batch")));
    auto blanks = s.post_object("/label/bulk", R"({"files":["", "   "],"label":"normal"})");
    EXPECT_EQ(blanks.at("count"), 0);
    // Without a label the request clears, and clearing a file that has no label changes nothing.
    auto never_labelled = s.post_object("/label/bulk", R"({"files":["other.png"]})");
    EXPECT_EQ(never_labelled.at("count"), 0);
    EXPECT_EQ(s.label_lines().size(), 1u);
    // An id that wrote nothing names no batch.
    auto batches = s.get_object("/label/batches");
    EXPECT_EQ(batches.at("batches").as_array().size(), 1u);
}

TEST(LabelBulk, AbsentNullEmptyAndBlankLabelsAllClear) {
    // The empty string stands for a body with no label member at all. In the last form \t reaches
    // the server as a JSON escape, so the label it decodes is a blank, a tab and a blank.
    for (std::string label_member : {"", R"(,"label":null)", R"(,"label":"")", R"(,"label":" \t ")"}) {
        // A new server per form keeps the clearing line at index 1.
        LabellingServer s;
        ASSERT_EQ(s.post_object("/label/bulk", R"({"files":["a.png"],"label":"partial"})").at("count"), 1);
        auto cleared = s.post_object("/label/bulk", R"({"files":["a.png"])" + label_member + "}");
        EXPECT_EQ(cleared.at("count"), 1) << label_member;
        auto lines = s.label_lines();
        ASSERT_EQ(lines.size(), 2u);
        // Clearing appends a line with a null label; the earlier "partial" line stays in the file.
        EXPECT_TRUE(lines[1].at("label").is_null()) << label_member;
    }
}

TEST(LabelBulk, SourceDefaultsToBulkAndAnEmptySourceIsKept) {
    LabellingServer s;
    s.post_json("/label/bulk", R"({"files":["a.png"],"label":"normal"})");
    // A null source counts as absent and becomes "bulk", while the empty string below is a value
    // of its own and is stored as sent.
    s.post_json("/label/bulk", R"({"files":["b.png"],"label":"normal","source":null})");
    s.post_json("/label/bulk", R"({"files":["c.png"],"label":"normal","source":""})");
    auto lines = s.label_lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].at("source"), "bulk");
    EXPECT_EQ(lines[1].at("source"), "bulk");
    EXPECT_EQ(lines[2].at("source"), "");
    auto batches = s.get_object("/label/batches").at("batches").as_array();
    // Batches come newest first, the reverse of the labels file: index 0 is the request for c.png
    // and index 2 the one for a.png.
    EXPECT_EQ(batches.at(0).at("source"), "");
    EXPECT_EQ(batches.at(2).at("source"), "bulk");
}

TEST(LabelBulk, RefusalsAnswerTheirStatusAndText) {
    struct Case {
        std::string content_type;
        std::string body;
        unsigned status;
        std::string reply;  // exact JSON, or the start of a plain-text refusal
    };
    // Shared end of the unknown-label message; the label itself is quoted in front of it.
    const std::string expected_tail = "; expected petrified|partial|normal, or omit the field to clear";
    // The second case has both a bad label and no files and answers BAD_LABEL, so the label is
    // judged before the list. Its label is trimmed, quoted with its inner quote escaped, then
    // escaped again as JSON, hence the three backslashes. Text that does not parse, trailing
    // characters included, gives 400, while valid JSON of the wrong shape gives 422. An empty list
    // is refused with EMPTY, unlike a list of blank names, which is accepted with count 0.
    const std::vector<Case> cases = {
        {"application/json", R"({"files":["a"],"label":"Petrified"})", 400,
         R"({"code":"BAD_LABEL","error":"unknown label \"Petrified\")" + expected_tail + R"("})"},
        {"application/json", R"({"files":[],"label":" odd\"one "})", 400,
         R"({"code":"BAD_LABEL","error":"unknown label \"odd\\\"one\")" + expected_tail + R"("})"},
        {"application/json", R"({"files":[],"label":"normal"})", 400,
         R"({"code":"EMPTY","error":"files must not be empty"})"},
        {"application/json", R"({"files":[]})", 400, R"({"code":"EMPTY","error":"files must not be empty"})"},
        {"application/json", R"({"files":["a"],"source":"undo:0123456789abcdef"})", 400,
         R"({"code":"BAD_SOURCE","error":"source must not begin with \"undo:\""})"},
        {"application/x-www-form-urlencoded", "files=a", 415, "Expected request with `Content-Type: application/json`"},
        {"text/plain", R"({"files":["a"]})", 415, "Expected request with `Content-Type: application/json`"},
        {"application/json", R"({"files":["a"])", 400, "Failed to parse the request body as JSON"},
        {"application/json", R"({"files":["a"]} x)", 400, "Failed to parse the request body as JSON"},
        {"application/json", "5", 422, "Failed to deserialize the JSON body into the target type"},
        {"application/json", R"({"label":"normal"})", 422, "Failed to deserialize the JSON body into the target type"},
        {"application/json", R"({"files":["a",1]})", 422, "Failed to deserialize the JSON body into the target type"},
        {"application/json", R"({"files":["a"],"label":5})", 422,
         "Failed to deserialize the JSON body into the target type"},
        {"application/json", R"({"files":["a"],"source":true})", 422,
         "Failed to deserialize the JSON body into the target type"},
    };
    LabellingServer s;
    for (const auto& c : cases) {
        auto reply = s.post_json("/label/bulk", c.body, c.content_type);
        EXPECT_EQ(reply.status, c.status) << c.body;
        // JSON refusals must match to the last byte; plain-text ones only need the given start, so
        // detail may follow it.
        if (c.reply.starts_with("{")) EXPECT_EQ(reply.body, c.reply) << c.body;
        else EXPECT_TRUE(reply.body.starts_with(c.reply)) << c.body << ": " << reply.body;
    }
    // The cases share one server, so this one check covers every refusal above.
    EXPECT_TRUE(s.label_lines().empty());
}

// Only bare names of the cache reach the label file: anything else is
// refused as a whole, naming the first bad name, and no file of the app
// folder changes.
TEST(LabelBulk, NamesOtherThanBareFileNamesAreRefusedAndNothingIsWritten) {
    struct Case {
        std::string files;  // the JSON list
        std::string named;  // the first bad name as the message quotes it
    } cases[] = {
        {R"(["../../../etc/passwd"])", R"("../../../etc/passwd")"},
        {R"(["ok.png","/etc/hostname","../x"])", R"("/etc/hostname")"},
        {R"(["sub/a.png"])", R"("sub/a.png")"},
        {R"(["a\\b.png"])", R"("a\\b.png")"},
        {R"(["C:x.png"])", R"("C:x.png")"},
        {R"(["a\u0000b.png"])", R"("a\u{0}b.png")"},
        {R"(["a\nb.png"])", R"("a\nb.png")"},
        {R"(["a\u007fb.png"])", R"("a\u{7f}b.png")"},
        {R"(["a\u0085b.png"])", "\"a\xc2\x85" "b.png\""},
        {R"(["."])", R"(".")"},
        {R"([" .. "])", R"(" .. ")"},
    };
    // Compared with the parsed error text, so the backslash appears once here and not doubled as
    // in the raw JSON.
    const std::string tail = R"(: only bare file names of the image cache are accepted (no "/", "\", ":", )"
                             R"(control characters, "." or ".."))";
    LabellingServer s;
    gf::test::write_file(s.home / "config.env", "BIND_ADDR=127.0.0.1:3000\n");
    // One good write before the snapshot gives the labels file a line that a refused request could
    // damage.
    ASSERT_EQ(s.post_object("/label/bulk", R"({"files":["a.png"],"label":"normal"})").at("count"), 1);
    const fs::path app_files[] = {s.labels_path, s.home / "catalog.db", s.home / "config.env"};
    std::vector<std::string> before;
    for (const auto& f : app_files) before.push_back(gf::test::read_file(f));

    for (const auto& c : cases) {
        auto reply = s.post_json("/label/bulk", R"({"label":"petrified","files":)" + c.files + "}");
        EXPECT_EQ(reply.status, 400u) << c.files;
        auto body = json::parse(reply.body).as_object();
        EXPECT_EQ(body.at("code"), "BAD_FILE") << c.files;
        EXPECT_EQ(text_of(body.at("error")), "bad file name " + c.named + tail) << c.files;
        // Comparing after each request ties a changed file to the name that caused it.
        for (std::size_t i = 0; i < before.size(); ++i)
            EXPECT_EQ(gf::test::read_file(app_files[i]), before[i]) << c.files << " changed " << app_files[i];
    }
    // The single batch is the one from the setup, so no refused request left a batch behind.
    EXPECT_EQ(s.get_object("/label/batches").at("batches").as_array().size(), 1u);
    // Dots, blanks and punctuation inside a name keep it bare.
    EXPECT_EQ(s.post_object("/label/bulk", R"({"files":["a..b.png","x y (1).jpg",".hidden.png"],"label":"normal"})")
                  .at("count"),
              3);
}

TEST(LabelBulk, OverlongSourcesAndNamesAreRefusedAndTheStoreKeepsWorking) {
    LabellingServer s;
    ASSERT_EQ(s.post_object("/label/bulk", R"({"files":["a.png"],"label":"normal"})").at("count"), 1);
    const std::string before = gf::test::read_file(s.labels_path);
    json::array many;
    // The source is stored on every line, so a thousand files with a source of 1 MiB would add
    // about 1 GiB to the labels file if the length were not checked first.
    for (int i = 0; i < 1000; ++i) many.emplace_back("f" + std::to_string(i) + ".png");
    struct Case {
        json::object body;
        std::string error;
    };
    // The messages give the size in bytes: 1 << 20 is 1048576 and 64 << 10 is 65536. An overlong
    // name answers BAD_PARAM, not the BAD_FILE of a name with forbidden characters.
    std::vector<Case> cases;
    cases.push_back({{{"files", many}, {"source", std::string(1 << 20, 's')}, {"label", "normal"}},
                     "source is too long (1048576 bytes; at most 256)"});
    cases.push_back({{{"files", json::array{std::string(64 << 10, 'n')}}, {"label", "normal"}},
                     "file name is too long (65536 bytes; at most 255)"});
    for (const auto& c : cases) {
        auto reply = s.post_json("/label/bulk", json::serialize(c.body));
        EXPECT_EQ(reply.status, 400u) << c.error;
        auto body = json::parse(reply.body).as_object();
        EXPECT_EQ(body.at("code"), "BAD_PARAM");
        EXPECT_EQ(text_of(body.at("error")), c.error);
        EXPECT_EQ(gf::test::read_file(s.labels_path), before);
    }
    // A normal request after the refusals must still be written.
    EXPECT_EQ(s.post_object("/label/bulk", R"({"files":["b.png"],"label":"normal"})").at("count"), 1);
}

TEST(LabelBulk, JsonContentTypeWithParametersOrSuffixIsAccepted) {
    LabellingServer s;
    // Status 200 is enough here: clearing a file that was never labelled is a valid request that
    // writes nothing.
    EXPECT_EQ(s.post_json("/label/bulk", R"({"files":["a"]})", "application/json; charset=utf-8").status, 200u);
    EXPECT_EQ(s.post_json("/label/bulk", R"({"files":["a"]})", "application/vnd.x+json").status, 200u);
}

TEST(LabelBulk, AFailedWriteAnswersWriteFailedAndLeavesLabelsAsTheyWere) {
    LabellingServer s;
    // The labels file path is taken by a folder, so the append cannot open it.
    fs::create_directories(s.labels_path);
    auto reply = s.post_json("/label/bulk", R"({"files":["a.png"],"label":"normal"})");
    EXPECT_EQ(reply.status, 500u);
    auto body = json::parse(reply.body).as_object();
    EXPECT_EQ(body.at("code"), "WRITE_FAILED");
    EXPECT_TRUE(text_of(body.at("error")).starts_with("write failed: ")) << reply.body;
    fs::remove_all(s.labels_path);
    s.put_cache_file("a.png");
    // With the folder gone and the image in the cache, the scored list (%3A%3Acache is "::cache")
    // must show no label. A label remembered despite the failed append would turn up here.
    EXPECT_TRUE(s.get_object("/label/scored?dataset=%3A%3Acache").at("items").at(0).at("label").is_null());
}

TEST(LabelBulk, ManyThousandFilesBecomeOneBatch) {
    LabellingServer s;
    json::array files;
    // The names are all distinct, so none is dropped as a duplicate and the count must equal the
    // number sent.
    for (int i = 0; i < 5000; ++i) files.emplace_back("img-" + std::to_string(i) + ".png");
    json::object req;
    req["files"] = std::move(files);
    req["label"] = "normal";
    auto body = s.post_object("/label/bulk", json::serialize(req));
    EXPECT_EQ(body.at("count"), 5000);
    auto batches = s.get_object("/label/batches").at("batches").as_array();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches.at(0).at("count"), 5000);
}

}  // namespace
}  // namespace gf::labelling::test
