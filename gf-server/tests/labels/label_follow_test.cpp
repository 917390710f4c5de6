// The index after undos, own appends and another program's appends equals
// an index loaded fresh from the same file, and undo finds the same labels a
// replay of the whole file would.
#include "label_store_fixture.hpp"
#include "labels/label_file.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <unordered_map>

namespace gf::labels::test {
namespace {

using gf::test::read_file;
using gf::test::write_file;
using Label = std::optional<std::string>;

// A second program working on the file: python3 running `script` with the
// labels file as sys.argv[1] and `args` after it.
void outside(const std::filesystem::path& path, const std::string& script, std::vector<std::string> args = {}) {
    std::vector<std::string> argv = {"python3", "-c", script, path.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        std::vector<char*> c;
        for (auto& a : argv) c.push_back(a.data());
        c.push_back(nullptr);
        ::execvp("python3", c.data());
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << script;
}

const char* const append_py = R"(
import sys
with open(sys.argv[1], 'ab') as f:
    f.write(sys.argv[2].encode())
)";

// The labels a batch's undo must leave, by replaying the whole file.
PlainLabels replayed_undo(const std::filesystem::path& path, const std::string& batch) {
    std::unordered_map<std::string, Label> state, before, after;
    for (auto& e : load_label_entries(path).entries) {
        if (e.batch == batch) {
            if (!before.contains(e.file)) before[e.file] = state.contains(e.file) ? state[e.file] : Label{};
            after[e.file] = e.label;
        }
        state[e.file] = e.label;
    }
    for (auto& [file, prior] : before)
        if (state[file] == after[file]) state[file] = prior;
    PlainLabels out;
    for (auto& [file, label] : state)
        if (label) out.emplace(file, *label);
    return out;
}

class LabelFollowTest : public LabelStoreTest {
protected:
    // Everything a rebuild derives from the file, against a store loaded
    // fresh from it. An undo batch recorded by this process carries no label
    // until a rebuild shows its first line's.
    void expect_like_fresh_load() {
        ASSERT_TRUE(refresh_label_index(*store));
        auto fresh = load_label_store(path);
        ASSERT_TRUE(fresh);
        auto a = store->index().read();
        auto b = (*fresh)->index().read();
        ASSERT_TRUE(a && b);
        const LabelIndex& x = **a;
        const LabelIndex& y = **b;
        EXPECT_EQ(x.labels->to_plain(), y.labels->to_plain());
        EXPECT_EQ(x.labels->size(), y.labels->size());
        EXPECT_EQ(x.mentioned, y.mentioned);
        EXPECT_EQ(x.file_len, y.file_len);
        EXPECT_EQ(x.batch_pos, y.batch_pos);
        EXPECT_EQ(x.undone_ids, y.undone_ids);
        EXPECT_EQ(x.lines.line_count(), y.lines.line_count());
        ASSERT_EQ(x.batches.size(), y.batches.size());
        for (std::size_t i = 0; i < x.batches.size(); ++i) {
            LabelBatch p = x.batches[i], q = y.batches[i];
            if (p.source.starts_with(undo_source_prefix) && !p.label) q.label.reset();
            EXPECT_EQ(p, q) << "batch " << i << " " << p.batch;
        }
    }

