// Descriptors, full writes and atomic replacement on real files and pipes.
#include "gf/base/atomic_file.hpp"
#include "gf/base/own_file.hpp"
#include "gf/base/unique_fd.hpp"
#include "gf/base/write_all.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace gf::base {
namespace {

namespace fs = std::filesystem;

// Its own folder per test, removed with what is left in it.
struct Folder {
    fs::path path;
    Folder() {
        std::random_device rd;
        // The process id and a random number keep test programs that run at the same time out of
        // each other's folders.
        path = fs::temp_directory_path() / ("gf-base-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
        fs::create_directories(path);
    }
    ~Folder() {
        std::error_code ec;
        // A test may leave a folder without write permission, and nothing could be removed from it
        // then, so the owner's rights come back first. Errors go to ec because a destructor must
        // not throw.
        fs::permissions(path, fs::perms::owner_all, ec);
        // The iterator enters a subfolder only when it is advanced, after the loop body has made
        // that folder readable.
        for (auto& e : fs::recursive_directory_iterator(path, ec)) fs::permissions(e.path(), fs::perms::owner_all, ec);
        fs::remove_all(path, ec);
    }
    fs::path operator/(std::string_view name) const { return path / name; }
};

std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    // Directory iteration has no set order; sorting lets the tests compare against a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

// F_GETFD touches no data and fails once the number is closed. The kernel reuses the lowest free
// number, so the answer means something only while nothing else has been opened since the close.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFd, ClosesOnceWhereverOwnershipEnds) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        UniqueFd a(fds[0]);
        UniqueFd b(std::move(a));
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), fds[0]);
        UniqueFd c;
        c = std::move(b);
        // Two moves have passed the read end from a through b to c, and none of them may close it.
        EXPECT_TRUE(is_open(fds[0]));
        UniqueFd w(fds[1]);
        c = std::move(w);  // the read end is closed by the assignment
        EXPECT_FALSE(is_open(fds[0]));
        EXPECT_TRUE(is_open(fds[1]));
    }
    EXPECT_FALSE(is_open(fds[1]));

    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd kept(fds[0]);
    // release gives up ownership without closing, so the reset below must leave this descriptor
    // open, and the test has to close it by hand at the end.
    const int released = kept.release();
    kept.reset(fds[1]);
    EXPECT_EQ(kept.close(), 0);
    EXPECT_FALSE(is_open(fds[1]));
    EXPECT_EQ(kept.close(), 0);  // nothing held any more
    EXPECT_TRUE(is_open(released));
    ::close(released);
}

