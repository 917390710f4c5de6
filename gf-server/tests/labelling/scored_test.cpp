/*
 * Drives the scored label listing, mostly over HTTP: a test fills a temp app folder with cache
 * images, dataset metadata and label lines, and compares the reply of a live server with the exact
 * text, order or status it expects. Label lines passed to the constructor are on disk before the
 * store loads, while cache files and dataset folders are added with the server already running.
 * The sorting and path tests skip the server and call the handlers' helpers directly. Two helpers
 * fork a child process, one to repeat a test without root and one to let a separate program change
 * a file.
 */
#include "labelling_server.hpp"

#include "core/json_text.hpp"
#include "handlers/label/dataset_path.hpp"
#include "handlers/label/image_files.hpp"
#include "handlers/label/scored.hpp"
#include "handlers/label/scored_item.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <cerrno>
#include <cstdio>

namespace gf::labelling::test {
namespace {

namespace json = boost::json;

// Pastes both texts in unescaped, so callers may pass only names and labels that JSON need not
// escape; lines with quotes or backslashes are written out by hand. The closing newline lets
// several results be joined with + into one file.
std::string label_line(const std::string& file, const std::string& label) {
    return R"({"file":")" + file + R"(","label":")" + label + R"(","ts":1,"batch":"b0","source":"seed"})" + "\n";
}

// Keeps the reply's order and its duplicates, so comparing the result with a list checks sorting
// as well as membership. A body without "items", such as a refusal, throws here and fails the
// test.
std::vector<std::string> files_of(const json::object& body) {
    std::vector<std::string> out;
    for (const auto& it : body.at("items").as_array()) out.push_back(text_of(it.at("file")));
    return out;
}

TEST(LabelScored, CacheListsEveryImageByNameWithItsLabelAndOnlyTheAlwaysKeys) {
    // The image created first is the one that sorts last, so a listing in creation order would
    // fail.
    LabellingServer s({.labels_text = label_line("b.jpg", "normal")});
    s.put_cache_file("b.jpg");
    s.put_cache_file("a.png");

    // %3A%3A is the escaped form of "::", and "::cache" lists the cache folder instead of a folder
    // below datasets.
    auto reply = s.get("/label/scored?dataset=%3A%3Acache");
    ASSERT_EQ(reply.status, 200u);
    // Comparing the whole body pins the sorted key order, the explicit nulls and the absence of
    // further keys. With nothing scored, score_stats has no min or max.
    EXPECT_EQ(reply.body,
              R"({"counts":{"normal":1,"partial":0,"petrified":0,"total":2,"untagged":1},"dataset":"::cache",)"
              R"("items":[{"color_mode":null,"file":"a.png","label":null,"score":null},)"
              R"({"color_mode":null,"file":"b.jpg","label":"normal","score":null}],"malformed_rows":0,)"
              R"("score_stats":{"distinct":0,"scored":0,"total":2}})");
}

// Few labels against many cache images are joined by walking both in
// order: names that sort around each other by their bytes still get exactly
// their own label, and a label for a file not in the cache matches nothing.
TEST(LabelScored, CacheWithFewLabelledImagesGetsEachItsOwnLabel) {
    // "a.png" is a prefix of "a.png.png", "B" sorts before "a", and "é" starts with byte 0xC3, so
    // it sorts after "zz.png". A join that compares names in another order than the listing's
    // would step past a match.
    const std::vector<std::string> names = {"B.png", "a.png",  "a.png.png", "aa.png", "b.jpg", "b.png",
                                            "é.png", "z.gif",  "zz.png",    "0.png",  "a0.png", "b0.png",
                                            "c1.png", "c2.png", "c3.png",   "c4.png", "c5.png", "c6.png"};
    // Three of the four labels have an image; "gone.png" has none and must neither add a row nor
    // shift the labels after it.
    LabellingServer s({.labels_text = label_line("a.png", "normal") + label_line("b.png", "Petrified") +
                                      label_line("gone.png", "partial") + label_line("é.png", "petrified")});
    for (const auto& n : names) s.put_cache_file(n);
    auto body = s.get_object("/label/scored?dataset=%3A%3Acache");
    // std::string compares its characters as unsigned bytes, which is the order the listing has to
    // follow.
    std::vector<std::string> sorted = names;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(files_of(body), sorted);
    for (const auto& item : body.at("items").as_array()) {
        const std::string file = text_of(item.at("file"));
        const auto& label = item.at("label");
        if (file == "a.png") EXPECT_EQ(label, "normal");
        else if (file == "b.png") EXPECT_EQ(label, "Petrified");
        else if (file == "é.png") EXPECT_EQ(label, "petrified");
        else EXPECT_TRUE(label.is_null()) << file;
    }
    // Of 18 images only "a.png" and "é.png" carry a label that counts. "Petrified" with a capital
    // is shown but untagged, so untagged is 18 - 2 = 16.
    EXPECT_EQ(core::to_sorted_json(body.at("counts")),
              R"({"normal":1,"partial":0,"petrified":1,"total":18,"untagged":16})");
}

// Names and labels JSON must escape come out escaped; names and labels
// that need nothing, and a label shared by several files, as they are.
TEST(LabelScored, CacheNamesAndLabelsAreWrittenAsJsonTexts) {
    // The backslashes in these raw strings reach the file as JSON escapes, so the store reads a
    // bare quote, a single backslash and a real tab. The image names below are the decoded forms,
    // and a label only joins if both sides agree on them.
    LabellingServer s({.labels_text = std::string(R"({"file":"q\"uote.png","label":"say \"hi\"","ts":1,"batch":"b0","source":"seed"})") +
                                      "\n" + label_line("plain.png", "normal") + label_line("other.png", "normal") +
                                      std::string(R"({"file":"back\\slash.png","label":"tab\there","ts":1,"batch":"b0","source":"seed"})") + "\n"});
    for (const char* n : {"q\"uote.png", "back\\slash.png", "plain.png", "other.png", "none.png"}) s.put_cache_file(n);
    auto body = s.get_object("/label/scored?dataset=%3A%3Acache");
    // A map leaves row order out of the comparison.
    std::map<std::string, json::value> labels;
    for (const auto& item : body.at("items").as_array()) labels[text_of(item.at("file"))] = item.at("label");
    const std::map<std::string, json::value> want = {{"q\"uote.png", "say \"hi\""},
                                                     {"back\\slash.png", "tab\there"},
                                                     {"plain.png", "normal"},
                                                     {"other.png", "normal"},
                                                     {"none.png", nullptr}};
    EXPECT_EQ(labels, want);
}

// A listing longer than the stretches it is written in, with labels short,
// long and longer than a stretch: every row whole, in order, its own label.
TEST(LabelScored, ALongCacheListingKeepsEveryRowWhole) {
    const std::string long_label(200, 'l');
    // 3 << 20 is 3,145,728 bytes, a single label of three mebibytes.
    const std::string huge_label(3 << 20, 'h');
    // The huge label sits on the very last row, so the end of the listing must also survive a row
    // that large.
    LabellingServer s({.labels_text = label_line("f00007.png", "normal") + label_line("f00100.png", long_label) +
                                      label_line("f19999.png", huge_label)});
    constexpr int files = 20'000;
    std::vector<std::string> names;
    for (int i = 0; i < files; ++i) {
        // "f00007.png" is 10 characters and a terminator, which fits in 16. The zero padding makes
        // counting order equal byte order, so the names need no sorting before the comparison.
        char name[16];
        std::snprintf(name, sizeof name, "f%05d.png", i);
        names.emplace_back(name);
        s.put_cache_file(name);
    }
    auto body = s.get_object("/label/scored?dataset=%3A%3Acache");
    EXPECT_EQ(files_of(body), names);
    const auto& items = body.at("items").as_array();
    // Stops the test on a short listing, before the loop indexes past its end.
    ASSERT_EQ(items.size(), static_cast<std::size_t>(files));
    for (int i = 0; i < files; ++i) {
        const auto& label = items[i].at("label");
        // The unlabelled rows use ASSERT so that a broken listing stops at its first bad row
        // instead of reporting thousands.
        if (i == 7) EXPECT_EQ(label, "normal");
        else if (i == 100) EXPECT_EQ(label, json::value(long_label));
        else if (i == 19'999) EXPECT_EQ(label, json::value(huge_label));
        else ASSERT_TRUE(label.is_null()) << i;
    }
}

// Names in byte order whatever they share: hashes (as the cache names its
// files), long common prefixes, names shorter than eight bytes, bytes past
// ASCII, and sets small and large enough for either way of sorting.
TEST(LabelScored, ManyCacheNamesSortByTheirBytes) {
    // The fixed seed gives the same names on every run, so a failure can be repeated.
    std::mt19937_64 rng(11);
    auto hex = [&] {
        static constexpr char digits[] = "0123456789abcdef";
        std::string h;
        for (int i = 0; i < 64; ++i) h += digits[rng() % 16];
        return h;
    };
    // Cycles through five shapes: a shared 17-byte prefix, one to five digits, 8 to 19 hex digits,
    // a start outside ASCII, and "a" followed by zero to nine "b". The last shape has only ten
    // values, so the large set is full of duplicates.
    auto mixed = [&](int i) -> std::string {
        switch (i % 5) {
            case 0: return "same-prefix-long-" + std::to_string(rng() % 50'000);
            case 1: return std::to_string(rng() % 100'000);
            case 2: return hex().substr(0, 8 + rng() % 12);
            case 3: return "\xc3\xa9t\xc3\xa9-" + std::to_string(rng() % 1000);
            default: return "a" + std::string(rng() % 10, 'b');
        }
    };
    for (int size : {100, 100'000}) {
        for (bool hashes : {true, false}) {
            SCOPED_TRACE(std::to_string(size) + (hashes ? " hashes" : " mixed"));
            std::vector<std::string> want;
            handlers::ImageNames names;
            for (int i = 0; i < size; ++i) {
                std::string n = hashes ? hex() : mixed(i);
                // The upper-case ending sorts before the lower-case one, so names with equal stems
                // are still told apart by their last bytes.
                n += i % 2 ? ".png" : ".JPG";
                want.push_back(n);
                names.add(n);
            }
            names.sort();
            std::sort(want.begin(), want.end());
            ASSERT_EQ(names.size(), want.size());
            for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(names[i], want[i]) << i;
            // Each found where it sorted (a name listed twice at its first
            // place); names a byte off either way, or cut short, are not there.
            for (std::size_t i = 0; i < want.size(); ++i) {
                // With "a.JPG", "a.JPG", "a.png" listed, both lookups of "a.JPG" must give 0.
                // lower_bound finds that first place, where the loop index would be wrong for the
                // second copy.
                const auto first = std::lower_bound(want.begin(), want.end(), want[i]) - want.begin();
                ASSERT_EQ(names.find(want[i]), std::optional<std::size_t>(first)) << want[i];
                std::string off = want[i];
                // Turns ".png" into ".pnh" and ".JPG" into ".JPH", a name that differs from a
                // listed one in its last byte only. The check below leaves out an altered name
                // that is itself in the list.
                off.back() = static_cast<char>(off.back() + 1);
                if (!std::binary_search(want.begin(), want.end(), off)) {
                    ASSERT_FALSE(names.find(off)) << off;
                }
                // The name without its last byte is a proper prefix of a listed one, which catches
                // a lookup that compares only the shorter length.
                off = want[i].substr(0, want[i].size() - 1);
                if (!std::binary_search(want.begin(), want.end(), off)) {
                    ASSERT_FALSE(names.find(off)) << off;
                }
            }
            EXPECT_FALSE(names.find(""));
        }
    }
}

// The first row fills every field the listing can flatten out of "meta", "scores" and "class"; the
// second has the same members with wrong types.
TEST(LabelScored, DatasetRowsCarryTheirExportFieldsAndPresentKeysOnly) {
    LabellingServer s({.labels_text = label_line("full.png", "petrified")});
    s.make_dataset("set",
                   R"({"file":"full.png","id":"42","meta":{"title":"T","referer":"https://x/p"},)"
                   R"("scores":{"vuzaviz_score":0.5,"vuzaviz_probe":1,"vuzaviz_clip":0.25,"vuzaviz_heuristic":0.125,)"
                   R"("region_score":0.75,"domain":"art"},"class":{"color_mode":"grayscale"},"extra":1})"
                   "\n"
                   R"({"file":"odd.png","id":7,"meta":"t","scores":"high","class":{"color_mode":3}})"
                   "\n");
    auto reply = s.get("/label/scored?dataset=set");
    ASSERT_EQ(reply.status, 200u);
    // The text searched for includes both braces, so it also proves that "extra" is not passed on.
    // The score keys lose their prefix, and the integer probe 1 comes out as 1.0.
    EXPECT_NE(reply.body.find(
                  R"({"clip":0.25,"color_mode":"grayscale","domain":"art","file":"full.png","heuristic":0.125,)"
                  R"("id":"42","label":"petrified","probe":1.0,"referer":"https://x/p","region_score":0.75,)"
                  R"("score":0.5,"title":"T"})"),
              std::string::npos)
        << reply.body;
    // Members of the wrong type leave their fields empty without making the row malformed.
    EXPECT_NE(reply.body.find(R"({"color_mode":null,"file":"odd.png","label":null,"score":null})"), std::string::npos)
        << reply.body;
    // Wrong member types are not counted as malformed: both rows have a usable "file", and both
    // are listed.
    auto body = json::parse(reply.body).as_object();
    EXPECT_EQ(body.at("malformed_rows"), 0);
}

TEST(LabelScored, RowsSortByScoreHighFirstWithUnscoredLastAndTiesInLineOrder) {
    struct Case {
        const char* what;
        std::string metadata;
        std::vector<std::string> order;
    };
    // The raw strings contain real line breaks, so each case is a metadata file of several rows
    // whose last row has no newline. In the first, a and d tie at 0.9 and stay in line order, c
    // follows with 0.4, and b comes last for want of a score. A null score ranks like a missing
    // one, so x stays ahead of y.
    const std::vector<Case> cases = {
        {"ties keep line order",
         R"({"file":"a","scores":{"vuzaviz_score":0.9}}
{"file":"b","scores":{}}
{"file":"c","scores":{"vuzaviz_score":0.4}}
{"file":"d","scores":{"vuzaviz_score":0.9}})",
         {"a", "d", "c", "b"}},
        {"unscored keep line order",
         R"({"file":"x"}
{"file":"y","scores":{"vuzaviz_score":null}}
{"file":"z","scores":{"vuzaviz_score":0.1}})",
         {"z", "x", "y"}},
        {"negative and integer scores",
         R"({"file":"n","scores":{"vuzaviz_score":-1}}
{"file":"i","scores":{"vuzaviz_score":2}}
{"file":"f","scores":{"vuzaviz_score":0.5}})",
         {"i", "f", "n"}},
        {"same file twice stays twice",
         R"({"file":"s","scores":{"vuzaviz_score":0.2}}
{"file":"s","scores":{"vuzaviz_score":0.3}})",
         {"s", "s"}},
    };
    for (const auto& c : cases) {
        // A new server and temp folder for each case lets the dataset name "d" be used again
        // without rows left over from the case before.
        LabellingServer s;
        s.make_dataset("d", c.metadata);
        EXPECT_EQ(files_of(s.get_object("/label/scored?dataset=d")), c.order) << c.what;
    }
}

TEST(LabelScored, MalformedLinesAreCountedAndBlankLinesAndByteOrderMarkIgnored) {
    LabellingServer s;
    s.make_dataset("m",
                   "\xEF\xBB\xBF{\"file\":\"first.png\"}\r\n"
                   "   \n"
                   "not json\n"
                   "[1,2]\n"
                   "{\"id\":\"no file\"}\n"
                   "{\"file\":\"\"}\n"
                   "{\"file\":\"last.png\"} trailing\n"
                   "{\"file\":\"ok.png\"}  \n");
    auto body = s.get_object("/label/scored?dataset=m");
    // The five are the text that is not JSON, the array, the object without "file", the empty
    // "file" and the object with text after it. The line of spaces is not counted, and the first
    // row survives both the byte order mark and its \r\n ending.
    EXPECT_EQ(body.at("malformed_rows"), 5);
    EXPECT_EQ(files_of(body), (std::vector<std::string>{"first.png", "ok.png"}));
}

TEST(LabelScored, CountsAndScoreSummary) {
    // "u.png" gets no label here and no score below, so it is in the totals only.
    LabellingServer s({.labels_text = label_line("p.png", "petrified") + label_line("q.png", "Petrified") +
                                      label_line("r.png", "partial") + label_line("t.png", "normal")});
    s.make_dataset("stats", R"({"file":"p.png","scores":{"vuzaviz_score":0.25}}
{"file":"q.png","scores":{"vuzaviz_score":0.25004}}
{"file":"r.png","scores":{"vuzaviz_score":0.25006}}
{"file":"t.png","scores":{"vuzaviz_score":0.9}}
{"file":"u.png"}
)");
    auto reply = s.get("/label/scored?dataset=stats");
    // Untagged is 2: "u.png" without a label, and "q.png" whose "Petrified" differs from the
    // counted label by its capital.
    EXPECT_NE(reply.body.find(R"("counts":{"normal":1,"partial":1,"petrified":1,"total":5,"untagged":2})"),
              std::string::npos)
        << reply.body;
    // Four rows have scores but only three count as distinct: 0.25 and 0.25004 are taken as one
    // value and 0.25006 as another, as they are when rounded to four decimals (0.2500, 0.2500,
    // 0.2501, 0.9).
    EXPECT_NE(reply.body.find(R"("score_stats":{"distinct":3,"max":0.9,"min":0.25,"scored":4,"total":5})"),
              std::string::npos)
        << reply.body;
    auto body = json::parse(reply.body).as_object();
    // A label that is not one of the three is shown as written but counts as untagged.
    for (const auto& it : body.at("items").as_array()) {
        if (it.at("file") == "q.png") {
            EXPECT_EQ(it.at("label"), "Petrified");
        }
    }
}

TEST(LabelScored, DatasetParameterIsEchoedAsSentButTheFolderIsTrimmed) {
    LabellingServer s;
    s.make_dataset("trimmed", "{\"file\":\"a.png\"}\n");
    // A plus sign in a query string stands for a space, so the server receives the name with a
    // space on each side.
    auto body = s.get_object("/label/scored?dataset=+trimmed+");
    EXPECT_EQ(body.at("dataset"), " trimmed ");
    EXPECT_EQ(files_of(body), (std::vector<std::string>{"a.png"}));
}

TEST(LabelScored, RefusalsAnswerTheirStatusCodeAndText) {
    struct Case {
        std::string query;
        unsigned status;
        std::string body;  // exact JSON, or the start of a plain-text refusal
    };
    const std::string bad = R"({"code":"BAD_DATASET","error":"bad or unknown dataset name"})";
    // %2F, %5C and %3A are a slash, a backslash and a colon, each refused inside a name. "nul" is
    // a reserved device name on Windows. "::cache" followed by a space is refused too, so the
    // cache name has to match exactly. A well-formed name with no metadata behind it gives 404,
    // while metadata that exists but can't be read as text gives 500.
    const std::vector<Case> cases = {
        {"dataset=..%2Fhome", 400, bad},
        {"dataset=a%2Fb", 400, bad},
        {"dataset=a%5Cb", 400, bad},
        {"dataset=a%3Ab", 400, bad},
        {"dataset=%2Fetc", 400, bad},
        {"dataset=.hidden", 400, bad},
        {"dataset=", 400, bad},
        {"dataset=nul", 400, bad},
        {"dataset=%3A%3Acache+", 400, bad},
        {"dataset=nosuch", 404, R"({"code":"NOT_FOUND","error":"dataset manifest not found"})"},
        {"dataset=file.txt", 404, R"({"code":"NOT_FOUND","error":"dataset manifest not found"})"},
        {"dataset=not-utf8", 500, R"({"code":"IO_ERROR","error":"could not read dataset manifest"})"},
        {"dataset=metadata-folder", 500, R"({"code":"IO_ERROR","error":"could not read dataset manifest"})"},
        {"", 400, "Failed to deserialize query string"},
        {"dataset=a&dataset=b", 400, "Failed to deserialize query string"},
    };
    LabellingServer s;
    // The byte 0xFF never occurs in UTF-8, so this metadata file can be opened but is not valid
    // text.
    s.make_dataset("not-utf8", "{\"file\":\"\xff\"}\n");
    gf::test::write_file(s.state.datasets_dir / "file.txt", "not a folder");
    // Creates a directory where the metadata file belongs.
    fs::create_directories(s.state.datasets_dir / "metadata-folder" / "metadata.jsonl");
    for (const auto& c : cases) {
        // The empty query also drops the question mark, so that request has no query string at
        // all.
        auto reply = s.get("/label/scored" + (c.query.empty() ? std::string() : "?" + c.query));
        EXPECT_EQ(reply.status, c.status) << c.query;
        // JSON refusals are compared whole and with their content type; for plain-text ones only
        // the start is compared, since more text may follow.
        if (c.body.starts_with("{")) {
            EXPECT_EQ(reply.body, c.body) << c.query;
            EXPECT_EQ(reply.header("content-type"), "application/json") << c.query;
        } else {
            EXPECT_TRUE(reply.body.starts_with(c.body)) << c.query << ": " << reply.body;
        }
    }
}

// A dataset folder is anyone's to fill: a FIFO, a device or a link under the
// name of its files must neither hang the server nor be read through.
TEST(LabelScored, SpecialFilesAndLinksInADatasetFolderAreRefusedWithoutWaiting) {
    LabellingServer s;
    gf::test::write_file(s.home / "config.env", "SECRET=1\n");
    // Writes the first label through the server, so labels.jsonl exists before it is copied for
    // comparison and before a link points at it.
    ASSERT_EQ(s.post_object("/label/bulk", R"({"files":["a.png"],"label":"normal"})").at("count"), 1);
    const std::string labels_before = gf::test::read_file(s.labels_path);
    // Makes the folder without metadata.jsonl, because mkfifo and create_symlink fail if the name
    // is already taken.
    auto folder_with = [&](const std::string& name) {
        fs::path f = s.state.datasets_dir / name;
        fs::create_directories(f);
        return f;
    };
    // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody
    // does here. A plain open would hold its thread for good.
    ASSERT_EQ(::mkfifo((folder_with("fifo") / "metadata.jsonl").c_str(), 0644), 0);
    // /dev/zero has no end, so reading it to the end of the file would never finish.
    fs::create_symlink("/dev/zero", folder_with("zero") / "metadata.jsonl");
    // This link and the next lead to ordinary readable files outside the dataset folder, so only a
    // check for links refuses them, not a check for special files.
    fs::create_symlink(s.labels_path, folder_with("labels") / "metadata.jsonl");
    fs::create_symlink(s.home / "config.env", folder_with("config") / "metadata.jsonl");
    auto fifo_manifest = s.make_dataset("fifo-manifest", "{\"file\":\"a.png\"}\n");
    ASSERT_EQ(::mkfifo((fifo_manifest / "manifest.json").c_str(), 0644), 0);

    // More requests than the blocking pool has threads.
    for (int round = 0; round < 12; ++round) {
        // Four names in twelve rounds make 48 requests. If each one left a thread waiting, later
        // requests would get no answer.
        for (const std::string name : {"fifo", "zero", "labels", "config"}) {
            auto reply = s.get("/label/scored?dataset=" + name);
            EXPECT_EQ(reply.status, 500u) << name;
            EXPECT_EQ(reply.body, R"({"code":"IO_ERROR","error":"could not read dataset manifest"})") << name;
        }
        EXPECT_EQ(s.get("/label/datasets").status, 200u);
    }
    // The dataset whose manifest is a FIFO still lists its rows.
    auto rows = s.get_object("/label/scored?dataset=fifo-manifest");
    EXPECT_EQ(files_of(rows), (std::vector<std::string>{"a.png"}));
    // Labelling still answers, and nothing was written anywhere.
    EXPECT_EQ(s.post_object("/label/bulk", R"({"files":["a.png"],"label":"normal"})").at("count"), 0);
    // The label repeated just above reports 0 changes, and the file must still match byte for
    // byte, so neither the refused listings nor the repeat added a line.
    EXPECT_EQ(gf::test::read_file(s.labels_path), labels_before);
    EXPECT_EQ(gf::test::read_file(s.home / "config.env"), "SECRET=1\n");
}

// Root reads every file, so as root the test runs in a fresh copy of this
// program that gave up root first (a fork alone would inherit the
// process-wide pools without their threads). The copy's report is its exit
// status; its test output goes to ours.
void rerun_as_nobody() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Limits the copy to the running test, for example
    // "LabelScored.UnreadableMetadataIsForbidden".
    const std::string filter = std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
    std::string self = fs::read_symlink("/proc/self/exe").string();
    // Writes out buffered output first, so our earlier lines come before those of the copy, which
    // shares the same output.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        constexpr uid_t nobody = 65534;
        // The order matters: changing groups needs root, so the user id goes last. After setuid
        // the other two calls would fail.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(3);
        // execv takes mutable pointers and a null at the end of the list. It returns only on
        // failure, and _exit then ends the child without running the exit handlers it inherited
        // from the parent.
        char* argv[] = {self.data(), const_cast<char*>(filter.c_str()), nullptr};
        ::execv(self.c_str(), argv);
        ::_exit(4);
    }
    int status = 0;
    // A signal can interrupt waitpid before the child has ended; only that error is retried.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ASSERT_TRUE(WIFEXITED(status)) << "the unprivileged copy was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: could not give up root, 4: could not start, 1: the test failed";
}