    void undo_like_replay(const std::string& batch, std::uint64_t restored) {
        auto want = replayed_undo(path, batch);
        auto r = revert(batch);
        ASSERT_TRUE(r) << batch;
        EXPECT_EQ(r->restored, restored) << batch;
        EXPECT_EQ(labels(), want) << batch;
    }
};

TEST_F(LabelFollowTest, UndosAndOutsideAppendsKeepTheIndexAsAFreshLoad) {
    // A history another program helped write: a byte-order mark, CR LF, a
    // malformed line, ids of its own, a batch with two lines for one file.
    write_file(path,
               "\xEF\xBB\xBF{\"file\":\"a\",\"label\":\"normal\",\"ts\":1,\"batch\":\"00000000000000a1\",\"source\":\"bulk\"}\n"
               "{\"file\":\"b\",\"label\":\"normal\",\"ts\":1,\"batch\":\"00000000000000a1\"}\r\n"
               "not json\n"
               "{\"file\":\"c\",\"label\":\"partial\"}\n"
               "[\"a\",\"petrified\",2,\"script-7\",\"script\"]\n"
               "{\"file\":\"c\",\"label\":\"normal\",\"ts\":2,\"batch\":\"script-7\"}\n"
               "{\"file\":\"c\",\"label\":null,\"ts\":2,\"batch\":\"script-7\"}\n");
    open();
    expect_like_fresh_load();

    auto first = append({"a", "d", "é"}, LabelValue::partial);
    expect_like_fresh_load();
    undo_like_replay("script-7", 1);  // c back to partial; a was relabelled since
    expect_like_fresh_load();

    // Another program relabels d, writes its own undo line for our batch,
    // and adds a batch of a thousand lines.
    std::string text = "{\"file\":\"d\",\"label\":\"normal\",\"batch\":\"ffffffffffffffff\",\"source\":\"s\"}\n"
                       "{\"file\":\"x\",\"label\":\"normal\",\"batch\":\"undo-by-hand\",\"source\":\"undo:" +
                       first.batch + "\"}\n";
    for (int i = 0; i < 1000; ++i)
        text += "{\"file\":\"f" + std::to_string(i) + "\",\"label\":\"petrified\",\"batch\":\"0123456789abcdef\"}\n";
    outside(path, append_py, {text});
    expect_like_fresh_load();
    undo_like_replay(first.batch, 2);  // d was relabelled since: a and é only
    expect_like_fresh_load();
    undo_like_replay("0123456789abcdef", 1000);
    expect_like_fresh_load();

    // The undo of an undo, and a second undo that finds nothing to do.
    auto undo_batch = batches(1).at(0).batch;
    undo_like_replay(undo_batch, 1000);
    expect_like_fresh_load();
    undo_like_replay(undo_batch, 0);

    // A last line left open by the other program, then closed by our append.
    outside(path, append_py, {"{\"file\":\"open\",\"label\":\"normal\",\"batch\":\"o\"}"});
    expect_like_fresh_load();
    append({"g"}, LabelValue::normal);
    expect_like_fresh_load();
    EXPECT_EQ(labels().at("open"), "normal");

    // A line written in two parts: read once torn, then whole.
    outside(path, append_py, {"{\"file\":\"torn\",\"lab"});
    expect_like_fresh_load();
    outside(path, append_py, {"el\":\"partial\",\"batch\":\"t\"}\n"});
    expect_like_fresh_load();
    EXPECT_EQ(labels().at("torn"), "partial");

    // More batches than the index keeps, then a line for a dropped one.
    text.clear();
    for (int i = 0; i < 1005; ++i)
        text += "{\"file\":\"w" + std::to_string(i) + "\",\"label\":\"normal\",\"batch\":\"w" + std::to_string(i) + "\"}\n";
    text += "{\"file\":\"w0\",\"label\":\"partial\",\"batch\":\"w0\"}\n";
    outside(path, append_py, {text});
    expect_like_fresh_load();
    undo_like_replay("w0", 1);  // dropped from the list, still undone from the file
    expect_like_fresh_load();
}

TEST_F(LabelFollowTest, LinesAnotherProgramAppendsJustBeforeOursAreReadWithThem) {
    open();
    append({"a"}, LabelValue::normal);
    // What a script appending between our refresh and our write leaves: its
    // line lands first, ours after it.
    {
        auto w = store->index().write();
        ASSERT_TRUE(w);
        outside(path, append_py, {"{\"file\":\"a\",\"label\":\"partial\",\"batch\":\"theirs\"}\n"});
        std::vector<LabelEntry> ours = {{"b", "petrified", 5, "00000000000000b0", "bulk"}};
        auto len = write_label_lines(path, ours);
        ASSERT_TRUE(len);
        record_written_batch(*store, **w, ours, *len, LabelBatch{"00000000000000b0", "bulk", "petrified", 5, 1, false});
    }
    EXPECT_EQ(labels(), (PlainLabels{{"a", "partial"}, {"b", "petrified"}}));
    expect_like_fresh_load();
}

TEST_F(LabelFollowTest, ChangesThatKeepTheSizeAreSeen) {
    // The times are set apart where the file system's clock could give the
    // edit the tick of the write before it.
    struct Case {
        const char* name;
        const char* script;
        const char* label;  // of "a" afterwards
    };
    const std::vector<Case> cases = {
        {"edited in place", R"(
import os, sys
st = os.stat(sys.argv[1])
with open(sys.argv[1], 'r+b') as f:
    data = f.read()
    f.seek(0)
    f.write(data.replace(b'normal', b'normaX'))
os.utime(sys.argv[1], ns=(st.st_atime_ns, st.st_mtime_ns - 10**10))
)",
         "normaX"},
        {"edited with its time put back", R"(
import os, sys
st = os.stat(sys.argv[1])
with open(sys.argv[1], 'r+b') as f:
    data = f.read()
    f.seek(0)
    f.write(data.replace(b'normal', b'normaY'))
os.utime(sys.argv[1], ns=(st.st_atime_ns, st.st_mtime_ns))
)",
         "normaY"},
        {"replaced by a copy", R"(
import os, sys
st = os.stat(sys.argv[1])
data = open(sys.argv[1], 'rb').read().replace(b'normal', b'normaZ')
open(sys.argv[1] + '.new', 'wb').write(data)
os.utime(sys.argv[1] + '.new', ns=(st.st_atime_ns, st.st_mtime_ns))
os.rename(sys.argv[1] + '.new', sys.argv[1])
)",
         "normaZ"},
    };
    open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        append({"a"}, LabelValue::normal);
        auto size = std::filesystem::file_size(path);
        outside(path, c.script);
        ASSERT_EQ(std::filesystem::file_size(path), size);
        EXPECT_EQ(labels().at("a"), c.label);
        // and a bulk that sets normal again now writes its line
        EXPECT_EQ(append({"a"}, LabelValue::normal).count, 1u);
        expect_like_fresh_load();
    }
}

}  // namespace
}  // namespace gf::labels::test