TEST(WriteAll, WritesEverythingThroughAPipeThatTakesLittleAtATime) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    // One page of pipe for 1 MiB of data forces the writer to wait for the reader again and again.
    // On success fcntl returns the capacity it set, hence the test for more than 0.
    ASSERT_GT(::fcntl(w.get(), F_SETPIPE_SZ, 4096), 0);
    std::string data(1 << 20, '\0');
    // i * 7 alone repeats every 256 bytes, so a lost or doubled block would go unseen. i / 4096
    // shifts each block by one: byte 0 is 0, byte 4096 is 1.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    std::string got;
    std::thread reader([&] {
        char buf[1000];  // small reads keep the writer's writes short
        for (;;) {
            const ssize_t n = ::read(r.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(write_all(w.get(), data), 0);
    // The reader's loop ends only at end of file, which comes when the last write end is closed;
    // joining before this would wait forever.
    w.reset();
    reader.join();
    EXPECT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

TEST(WriteAll, ReportsTheFailingWrite) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    r.reset();  // no reader: the write fails with EPIPE
    ::signal(SIGPIPE, SIG_IGN);
    // With SIGPIPE ignored the write returns EPIPE; by default the signal would end the whole test
    // program. The setting holds for the process and is not put back.
    EXPECT_EQ(write_all(w.get(), "lost"), EPIPE);
    EXPECT_EQ(write_all(-1, "x"), EBADF);
    EXPECT_EQ(write_all(-1, ""), 0);  // nothing to write
}

// Whatever another program left under a name this program keeps for
// itself, writing there never reaches another file, and what the name held
// is replaced by a file of its own (a folder is refused).
TEST(OwnFile, NeverWritesThroughWhatWasLeftUnderTheName) {
    // One thing found under the name before the call: plant puts it there and may point it at
    // other, the file that must stay untouched.
    struct Case {
        const char* what;
        std::function<void(const fs::path& name, const fs::path& other)> plant;
        bool reused;  // open_own_file keeps what is there
    };
    // Only the plain file with a single name counts as reusable. A hard link is a regular file
    // too, but writing into it would change the other name's content.
    const Case cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {}, false},
        {"a file of its own", [](const fs::path& name, const fs::path&) { std::ofstream(name) << "stale"; }, true},
        {"a hard link", [](const fs::path& name, const fs::path& other) { fs::create_hard_link(other, name); }, false},
        {"a symbolic link", [](const fs::path& name, const fs::path& other) { fs::create_symlink(other, name); },
         false},
        {"a dangling symbolic link",
         [](const fs::path& name, const fs::path& other) { fs::create_symlink(other.string() + ".none", name); },
         false},
        {"a FIFO", [](const fs::path& name, const fs::path&) { ASSERT_EQ(::mkfifo(name.c_str(), 0644), 0); }, false},
    };
    for (bool fresh : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (fresh ? " (create_fresh_file)" : " (open_own_file)"));
            Folder dir;
            const auto other = dir / "catalog.db", name = dir / ".journal";
            std::ofstream(other) << "the user's data";
            c.plant(name, other);
            bool created = false;
            // Only open_own_file reports through created, so the flag is checked only in that half
            // of the runs.
            auto fd = fresh ? create_fresh_file(name, O_RDWR, 0600) : open_own_file(name, O_RDWR, 0600, &created);
            ASSERT_TRUE(fd) << std::strerror(fd.error());
            // pwrite needs a file with positions, so it would fail with ESPIPE if the planted FIFO
            // had been opened.
            ASSERT_EQ(::pwrite(fd->get(), "ours", 4, 0), 4);
            EXPECT_EQ(read(other), "the user's data");
            struct stat st {};
            // lstat looks at the name itself. stat would follow a symbolic link left in place and
            // describe the other file instead.
            ASSERT_EQ(::lstat(name.c_str(), &st), 0);
            EXPECT_TRUE(is_own_file(st));
            if (!fresh) {
                EXPECT_EQ(created, !c.reused);
            }
            // A reused file may keep its old tail: "ours" written over "stale" at offset 0 reads
            // "ourse". Only the first four bytes are certain there, while a new file must hold
            // exactly what was written.
            EXPECT_EQ(read(name).substr(0, 4), "ours");
            if (fresh || !c.reused) {
                EXPECT_EQ(read(name), "ours");
            }
        }
    }
    Folder dir;
    fs::create_directory(dir / "folder");
    // A folder is the one thing not replaced: both functions give EISDIR instead of removing it.
    auto refused = create_fresh_file(dir / "folder", O_RDWR, 0600);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), EISDIR);
    EXPECT_EQ(open_own_file(dir / "folder", O_RDWR, 0600).error(), EISDIR);
}

// The temporary sibling of an atomic replacement is such a file too: one
// left behind by an earlier process under the same name, or a link put
// there, is replaced rather than written into.
TEST(AtomicWrite, AStaleOrLinkedSiblingIsReplacedNotWrittenThrough) {
    Folder dir;
    const auto target = dir / "settings.env", other = dir / "notes.txt";
    std::ofstream(other) << "notes";
    // The next sibling's name is this process's id and a counter: plant a
    // hard link under every name the next few writes could take.
    for (int n = 0; n < 4096; ++n) {
        const auto sibling = dir / (".settings.env." + std::to_string(::getpid()) + "." + std::to_string(n) + ".tmp");
        fs::create_hard_link(other, sibling);
    }
    // Each write needs a sibling name of its own, so three writes meet several planted links. Had
    // one been opened and written into, notes.txt would read "new" below, as it shares its content
    // with every link.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(write_file_atomic(target, "new\n"));
    EXPECT_EQ(read(target), "new\n");
    EXPECT_EQ(read(other), "notes");
}

TEST(AtomicWrite, ReplacesTheContentWholeAndLeavesNoSibling) {
    Folder dir;
    const auto target = dir / "settings.env";
    for (auto kind : {TempName::hidden, TempName::part}) {
        AtomicWriteOptions opt;
        opt.temp_name = kind;
        ASSERT_TRUE(write_file_atomic(target, std::string(100000, 'a'), opt));
        // The second content is far shorter than the first, so writing over the old file without
        // cutting it would leave a tail of a's.
        ASSERT_TRUE(write_file_atomic(target, "short\n", opt));
        EXPECT_EQ(read(target), "short\n");
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"settings.env"});
    }
}