TEST(LabelScored, UnreadableMetadataIsForbidden) {
    // Permission bits don't stop root, so the 403 could not occur here. The copy no longer runs as
    // root, passes this check and does the real test, so it does not start another copy.
    if (::geteuid() == 0) return rerun_as_nobody();
    LabellingServer s;
    auto folder = s.make_dataset("locked", "{\"file\":\"a.png\"}\n");
    // Done after the file is written, since it takes away the owner's access too. Deleting the
    // file needs rights on its folder only, so the temp folder can still be removed.
    fs::permissions(folder / "metadata.jsonl", fs::perms::none);
    auto reply = s.get("/label/scored?dataset=locked");
    EXPECT_EQ(reply.status, 403u);
    EXPECT_EQ(reply.body, R"({"code":"FORBIDDEN","error":"dataset manifest is not readable"})");
}

TEST(LabelScored, LabelsWrittenOnDiskShowUpInTheNextListing) {
    LabellingServer s;
    s.put_cache_file("a.png");
    // This first listing makes the server work with an empty label set before the file appears.
    EXPECT_TRUE(s.get_object("/label/scored?dataset=%3A%3Acache").at("items").at(0).at("label").is_null());
    // Writes the file behind the server's back rather than through its labelling route, so the
    // next listing has to notice the change by itself.
    gf::test::write_file(s.labels_path, label_line("a.png", "partial"));
    EXPECT_EQ(s.get_object("/label/scored?dataset=%3A%3Acache").at("items").at(0).at("label"), "partial");
}

