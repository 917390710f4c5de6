/*
 * Drives the label undo and batch-listing endpoints over HTTP and checks both the replies and the
 * lines left in the label file. A test labels files in bulk, keeps the batch id from the reply,
 * posts that id to `/label/undo`, then reads the file lines, the batch list or the scored items to
 * see what changed. An undo is itself a batch: it appends lines whose source is `undo:` plus the
 * reverted id, and earlier lines stay in place. Each test starts its own server, so line and batch
 * counts begin from what that test sets up.
 */
#include "labelling_server.hpp"

#include "labels/label_actions.hpp"

#include <gtest/gtest.h>

namespace gf::labelling::test {
namespace {

namespace json = boost::json;

// `files` is spliced in as raw JSON, so it must already be an array such as `["a.png"]`. `label`
// is put between quotes unescaped, so it must hold no quote or backslash.
std::string bulk(LabellingServer& s, const std::string& files, const std::string& label) {
    auto body = s.post_object("/label/bulk", R"({"files":)" + files + R"(,"label":")" + label + R"("})");
    return text_of(body.at("batch"));
}

// Serialized rather than concatenated, so that ids with a tab or other special characters still
// give valid JSON.
std::string undo_body(const std::string& batch) { return json::serialize(json::object{{"batch", batch}}); }

TEST(LabelUndo, RestoresEarlierLabelsAndIsListedFirstWithTheRevertedBatchUndone) {
    LabellingServer s;
    bulk(s, R"(["a.png"])", "partial");
    std::string second = bulk(s, R"(["a.png","b.png"])", "petrified");

    auto reply = s.post_json("/label/undo", undo_body(second));
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto body = json::parse(reply.body).as_object();
    std::string undo_batch = text_of(body.at("batch"));
    EXPECT_NE(undo_batch, second);
    EXPECT_EQ(reply.body, R"({"batch":")" + undo_batch + R"(","ok":true,"restored":2})");

    auto lines = s.label_lines();
    // One line from the first bulk, two from the second and two from the undo make five, so
    // indexes 3 and 4 are the undo's own lines.
    ASSERT_EQ(lines.size(), 5u);
    // Keyed by file, so the test doesn't depend on the order in which the undo writes its lines.
    std::map<std::string, json::value> restored;
    for (std::size_t i = 3; i < 5; ++i) {
        EXPECT_EQ(text_of(lines[i].at("batch")), undo_batch);
        EXPECT_EQ(text_of(lines[i].at("source")), "undo:" + second);
        restored[text_of(lines[i].at("file"))] = lines[i].at("label");
    }
    EXPECT_EQ(restored["a.png"], "partial");
    // `b.png` had no label before the second bulk, so going back means writing an explicit null
    // for it.
    EXPECT_TRUE(restored["b.png"].is_null());

    auto batches = s.get("/label/batches");
    auto list = json::parse(batches.body).at("batches").as_array();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(json::serialize(list.at(0).at("label")), "null");
    EXPECT_EQ(text_of(list.at(0).at("source")), "undo:" + second);
    EXPECT_EQ(list.at(0).at("count"), 2);
    EXPECT_EQ(text_of(list.at(1).at("batch")), second);
    EXPECT_EQ(list.at(1).at("undone"), true);
    EXPECT_EQ(list.at(2).at("undone"), false);
    // Keys of a batch object on the wire.
    EXPECT_NE(batches.body.find(R"({"batch":")" + second + R"(","count":2,"label":"petrified","source":"bulk","ts":)"),
              std::string::npos)
        << batches.body;
}

// `b.png` goes from normal to partial after the first batch, so undoing that batch may touch only
// `a.png`: one file restored, not two.
TEST(LabelUndo, FilesChangedByALaterActionKeepTheirLaterLabel) {
    LabellingServer s;
    std::string first = bulk(s, R"(["a.png","b.png"])", "normal");
    bulk(s, R"(["b.png"])", "partial");
    auto body = s.post_object("/label/undo", undo_body(first));
    EXPECT_EQ(body.at("restored"), 1);
    // The label check reads the scored listing of the `::cache` dataset, which gets its two items
    // from these files.
    s.put_cache_file("a.png");
    s.put_cache_file("b.png");
    auto items = s.get_object("/label/scored?dataset=%3A%3Acache").at("items").as_array();
    EXPECT_TRUE(items.at(0).at("label").is_null());
    EXPECT_EQ(items.at(1).at("label"), "partial");
}

TEST(LabelUndo, UndoingTwiceRestoresNothingTheSecondTime) {
    LabellingServer s;
    std::string batch = bulk(s, R"(["a.png"])", "normal");
    ASSERT_EQ(s.post_object("/label/undo", undo_body(batch)).at("restored"), 1);
    auto lines_before = s.label_lines().size();
    auto again = s.post_json("/label/undo", undo_body(batch));
    ASSERT_EQ(again.status, 200u);
    auto body = json::parse(again.body).as_object();
    EXPECT_EQ(body.at("restored"), 0);
    EXPECT_NE(text_of(body.at("batch")), batch);
    // The second undo still answers 200 with a new id, but appends no line and adds no batch: the
    // list stays at the bulk and the first undo.
    EXPECT_EQ(s.label_lines().size(), lines_before);
    EXPECT_EQ(s.get_object("/label/batches").at("batches").as_array().size(), 2u);
}

TEST(LabelUndo, AnUndoBatchCanItselfBeUndone) {
    LabellingServer s;
    std::string batch = bulk(s, R"(["a.png"])", "normal");
    std::string undo = text_of(s.post_object("/label/undo", undo_body(batch)).at("batch"));
    // The first undo cleared `a.png`; undoing that undo writes normal back, with a source that
    // names the undo and not the original bulk.
    auto redo = s.post_object("/label/undo", undo_body(undo));
    EXPECT_EQ(redo.at("restored"), 1);
    auto lines = s.label_lines();
    EXPECT_EQ(lines.back().at("label"), "normal");
    EXPECT_EQ(text_of(lines.back().at("source")), "undo:" + undo);
}

TEST(LabelUndo, RefusalsAnswerTheirStatusAndText) {
    LabellingServer s;
    std::string real = bulk(s, R"(["a.png"])", "normal");
    // `a.png` is already normal, so this action writes nothing. The reply still carries an id, but
    // undoing it must answer 404 like any unknown batch.
    std::string empty_action = text_of(s.post_object("/label/bulk", R"({"files":["a.png"],"label":"normal"})").at("batch"));
    struct Case {
        std::string body;
        unsigned status;
        std::string reply;
    };
    const std::string no_batch = R"({"code":"NO_BATCH","error":"no such batch"})";
    const std::string bad_batch = R"({"code":"BAD_BATCH","error":"batch is required"})";
    // A blank id is a 400, yet a real id padded with spaces is a 404: the lookup uses the id as
    // sent, untrimmed. A missing or wrongly typed `batch` is a 422, and a body that isn't JSON is
    // a 400.
    const std::vector<Case> cases = {
        {undo_body(""), 400, bad_batch},
        {undo_body(" \t "), 400, bad_batch},
        {undo_body(" " + real + " "), 404, no_batch},
        {undo_body(empty_action), 404, no_batch},
        {undo_body("0000000000004000"), 404, no_batch},
        {"{}", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"batch":null})", 422, "Failed to deserialize the JSON body into the target type"},
        {R"({"batch":7})", 422, "Failed to deserialize the JSON body into the target type"},
        {"{", 400, "Failed to parse the request body as JSON"},
    };
    for (const auto& c : cases) {
        auto reply = s.post_json("/label/undo", c.body);
        EXPECT_EQ(reply.status, c.status) << c.body;
        // JSON refusals are compared whole. The plain-text ones are compared by prefix only, so
        // any detail after it is free to differ.
        if (c.reply.starts_with("{")) EXPECT_EQ(reply.body, c.reply) << c.body;
        else EXPECT_TRUE(reply.body.starts_with(c.reply)) << c.body << ": " << reply.body;
    }
    EXPECT_EQ(s.post_json("/label/undo", undo_body(real), "text/plain").status, 415u);
    // The one line is from the setup bulk, so no refused request wrote anything.
    EXPECT_EQ(s.label_lines().size(), 1u);
}

TEST(LabelBatches, LimitDefaultsTo25AndIsHeldBetween1And200) {
    LabellingServer s;
    // More batches than the upper bound of 200, so that the cap shows. Each append uses a new file
    // name because repeating a label on the same file would write nothing.
    for (int i = 0; i < 205; ++i) {
        std::string file = "f";
        file += std::to_string(i);
        auto r = labels::append_labels(*s.state.labels, {file}, labels::LabelValue::normal, "seed");
        ASSERT_TRUE(r && r->count == 1);
    }
    struct Case {
        std::string query;
        std::size_t listed;
    };
    // Numbers outside the range are pulled to its nearest end: 0 lists 1 and 1000 lists 200.
    // `%2B3` decodes to `+3` and is read as 3, and an unknown key leaves the default.
    for (const Case& c : std::vector<Case>{{"", 25}, {"?limit=0", 1}, {"?limit=1", 1}, {"?limit=%2B3", 3},
                                           {"?limit=200", 200}, {"?limit=1000", 200}, {"?other=x", 25}}) {
        auto body = s.get_object("/label/batches" + c.query);
        EXPECT_EQ(body.at("batches").as_array().size(), c.listed) << c.query;
    }
    auto newest = s.get_object("/label/batches?limit=1").at("batches").at(0);
    EXPECT_EQ(s.label_lines().back().at("batch"), newest.at("batch"));
    // These are refused, not clamped, because they don't parse as one unsigned number. The last is
    // 2^64, one more than 64 bits can hold.
    for (const char* bad : {"?limit=-1", "?limit=", "?limit=x", "?limit=1&limit=2", "?limit=18446744073709551616"}) {
        auto reply = s.get(std::string("/label/batches") + bad);
        EXPECT_EQ(reply.status, 400u) << bad;
        EXPECT_TRUE(reply.body.starts_with("Failed to deserialize query string")) << bad << ": " << reply.body;
    }
}

TEST(LabelBatches, BatchesRebuiltFromTheFileShowUnknownSourceAndUndoneMarks) {
    // The server starts over an existing file. The first line has no source, which is listed as
    // `unknown`; the second line's `undo:oldbatch` is what marks the first batch undone.
    LabellingServer s({.labels_text = R"({"file":"a.png","label":"normal","ts":5,"batch":"oldbatch"})"
                                      "\n"
                                      R"({"file":"a.png","label":null,"ts":6,"batch":"undobatch","source":"undo:oldbatch"})"
                                      "\n"});
    auto list = s.get_object("/label/batches").at("batches").as_array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list.at(1).at("batch"), "oldbatch");
    EXPECT_EQ(list.at(1).at("source"), "unknown");
    EXPECT_EQ(list.at(1).at("undone"), true);
    EXPECT_EQ(list.at(1).at("ts"), 5);
    EXPECT_EQ(list.at(0).at("source"), "undo:oldbatch");
}

}  // namespace
}  // namespace gf::labelling::test