TEST(AtomicWrite, ModeFoldersAndLinksAsAsked) {
    Folder dir;
    AtomicWriteOptions secret;
    secret.exact_mode = 0600;
    // A mask of 0077 would turn 0644 into 0600, so finding 0644 below shows that exact_mode is set
    // past the mask. The mask belongs to the whole process and is put back right after the write.
    const mode_t old_mask = ::umask(0077);
    AtomicWriteOptions plain;
    plain.exact_mode = 0644;
    ASSERT_TRUE(write_file_atomic(dir / "public", "x", plain));
    ::umask(old_mask);
    ASSERT_TRUE(write_file_atomic(dir / "secret", "x", secret));
    EXPECT_EQ(fs::status(dir / "public").permissions(), fs::perms(0644));  // not masked
    EXPECT_EQ(fs::status(dir / "secret").permissions(), fs::perms(0600));

    // The parents a and a/b do not exist, and without create_folders that is a failure; the same
    // path succeeds once the option is set.
    EXPECT_FALSE(write_file_atomic(dir / "a" / "b" / "f", "x"));
    AtomicWriteOptions nested;
    nested.create_folders = true;
    ASSERT_TRUE(write_file_atomic(dir / "a" / "b" / "f", "nested", nested));
    EXPECT_EQ(read(dir / "a" / "b" / "f"), "nested");

    fs::create_directories(dir / "elsewhere");
    // The link's target is relative, so it has to be resolved from the link's own folder and not
    // from the working directory. It also names a file that does not exist yet, which the write
    // must create.
    fs::create_symlink("elsewhere/real", dir / "link");
    AtomicWriteOptions through;
    through.follow_links = true;
    ASSERT_TRUE(write_file_atomic(dir / "link", "through", through));
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read(dir / "elsewhere" / "real"), "through");
    ASSERT_TRUE(write_file_atomic(dir / "link", "over"));  // not followed: the link is replaced
    EXPECT_FALSE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read(dir / "elsewhere" / "real"), "through");

    fs::create_symlink("loop-b", dir / "loop-a");
    fs::create_symlink("loop-a", dir / "loop-b");
    // The two links point at each other, so following them never reaches a file; the write has to
    // give up with ELOOP instead of going round.
    auto looped = write_file_atomic(dir / "loop-a", "x", through);
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().code, ELOOP);
}

TEST(AtomicWrite, EachFailingStepFailsAndLeavesTheOldFileAlone) {
    Folder dir;
    const auto target = dir / "cache.jpg";
    ASSERT_TRUE(write_file_atomic(target, "old"));
    int done_steps = 0;
    // The steps are listed in the order they run, which the count of done steps after the loops
    // relies on.
    for (auto step : {AtomicStep::write, AtomicStep::file_sync, AtomicStep::rename}) {
        for (auto kind : {TempName::hidden, TempName::part}) {
            SCOPED_TRACE(std::string(step_name(step)));
            AtomicWriteOptions opt;
            opt.temp_name = kind;
            // The hook is asked at each step: a nonzero errno makes that step fail with it, and 0
            // lets the step go on.
            opt.fault = [step](AtomicStep at) { return at == step ? ENOSPC : 0; };
            opt.done = [&](AtomicStep) { ++done_steps; };
            auto r = write_file_atomic(target, "new", opt);
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().step, step);
            EXPECT_EQ(r.error().code, ENOSPC);
            // The error still names the temporary file, although the listing below shows that it
            // has been removed.
            EXPECT_FALSE(r.error().temp.empty());
            EXPECT_EQ(read(target), "old");
            EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"cache.jpg"});
        }
    }
    EXPECT_EQ(done_steps, 2 * (0 + 1 + 2));  // write done before file_sync fails; both before rename fails

    // A folder where the file should go.
    fs::create_directories(dir / "taken" / "inside");
    // A file cannot be renamed over a folder, so everything up to the rename succeeds and the
    // sibling must then be cleaned away.
    auto onto_folder = write_file_atomic(dir / "taken", "x");
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().step, AtomicStep::rename);
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"cache.jpg", "taken"}));
}