// Another program working on a file: python3 running `script` with the
// file as sys.argv[1].
void outside(const fs::path& file, const std::string& script) {
    // Local copies give execvp the mutable character pointers it wants. Python counts "-c" as
    // sys.argv[0], which makes the file sys.argv[1].
    std::string py = "python3", c = "-c", arg = file.string(), code = script;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char* argv[] = {py.data(), c.data(), code.data(), arg.data(), nullptr};
        ::execvp("python3", argv);
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Exit status 127 means python3 could not be started, so a machine without it fails the test
    // here instead of at a confusing order check later.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
}

// The parsed rows are kept between listings: every change of the file is
// seen, also one that keeps its size and puts its time back, and the labels
// are always the current ones.
TEST(LabelScored, AKeptListingFollowsTheFileAndTheLabels) {
    LabellingServer s;
    auto folder = s.make_dataset("set", "{\"file\":\"a\",\"scores\":{\"vuzaviz_score\":0.5}}\n"
                                        "{\"file\":\"b\",\"scores\":{\"vuzaviz_score\":0.9}}\n");
    const fs::path metadata = folder / "metadata.jsonl";
    // Besides checking the start order, 0.9 before 0.5, this request gives the server rows to
    // keep.
    EXPECT_EQ(files_of(s.get_object("/label/scored?dataset=set")), (std::vector<std::string>{"b", "a"}));
    ASSERT_EQ(s.post_object("/label/bulk", R"({"files":["a"],"label":"normal"})").at("count"), 1);
    auto listed = s.get_object("/label/scored?dataset=set");
    // Row 1 is "a", the lower score. Its new label must appear although the metadata file has not
    // changed.
    EXPECT_EQ(listed.at("items").at(1).at("label"), "normal");
    EXPECT_EQ(listed.at("counts").at("normal"), 1);

    struct Case {
        const char* what;
        const char* script;
        std::vector<std::string> order;
    };
    // Each script works on the file the one before left, so the cases can't be reordered. First a
    // rises to 0.7 and b drops to 0.6, giving a, b; then a is renamed to c; then d arrives with
    // score 1 and leads. The first two keep size and modification time, but an edit in place still
    // moves the file's change time, and the rename brings in a different inode.
    const std::vector<Case> cases = {
        {"edited in place, same size, time put back", R"(
import os, sys
st = os.stat(sys.argv[1])
with open(sys.argv[1], 'r+b') as f:
    data = f.read()
    f.seek(0)
    f.write(data.replace(b'0.5', b'0.7').replace(b'0.9', b'0.6'))
os.utime(sys.argv[1], ns=(st.st_atime_ns, st.st_mtime_ns))
)",
         {"a", "b"}},
        {"replaced by a copy of the same size and time", R"(
import os, sys
st = os.stat(sys.argv[1])
data = open(sys.argv[1], 'rb').read().replace(b'"a"', b'"c"')
open(sys.argv[1] + '.new', 'wb').write(data)
os.utime(sys.argv[1] + '.new', ns=(st.st_atime_ns, st.st_mtime_ns))
os.rename(sys.argv[1] + '.new', sys.argv[1])
)",
         {"c", "b"}},
        {"grown by a row", R"(
import sys
open(sys.argv[1], 'ab').write(b'{"file":"d","scores":{"vuzaviz_score":1}}\n')
)",
         {"d", "c", "b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        outside(metadata, c.script);
        EXPECT_EQ(files_of(s.get_object("/label/scored?dataset=set")), c.order);
    }
    // Rows kept from earlier must not be served once their file is gone.
    fs::remove(metadata);
    auto gone = s.get("/label/scored?dataset=set");
    EXPECT_EQ(gone.status, 404u);
    EXPECT_EQ(gone.body, R"({"code":"NOT_FOUND","error":"dataset manifest not found"})");
}

