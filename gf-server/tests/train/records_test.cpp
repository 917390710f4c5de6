// The training runner's records: status and event JSON, the log ring and how
// output bytes become line text.
#include "core/json_text.hpp"
#include "train/line_text.hpp"
#include "train/log_ring.hpp"
#include "train/train_event.hpp"
#include "train/train_state.hpp"
#include "train/train_status.hpp"

#include "support/temp_dir.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace gf::train {
namespace {

// Sorting the keys makes the text independent of the order in which the fields were set, so the
// tests can compare whole strings.
std::string status_text(const TrainStatus& s) { return core::to_sorted_json(serialize_train_status(s)); }

TEST(TrainStatusJson, InitialStatusIsAllNullButTheTwoFlags) {
    EXPECT_EQ(status_text(TrainStatus{}),
              R"({"command":null,"exit_code":null,"finished":null,"kind":null,"label":null,"ok":null,)"
              R"("running":false,"started":null,"stopped":false,"summary":null})");
}

// The summary is whatever JSON a script wrote, so the sorting has to go down into nested objects
// and into objects inside arrays: "m" holds {"q","c"} and comes out as {"c","q"}.
TEST(TrainStatusJson, KeysSortedAtEveryLevelWhateverTheSummaryOrder) {
    TrainStatus s;
    s.summary = boost::json::parse(R"({"z":1,"a":{"y":2,"b":3},"m":[{"q":1,"c":2}]})");
    s.command = "py -u x.py";
    s.exit_code = -5;
    s.ok = false;
    s.stopped = true;
    EXPECT_EQ(status_text(s), R"({"command":"py -u x.py","exit_code":-5,"finished":null,"kind":null,"label":null,)"
                              R"("ok":false,"running":false,"started":null,"stopped":true,)"
                              R"("summary":{"a":{"b":3,"y":2},"m":[{"c":2,"q":1}],"z":1}})");
}

// Unlike the status, events are not sorted: "ok" comes before "code". The quote, the backslash and
// the control characters in the third case must come out escaped, which also keeps the event on a
// single line.
TEST(TrainEventJson, EventFirstThenDeclaredOrder) {
    struct Case {
        TrainEvent event;
        std::string json;
    } cases[] = {
        {TrainStart{"Train detector"}, R"({"event":"start","label":"Train detector"})"},
        {TrainLine{12, "stdout", "training"}, R"({"event":"line","seq":12,"stream":"stdout","text":"training"})"},
        {TrainLine{1, "stderr", "a\"b\\c\x01\td"}, R"({"event":"line","seq":1,"stream":"stderr","text":"a\"b\\c\u0001\td"})"},
        {TrainDone{false, 1, true}, R"({"event":"done","ok":false,"code":1,"stopped":true})"},
        {TrainDone{true, std::nullopt, false}, R"({"event":"done","ok":true,"code":null,"stopped":false})"},
    };
    for (const auto& c : cases) EXPECT_EQ(serialize_train_event(c.event), c.json);
}

TEST(LogRing, KeepsTheNewest400InOrderAndNumbersOnAcrossClears) {
    LogRing ring;
    for (int i = 1; i <= 401; ++i) ring.push("stdout", "line " + std::to_string(i));
    auto lines = ring.copy();
    ASSERT_EQ(lines.size(), 400u);
    EXPECT_EQ(lines.front().seq, 2u);
    EXPECT_EQ(lines.front().text, "line 2");
    EXPECT_EQ(lines.back().seq, 401u);
    for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].seq, lines[i - 1].seq + 1);

    // The numbers go on at 402 after a clear. If they restarted at 1, a client that reconnects
    // with the id of an older line would have new lines held back as already seen.
    ring.clear();
    EXPECT_TRUE(ring.copy().empty());
    auto next = ring.push("stderr", "");
    EXPECT_EQ(next.seq, 402u);
    EXPECT_EQ(ring.copy(), (std::vector<TrainLogLine>{{402, "stderr", ""}}));
}

TEST(PushTrainLog, NumbersWithoutSubscribersAndPublishesToSubscribers) {
    gf::test::TempDir dir("gf-train-push");
    TrainState state(TrainConfig{"python3", dir / "tmp", dir.path(), dir / "py", {}});
    EXPECT_TRUE(std::filesystem::is_directory(dir / "tmp"));
    EXPECT_EQ(state.summary_path(), dir / "tmp" / "train_summary.json");
    push_train_log(state, "stdout", "nobody listens");
    auto rx = state.events.subscribe();
    push_train_log(state, "stderr", "");
    EXPECT_EQ(state.log.seq(), 2u);
    auto got = rx.try_receive();
    ASSERT_TRUE(got);
    // What the receiver returns is a variant, so the alternative is checked before std::get, which
    // throws when another one is held.
    ASSERT_TRUE(std::holds_alternative<TrainEvent>(*got));
    EXPECT_EQ(std::get<TrainEvent>(*got), TrainEvent(TrainLine{2, "stderr", ""}));
    EXPECT_FALSE(rx.try_receive());
}

// Line feeds and carriage returns at the end are removed first, then only the text after the last
// remaining carriage return is kept, as a terminal would show a progress bar: "10%\r20%\r30%\n"
// gives "30%". In the other order "a\r\n" would come out empty. A byte that is not valid UTF-8
// becomes the replacement character U+FFFD.
TEST(TrainLineText, CarriageReturnsAndBadBytes) {
    struct Case {
        std::string bytes, text;
    } cases[] = {
        {"a\r\n", "a"},
        {"10%\r20%\r30%\n", "30%"},
        {"\n", ""},
        {"\r\r\r\n", ""},
        {"no line feed", "no line feed"},
        {"x\r\n\r\n", "x"},
        {"bad \xff byte\n", "bad \xef\xbf\xbd byte"},
        {"tab\tkept\n", "tab\tkept"},
    };
    for (const auto& c : cases) EXPECT_EQ(train_line_text(c.bytes), c.text) << c.bytes;
}

}  // namespace
}  // namespace gf::train