// Written unnamed and linked in: a new name gets the file, a taken one
// (a file, a link, a folder) is handled as by the sibling's way, and a
// failing step leaves nothing at all, not even a sibling.
TEST(AtomicWrite, UnnamedWhileWrittenNamesOnlyAWholeSyncedFile) {
    Folder dir;
    AtomicWriteOptions opt;
    opt.unnamed_while_written = true;
    opt.temp_name = TempName::part;
    std::vector<AtomicStep> seen;
    opt.done = [&](AtomicStep s) { seen.push_back(s); };
    ASSERT_TRUE(write_file_atomic(dir / "new.png", std::string(300000, 'p'), opt));
    EXPECT_EQ(read(dir / "new.png"), std::string(300000, 'p'));
    // No rename is reported here, because a free name is given to the finished file by linking it.
    // A fault set for the rename step still stops the naming, as the last loop of this test shows.
    EXPECT_EQ(seen, (std::vector<AtomicStep>{AtomicStep::write, AtomicStep::file_sync, AtomicStep::folder_sync}));
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"new.png"});

    // Linking cannot replace an existing name, so this write has to finish by a rename; the
    // listing further down shows that no sibling stays behind.
    ASSERT_TRUE(write_file_atomic(dir / "new.png", "replaced", opt));  // a taken name
    EXPECT_EQ(read(dir / "new.png"), "replaced");
    fs::create_symlink("new.png", dir / "link.png");
    ASSERT_TRUE(write_file_atomic(dir / "link.png", "own", opt));  // the link is replaced, not followed
    EXPECT_FALSE(fs::is_symlink(dir / "link.png"));
    EXPECT_EQ(read(dir / "new.png"), "replaced");
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"link.png", "new.png"}));

    // The copy keeps the done hook, which holds a reference to seen, so seen must outlive it. Its
    // list goes on growing but is not compared again.
    AtomicWriteOptions secret = opt;
    secret.exact_mode = 0600;
    secret.create_folders = true;
    ASSERT_TRUE(write_file_atomic(dir / "sub" / "secret", "x", secret));
    EXPECT_EQ(fs::status(dir / "sub" / "secret").permissions(), fs::perms(0600));

    fs::create_directories(dir / "folder" / "inside");
    auto onto_folder = write_file_atomic(dir / "folder", "x", opt);
    ASSERT_FALSE(onto_folder);
    EXPECT_EQ(onto_folder.error().step, AtomicStep::rename);

    // A folder with nothing in it lets the check be absolute: after a failure not one name may
    // exist, neither the target nor a temporary one.
    Folder empty;
    for (auto step : {AtomicStep::write, AtomicStep::file_sync, AtomicStep::rename}) {
        SCOPED_TRACE(std::string(step_name(step)));
        AtomicWriteOptions failing = opt;
        failing.fault = [step](AtomicStep at) { return at == step ? ENOSPC : 0; };
        auto r = write_file_atomic(empty / "never.png", "x", failing);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().step, step);
        EXPECT_EQ(r.error().code, ENOSPC);
        EXPECT_TRUE(names_in(empty.path).empty());
    }
}

// Root writes anywhere, so as root the write is made by a child that gave up
// root first; its exit status is the errno of the failure (0: it succeeded,
// 100 + n: something else went wrong).
int write_as_unprivileged(const fs::path& target) {
    // fork copies unwritten stdio buffers, and a flush in the child would print the parent's
    // pending output a second time.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        constexpr uid_t nobody = 65534;
        // The groups go first, because after setuid the process no longer has the right to change
        // them. Any failure ends the child, since a write made as root would prove nothing.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0))
            ::_exit(101);
        auto r = write_file_atomic(target, "x");
        // _exit skips the exit handlers and static destructors copied from the parent, so the
        // child does not run the test program's shutdown.
        if (r) ::_exit(0);
        ::_exit(r.error().step == AtomicStep::open ? r.error().code : 102);
    }
    int status = 0;
    // A signal can interrupt the wait with EINTR before the child has ended; other failures leave
    // the loop.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status, so it is reported as 103.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 103;
}

TEST(AtomicWrite, IntoAReadOnlyFolderFails) {
    Folder dir;
    // The child may run under another user id and must be able to pass through this folder,
    // whatever mask it was created with.
    fs::permissions(dir.path, fs::perms(0755));
    const auto locked = dir / "locked";
    fs::create_directories(locked);
    std::ofstream(locked / "f") << "before";
    // Replacing a file needs write permission on its folder, as the sibling is created there.
    // Without it the open step fails with EACCES and f is never touched.
    fs::permissions(locked, fs::perms(0555));
    EXPECT_EQ(write_as_unprivileged(locked / "f"), EACCES);
    EXPECT_EQ(read(locked / "f"), "before");
    EXPECT_EQ(names_in(locked), std::vector<std::string>{"f"});
}

TEST(AtomicWrite, ConcurrentWritersIntoOneFolderAllSucceed) {
    Folder dir;
    std::vector<std::thread> writers;
    std::atomic<int> failed{0};
    // Eight threads write six files each, 48 different names in all, so the writers meet only in
    // the folder and in the process they share. t is captured by value because the loop goes on
    // changing it.
    for (int t = 0; t < 8; ++t)
        writers.emplace_back([&, t] {
            for (int i = 0; i < 6; ++i) {
                AtomicWriteOptions opt;
                opt.temp_name = TempName::part;
                const std::string name = std::to_string(t) + "-" + std::to_string(i) + ".bin";
                if (!write_file_atomic(dir / name, name, opt)) ++failed;
            }
        });
    for (auto& w : writers) w.join();
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(names_in(dir.path).size(), 48u);
    // Each file holds its own name, so content that ended up under another writer's name would
    // show.
    EXPECT_EQ(read(dir / "7-5.bin"), "7-5.bin");
}

}  // namespace
}  // namespace gf::base