TEST(DatasetPath, StaysInsideTheDatasetsFolder) {
    const fs::path base = "/app/datasets";
    struct Case {
        fs::path candidate;
        bool inside;
    };
    // "/app/datasetsx" begins with the same text as the base but is its sibling, so comparing
    // plain text prefixes would let it through. "x/../.." climbs to "/app", and the base itself
    // does not count as inside.
    for (const Case& c : std::vector<Case>{{"/app/datasets/x", true},
                                           {"/app/datasets/x/y", true},
                                           {"/app/datasets/./x", true},
                                           {"/app/datasets", false},
                                           {"/app/datasets/", false},
                                           {"/app/datasets/../x", false},
                                           {"/app/datasets/x/../..", false},
                                           {"/app/datasetsx", false},
                                           {"/etc", false}})
        EXPECT_EQ(handlers::path_is_inside(base, c.candidate), c.inside) << c.candidate;
    EXPECT_EQ(handlers::dataset_folder(base, " x "), fs::path("/app/datasets/x"));
    EXPECT_FALSE(handlers::dataset_folder(base, ".."));
    // Joining an absolute path to a base replaces the base, so "/etc" would otherwise become the
    // folder itself.
    EXPECT_FALSE(handlers::dataset_folder(base, "/etc"));
}

}  // namespace
}  // namespace gf::labelling::test
