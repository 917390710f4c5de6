// The program as a whole: first run, start-up log, banner, fatal errors,
// browser opening, port hand-over, signals and the drain.
#include "server_process.hpp"

#include "core/factory_config.hpp"
#include "support/fake_upstream.hpp"
#include "support/http_client_test.hpp"
#include "support/image_bytes.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <boost/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <regex>

namespace gf::test {
namespace {

namespace fs = std::filesystem;

// A listening loopback socket that accepts nothing and answers nothing.
struct SilentHolder {
    int fd = -1;
    int port = 0;
    SilentHolder() {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd, 16);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
    }
    ~SilentHolder() { release(); }
    // Takes (and keeps, unanswered) the connections that have arrived; true
    // once any has.
    bool called() {
        pollfd waiting{.fd = fd, .events = POLLIN, .revents = 0};
        while (fd >= 0 && ::poll(&waiting, 1, 0) > 0) {
            int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            callers.push_back(c);
        }
        return !callers.empty();
    }
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        for (int c : callers) ::close(c);
        callers.clear();
    }
    std::vector<int> callers;
};

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        home = root.path() / "home";
        fake_bin = root.path() / "bin";
        fs::create_directories(fake_bin);
        // Records every browser opening, one argument list per line.
        auto opener = fake_bin / "xdg-open";
        write_file(opener, "#!/bin/sh\necho \"$@\" >> '" + (root.path() / "opened.txt").string() + "'\n");
        ::chmod(opener.c_str(), 0755);
        port = free_port();
        env = {{"GF_HOME", home.string()},
               {"GF_NO_PAUSE", "1"},
               {"OPEN_BROWSER", "false"},
               {"BIND_ADDR", addr()},
               {"PY_WORKER", "/usr/bin/python3"},
               {"PATH", fake_bin.string() + ":/usr/bin:/bin"}};
    }

    std::string addr() const { return "127.0.0.1:" + std::to_string(port); }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    std::string opened() const {
        std::error_code ec;
        return fs::exists(root.path() / "opened.txt", ec) ? read_file(root.path() / "opened.txt") : "";
    }
    std::string banner() const {
        return "\n  Gleanfold 1.0.0 is running.\n  Open " + url() +
               " in your browser.\n  Close this window (or use Settings > Quit) to stop.\n\n";
    }
    std::unique_ptr<ServerProcess> start(const fs::path& cwd = {}) {
        return std::make_unique<ServerProcess>(env, cwd.empty() ? root.path() : cwd);
    }
    // Starts a run over HTTP, as the curate page's form does.
    void start_run() const {
        HttpRequestSpec spec;
        spec.method = "POST";
        spec.target = "/curate/start";
        spec.body = "dork=stone";
        auto reply = http_request(static_cast<unsigned short>(port), spec);
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200u) << reply->body;
    }
    // Starts, waits for the banner and stops with Ctrl+C; the whole stdout.
    std::string run_to_banner_and_stop() {
        auto p = start();
        EXPECT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
        p->signal(SIGINT);
        EXPECT_EQ(p->wait_exit(), 0);
        return p->out();
    }

    TempDir root{"gf-startup"};
    fs::path home, fake_bin;
    int port = 0;
    std::map<std::string, std::string> env;
};

std::vector<std::string> log_messages(const std::string& out) {
    // timestamp, level, then the rest of the line
    static const std::regex line(R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z) (TRACE|DEBUG| INFO| WARN|ERROR) (.*))");
    std::vector<std::string> messages;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (std::regex_match(l, m, line)) messages.push_back(m[2].str() + " " + m[3].str());
    }
    return messages;
}

TEST_F(Startup, FirstRunWritesTheFactoryFilesAndLogsInOrder) {
    auto out = run_to_banner_and_stop();
    auto canon = fs::canonical(home).string();
    EXPECT_EQ(read_file(home / "config.env"), core::factory_config_env());
    EXPECT_EQ(read_file(home / ".env"), core::factory_dotenv());
    struct stat st{};
    ::stat((home / ".env").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char* folder : {"cache", "datasets", "tmp"}) EXPECT_TRUE(fs::is_directory(home / folder)) << folder;

    auto messages = log_messages(out);
    ASSERT_GE(messages.size(), 5u) << out;
    EXPECT_EQ(messages[0], " INFO app folder home=" + canon);
    EXPECT_EQ(messages[1], " INFO loaded config file=" + canon + "/config.env");
    EXPECT_EQ(messages[2], " INFO loaded config file=" + canon + "/.env");
    EXPECT_EQ(messages[3], " INFO first run: wrote default config.env \u2014 edit it (or use Settings) to add tokens");
    EXPECT_TRUE(out.starts_with(out.substr(0, 27) + "  INFO app folder")) << out;
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        " INFO python worker python=\"/usr/bin/python3\" from=\"PY_WORKER setting\" script=" + canon +
                            "/py/worker.py"),
              messages.end())
        << out;
    EXPECT_NE(std::find(messages.begin(), messages.end(), " INFO shutting down"), messages.end()) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);  // not a terminal: no colours
    EXPECT_EQ(opened(), "");                          // OPEN_BROWSER=false
}

TEST_F(Startup, LaterRunsKeepTheFilesAndSkipTheNotice) {
    fs::create_directories(home);
    write_file(home / "config.env", "# mine\nCACHE_DIR=pics\n");
    auto out = run_to_banner_and_stop();
    EXPECT_EQ(read_file(home / "config.env"), "# mine\nCACHE_DIR=pics\n");
    EXPECT_EQ(read_file(home / ".env"), core::factory_dotenv());
    EXPECT_TRUE(fs::is_directory(home / "pics"));
    EXPECT_FALSE(fs::exists(home / "cache"));
    EXPECT_EQ(out.find("first run"), std::string::npos);
}

TEST_F(Startup, RelativeGfHomeIsStoredAbsolute) {
    env["GF_HOME"] = "rel/app";
    auto p = start(root.path());
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0);
    auto canon = fs::canonical(root.path() / "rel" / "app").string();
    EXPECT_NE(p->out().find("app folder home=" + canon + "\n"), std::string::npos) << p->out();
    EXPECT_TRUE(fs::is_directory(root.path() / "rel" / "app" / "cache"));
}

TEST_F(Startup, WithoutGfHomeTheInstallFolderOrTheWorkingFolderIsUsed) {
    env.erase("GF_HOME");
    // A GF_HOME line in a settings file cannot move the folder: the files are
    // read after it is fixed.
    auto cwd = root.path() / "work";
    fs::create_directories(cwd);
    write_file(cwd / "config.env", "GF_HOME=" + (root.path() / "elsewhere").string() + "\n");
    {
        ServerProcess p(env, cwd);
        ASSERT_TRUE(p.wait_stdout(banner())) << p.out() << p.err();
        p.signal(SIGINT);
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_NE(p.out().find("app folder home=" + fs::canonical(cwd).string() + "\n"), std::string::npos) << p.out();
        EXPECT_FALSE(fs::exists(root.path() / "elsewhere"));
    }
    // A copy of the program next to a py folder takes that folder.
    auto install = root.path() / "install";
    fs::create_directories(install / "py");
    fs::copy_file(gleanfold_binary(), install / "gleanfold");
    {
        ServerProcess p(env, cwd, install / "gleanfold");
        ASSERT_TRUE(p.wait_stdout(banner())) << p.out() << p.err();
        p.signal(SIGINT);
        EXPECT_EQ(p.wait_exit(), 0);
        EXPECT_NE(p.out().find("app folder home=" + fs::canonical(install).string() + "\n"), std::string::npos)
            << p.out();
        EXPECT_TRUE(fs::exists(install / ".env"));
    }
}

TEST_F(Startup, LogFilterVariable) {
    env["SPDLOG_LEVEL"] = "warn";
    auto quiet = log_messages(run_to_banner_and_stop());
    EXPECT_TRUE(quiet.empty()) << quiet.front();

    env["SPDLOG_LEVEL"] = "warn,Gleanfold=bogus";  // one bad directive: the default applies
    auto defaulted = log_messages(run_to_banner_and_stop());
    ASSERT_FALSE(defaulted.empty());
    EXPECT_TRUE(defaulted.front().starts_with(" INFO app folder"));
}

TEST_F(Startup, FatalErrorsGoToStandardErrorWithStatusOne) {
    fs::create_directories(root.path() / "blocker");
    write_file(root.path() / "afile", "x");
    struct Case {
        const char* name;
        std::map<std::string, std::string> changes;
        std::string message;
    };
    const Case cases[] = {
        {"home under a file", {{"GF_HOME", (root.path() / "afile" / "home").string()}},
         "cannot initialise app folder: Not a directory (os error 20)"},
        {"cache is a file", {{"CACHE_DIR", (root.path() / "afile").string()}},
         "cannot create cache folder " + (root.path() / "afile").string() + ": Not a directory (os error 20)"},
        {"bad address", {{"BIND_ADDR", "nonsense"}}, "cannot listen on nonsense: invalid socket address"},
        // A port past 65535 is refused, never bound modulo 65536.
        {"port too large", {{"BIND_ADDR", "127.0.0.1:65536"}}, "cannot listen on 127.0.0.1:65536: invalid port value"},
        {"port not a number", {{"BIND_ADDR", "127.0.0.1:+80"}}, "cannot listen on 127.0.0.1:+80: invalid port value"},
        {"address not local", {{"BIND_ADDR", "192.0.2.1:80"}},
         "cannot listen on 192.0.2.1:80: Cannot assign requested address (os error 99)"},
    };
    for (const auto& c : cases) {
        auto saved = env;
        for (const auto& [k, v] : c.changes) env[k] = v;
        auto p = start();
        EXPECT_EQ(p->wait_exit(), 1) << c.name;
        EXPECT_EQ(p->err(), "\nERROR: " + c.message + "\n\n") << c.name;
        EXPECT_EQ(p->out().find("Gleanfold 1.0.0 is running"), std::string::npos) << c.name;
        // The cache failure stops before the later folders are made.
        if (c.changes.contains("CACHE_DIR")) {
            EXPECT_FALSE(fs::exists(home / "datasets"));
        }
        env = saved;
    }
}

TEST_F(Startup, FatalWithoutNoPauseWaitsForOneLine) {
    env.erase("GF_NO_PAUSE");
    env["BIND_ADDR"] = "nonsense";
    auto p = start();
    ASSERT_TRUE(p->wait_stderr("Press Enter to close this window.\n")) << p->err();
    EXPECT_FALSE(p->wait_exit(300ms).has_value());  // held open for the user
    p->write_stdin("\n");
    EXPECT_EQ(p->wait_exit(), 1);
    EXPECT_EQ(p->err(), "\nERROR: cannot listen on nonsense: invalid socket address\n\nPress Enter to close this window.\n");

    auto closed = start();
    closed->close_stdin();  // end of input ends the wait at once
    EXPECT_EQ(closed->wait_exit(), 1);
}

// Downloads cut short by an earlier process (a full disk, a kill) leave
// ".part" files; the next start sweeps them, and nothing else.
TEST_F(Startup, LeftoverPartialDownloadsAreRemovedAtStart) {
    const fs::path cache = home / "cache";
    fs::create_directories(cache / "sub");
    fs::create_directories(cache / "full");
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // The cache's own leftovers, a full-size copy's and a settings save's,
    // and look-alikes that are not the program's.
    const std::vector<fs::path> gone = {cache / "0123456789abcdef.0a1b2c3d4e5f60718293a4b5c6d7e8f9.part",
                                        cache / "fedcba9876543210.ff.part",
                                        cache / "full" / "sha-abc.0a1b2c3d4e5f60718293a4b5c6d7e8f9.part",
                                        home / ".config.env.4242.0.tmp", home / "..env.4242.3.tmp"};
    const std::vector<fs::path> kept = {cache / "kept.png", cache / "sub" / "deeper.part", home / ".notes.tmp",
                                        home / ".config.env.x.0.tmp", home / "config.env.1.2.tmp"};
    for (const auto& p : gone) write_file(p, "bytes");
    for (const auto& p : kept) write_file(p, "bytes");
    for (const auto& p : gone) fs::last_write_time(p, an_hour_ago);
    for (const auto& p : kept) fs::last_write_time(p, an_hour_ago);
    auto out = run_to_banner_and_stop();
    for (const auto& p : gone) EXPECT_FALSE(fs::exists(p)) << p;
    for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
    auto messages = log_messages(out);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with(" INFO removed leftover partial downloads from the cache count=2");
                            }),
              1)
        << out;

    // Nothing left over: no line.
    auto again = run_to_banner_and_stop();
    EXPECT_EQ(again.find("removed leftover partial downloads"), std::string::npos) << again;
}

// An export cut short by a kill leaves its hidden build folder (and, during
// a swap, the replaced one) beside the datasets; the next start removes them
// and leaves every dataset, hidden or not, alone.
TEST_F(Startup, LeftoverExportFoldersAreRemovedAtStart) {
    const fs::path datasets = home / "datasets";
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
    const std::string hex = "0a1b2c3d4e5f60718293a4b5c6d7e8f9";
    const std::vector<std::string> leftovers = {".keep1." + hex + ".part", ".keep1." + hex + ".old"};
    // ".lost…old" has no dataset beside it: it is the only copy left.
    const std::vector<std::string> kept = {"keep1", ".keep1.part", "a." + hex + ".part", ".x." + hex + ".partial",
                                           ".lost." + hex + ".old"};
    for (const auto* names : {&leftovers, &kept})
        for (const auto& name : *names) {
            fs::create_directories(datasets / name);
            write_file(datasets / name / "img.png", "bytes");
            fs::last_write_time(datasets / name, an_hour_ago);
        }
    auto out = run_to_banner_and_stop();
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(datasets / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(datasets / name / "img.png")) << name;
    auto messages = log_messages(out);
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) {
                                return m.starts_with(" INFO removed leftover export folders count=2");
                            }),
              1)
        << out;
}

// The start of a wrapper that runs the program under strace. A build with
// the leak checker cannot exit cleanly under a tracer (the checker needs to
// trace the program itself), so the wrapper turns it off.
constexpr std::string_view leak_check_off =
    "#!/bin/sh\nASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\nexport ASAN_OPTIONS\n";

// Asks the program to quit through its own page and waits for a clean exit.
void quit_from_inside(ServerProcess& p, unsigned short port) {
    HttpRequestSpec quit;
    quit.method = "POST";
    quit.target = "/system/quit";
    quit.headers = {{"Content-Type", "application/json"}};
    quit.body = "{}";
    auto q = http_request(port, quit);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->status, 200u) << q->body;
    EXPECT_EQ(p.wait_exit(), 0);
}

std::optional<HttpReply> label(unsigned short port, const std::string& file) {
    HttpRequestSpec spec;
    spec.method = "POST";
    spec.target = "/label/bulk";
    spec.headers = {{"Content-Type", "application/json"}};
    spec.body = R"({"files":[")" + file + R"("],"label":"normal","source":"test"})";
    return http_request(port, spec);
}

// Every label the server acknowledged before it was killed is in the file
// at the next start, and the next append starts a line of its own even
// after a torn last line.
TEST_F(Startup, KilledDuringLabelAppendsKeepsEveryAcknowledgedLabel) {
    auto p = start();
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
    std::atomic<int> acknowledged{0};
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000 && !stop; ++i) {
            auto r = label(static_cast<unsigned short>(port), "img" + std::to_string(i) + ".png");
            if (!r || r->status != 200) break;
            acknowledged = i + 1;
        }
    });
    (void)eventually([&] { return acknowledged >= 30; });
    p->signal(SIGKILL);
    stop = true;
    writer.join();
    EXPECT_EQ(p->wait_exit(), -SIGKILL);
    const int acked = acknowledged;
    ASSERT_GE(acked, 30);

    const fs::path file = home / "labels.jsonl";
    {
        std::ofstream torn(file, std::ios::app | std::ios::binary);
        torn << R"({"file":"torn.png","lab)";
    }
    auto again = start();
    ASSERT_TRUE(again->wait_stdout(banner())) << again->out() << again->err();
    auto r = label(static_cast<unsigned short>(port), "after.png");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << r->body;
    again->signal(SIGINT);
    EXPECT_EQ(again->wait_exit(), 0);

    std::set<std::string> labelled;
    std::vector<std::string> lines;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    for (const auto& line : lines) {
        auto m = line.find(R"("label":"normal")");
        auto f = line.find(R"({"file":")");
        if (m != std::string::npos && f == 0) labelled.insert(line.substr(9, line.find('"', 9) - 9));
    }
    for (int i = 0; i < acked; ++i) EXPECT_TRUE(labelled.contains("img" + std::to_string(i) + ".png")) << i;
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], R"({"file":"torn.png","lab)");
    EXPECT_TRUE(lines.back().starts_with(R"({"file":"after.png","label":"normal",)")) << lines.back();
}

// A run killed while its downloads are being written, synced and
// registered: every image the catalog names is on disk, whole, with the
// bytes the archive sent.
// The posts of creator patreon:u1 on `archive`, each with `per_post`
// distinct PNGs of 256 KiB; the image bytes by the path the program asks for.
std::map<std::string, std::string> serve_creator(FakeUpstream& archive, int posts, int per_post) {
    std::map<std::string, std::string> served;
    std::string listing = "[";
    for (int p = 0; p < posts; ++p) {
        std::string files;
        for (int k = 0; k < per_post; ++k) {
            const std::string name = "p" + std::to_string(p) + "-" + std::to_string(k);
            const std::string path = "/ab/cd/" + name + ".png";
            const char fill = static_cast<char>('a' + (p * per_post + k) % 26);
            served["/data" + path] = png_bytes(name + std::string(256 * 1024, fill));
            const std::string file = R"({"name":")" + name + R"(.png","path":")" + path + R"("})";
            files += k == 0 ? R"("file":)" + file + R"(,"attachments":[)" : (k > 1 ? "," : "") + file;
        }
        listing += (p ? "," : "") + std::string(R"({"id":"p)") + std::to_string(p) +
                   R"(","user":"u1","service":"patreon","title":"stone",)" + files + "]}";
    }
    archive.on("*", "/api/v1/patreon/user/u1/posts", FakeReply::json(listing + "]"));
    return served;
}

std::optional<HttpReply> start_creator_run(unsigned short port) {
    HttpRequestSpec run;
    run.method = "POST";
    run.target = "/curate/start";
    run.body = "dork=creator%3Apatreon%3Au1&classify=0";
    return http_request(port, run);
}

// The statistics of the active run, or nullopt while there is none.
std::optional<boost::json::object> active_stats(unsigned short port) {
    auto active = http_request(port, HttpRequestSpec{"GET", "/curate/active", {}, "", false});
    if (!active || active->status != 200) return std::nullopt;
    return boost::json::parse(active->body).at("stats").as_object();
}

TEST_F(Startup, KilledMidRunEveryImageTheCatalogNamesIsWholeOnDisk) {
    constexpr int answered = 150;
    FakeUpstream archive(4);
    const auto served = serve_creator(archive, 40, 5);
    std::atomic<int> asked{0};
    archive.fallback([&served, &asked](const RecordedRequest& r) {
        auto it = served.find(r.path);
        if (it == served.end()) return FakeReply::text("not found", 404);
        // The last ones never come, so downloads are still in flight at the kill.
        FakeReply reply = FakeReply::text(it->second, 200, "image/png");
        reply.stall = asked.fetch_add(1) >= answered;
        return reply;
    });
    env["API_BASE_URL"] = archive.origin();
    env["SKIP_THUMBNAIL"] = "true";
    env["MIN_PAGE_DELAY_MS"] = "0";

    auto p = start();
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
    auto started = start_creator_run(static_cast<unsigned short>(port));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200u) << started->body;
    std::uint64_t downloaded = 0;
    for (int i = 0; i < 3000 && downloaded < 20; ++i) {
        if (auto stats = active_stats(static_cast<unsigned short>(port)))
            downloaded = stats->at("downloaded").to_number<std::uint64_t>();
        else
            std::this_thread::sleep_for(10ms);
    }
    p->signal(SIGKILL);
    EXPECT_EQ(p->wait_exit(), -SIGKILL);
    ASSERT_GE(downloaded, 20u) << p->out();
    ASSERT_LT(downloaded, static_cast<std::uint64_t>(asked.load())) << "nothing was in flight at the kill";

    SQLite::Database db((home / "catalog.db").string(), SQLite::OPEN_READWRITE);
    SQLite::Statement named(db, "SELECT source_item_id, local_path, sha256 FROM items WHERE local_path IS NOT NULL");
    int rows = 0;
    while (named.executeStep()) {
        ++rows;
        const std::string id = named.getColumn(0).getString();
        const fs::path file = named.getColumn(1).getString();
        // kemono:patreon:u1:p{post}:{index}
        const auto post = id.substr(id.rfind(":p") + 2);
        const std::string name = "p" + post.substr(0, post.find(':')) + "-" + post.substr(post.find(':') + 1);
        const std::string& bytes = served.at("/data/ab/cd/" + name + ".png");
        ASSERT_TRUE(fs::exists(file)) << id << " names " << file;
        EXPECT_EQ(fs::file_size(file), bytes.size()) << id;
        EXPECT_TRUE(read_file(file) == bytes) << id << ": " << file << " differs from what was served";
        EXPECT_EQ(file.filename().string().substr(0, 16), named.getColumn(2).getString().substr(0, 16)) << id;
    }
    EXPECT_GE(rows, 20) << "the catalog names fewer images than the run counted";
}

// The posts of creator patreon:u1 on `archive`, one small PNG each, served.
void serve_small_creator(FakeUpstream& archive, int posts) {
    auto served = std::make_shared<std::map<std::string, std::string>>();
    std::string listing = "[";
    for (int p = 0; p < posts; ++p) {
        const std::string name = "s" + std::to_string(p);
        (*served)["/data/ab/" + name + ".png"] = png_bytes(name);
        listing += (p ? "," : "") + std::string(R"({"id":"s)") + std::to_string(p) +
                   R"(","user":"u1","service":"patreon","title":"stone","file":{"name":")" + name +
                   R"(.png","path":"/ab/)" + name + R"(.png"}})";
    }
    archive.on("*", "/api/v1/patreon/user/u1/posts", FakeReply::json(listing + "]"));
    archive.fallback([served](const RecordedRequest& r) {
        auto it = served->find(r.path);
        if (it == served->end()) return FakeReply::text("not found", 404);
        return FakeReply::text(it->second, 200, "image/png");
    });
}

// Ctrl+C while another program holds the catalog's write lock and the run's
// writes wait for it: the run's tasks end before the sources, the HTTP
// clients and the catalog they use go away, and the process exits with
// status 0 well inside the drain and cleanup bounds. The library's reads
// are answered meanwhile. The crash this guards against depended on where
// the writes stood at the signal, so it is tried at a few moments.
TEST_F(Startup, CtrlCWhileAnotherProgramHoldsTheCatalogLockExitsCleanly) {
    FakeUpstream archive(4);
    serve_small_creator(archive, 150);
    env["API_BASE_URL"] = archive.origin();
    env["SKIP_THUMBNAIL"] = "true";
    env["MIN_PAGE_DELAY_MS"] = "0";
    env["DOWNLOAD_CONCURRENCY"] = "32";
    for (auto delay : {200ms, 900ms, 2500ms}) {
        SCOPED_TRACE(delay.count());
        fs::remove_all(home);
        auto p = start();
        ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
        auto started = start_creator_run(static_cast<unsigned short>(port));
        ASSERT_TRUE(started);
        ASSERT_EQ(started->status, 200u) << started->body;
        std::uint64_t downloaded = 0;
        for (int i = 0; i < 3000 && downloaded < 10; ++i) {
            if (auto stats = active_stats(static_cast<unsigned short>(port)))
                downloaded = stats->at("downloaded").to_number<std::uint64_t>();
            if (downloaded < 10) std::this_thread::sleep_for(5ms);
        }
        ASSERT_GE(downloaded, 10u) << p->out();

        // Released and joined however this round ends, and a lock it could
        // not take fails the round instead of the whole test program.
        struct OtherProgram {
            std::atomic<bool> release{false};
            std::atomic<int> locked{0};  // 1 held, -1 could not take it
            std::thread thread;
            ~OtherProgram() {
                release = true;
                if (thread.joinable()) thread.join();
            }
        } other;
        other.thread = std::thread([this, &other] {
            try {
                SQLite::Database db((home / "catalog.db").string(), SQLite::OPEN_READWRITE, 10000);
                db.exec("BEGIN IMMEDIATE");
                other.locked = 1;
                for (int i = 0; i < 3000 && !other.release; ++i) std::this_thread::sleep_for(10ms);
                db.exec("ROLLBACK");
            } catch (const std::exception&) {
                if (other.locked == 0) other.locked = -1;
            }
        });
        while (other.locked == 0) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(other.locked, 1);
        std::this_thread::sleep_for(delay);  // the moment of the signal, varied

        const auto asked = std::chrono::steady_clock::now();
        auto listing = http_request(static_cast<unsigned short>(port),
                                    HttpRequestSpec{"GET", "/library/items", {}, "", false});
        const auto answered = std::chrono::steady_clock::now();
        ASSERT_TRUE(listing);
        EXPECT_EQ(listing->status, 200u) << listing->body;
        // The writers waiting for the lock leave the blocking pool to the reads.
        EXPECT_LT(answered - asked, 3s);

        const auto signalled = std::chrono::steady_clock::now();
        p->signal(SIGINT);
        auto status = p->wait_exit(30s);
        const auto ended = std::chrono::steady_clock::now();
        EXPECT_EQ(status, 0) << p->out() << p->err();
        EXPECT_LT(ended - signalled, 13s) << p->out();
        EXPECT_EQ(p->out().find("cleanup timed out"), std::string::npos) << p->out();
    }
}

// A downloaded image is synced, given its name (linked in, or renamed from
// its sibling) and its folder synced before the catalog's log gets the row
// naming it. Seen through the system calls.
TEST_F(Startup, ADownloadedImageAndItsNameAreSyncedBeforeTheCatalogNamesIt) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    FakeUpstream archive;
    const auto served = serve_creator(archive, 1, 1);
    archive.fallback([&served](const RecordedRequest& r) {
        auto it = served.find(r.path);
        return it == served.end() ? FakeReply::text("not found", 404) : FakeReply::text(it->second, 200, "image/png");
    });
    env["API_BASE_URL"] = archive.origin();
    env["SKIP_THUMBNAIL"] = "true";
    env["MIN_PAGE_DELAY_MS"] = "0";
    const fs::path trace = root.path() / "trace.txt";
    const fs::path wrapper = root.path() / "traced-gleanfold";
    write_file(wrapper, std::string(leak_check_off) + "exec /usr/bin/strace -f -y -qq -e trace=fsync,fdatasync,rename,renameat,renameat2,"
                        "link,linkat,pwrite64 -o '" + trace.string() + "' '" + gleanfold_binary().string() + "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    fs::create_directories(home / "cache");
    ServerProcess p(env, root.path(), wrapper);
    if (!p.wait_stdout(banner())) {
        if (p.err().find("ptrace") != std::string::npos) GTEST_SKIP() << p.err();
        FAIL() << p.out() << p.err();
    }
    auto started = start_creator_run(static_cast<unsigned short>(port));
    ASSERT_TRUE(started);
    ASSERT_EQ(started->status, 200u) << started->body;
    bool finished = false;
    for (int i = 0; i < 3000 && !finished; ++i) {
        auto active =
            http_request(static_cast<unsigned short>(port), HttpRequestSpec{"GET", "/curate/active", {}, "", false});
        finished = active && active->status == 200 && boost::json::parse(active->body).at("finished").as_bool();
        if (!finished) std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(finished);
    // Quit from inside: a signal would reach the tracer, not the program.
    quit_from_inside(p, static_cast<unsigned short>(port));

    std::vector<std::string> lines;
    std::istringstream in(read_file(trace));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    const std::string cache = fs::canonical(home / "cache").string();
    const auto at = [&](std::size_t from, auto&& pred) {
        for (std::size_t i = from; i < lines.size(); ++i)
            if (pred(lines[i])) return i;
        return lines.size();
    };
    const auto renamed = at(0, [&](const std::string& l) {
        const bool renamed_in = l.find("rename") != std::string::npos && l.find(".part\"") != std::string::npos;
        const bool linked_in = l.find("linkat(") != std::string::npos && l.find(".png\"") != std::string::npos;
        return (renamed_in || linked_in) && l.find(cache) != std::string::npos;
    });
    ASSERT_LT(renamed, lines.size()) << read_file(trace);
    // The data's own sync comes before the name: a crash never leaves a short file under it.
    bool file_synced = false;
    for (std::size_t i = 0; i < renamed; ++i)
        file_synced = file_synced || (lines[i].find("fsync(") != std::string::npos &&
                                      lines[i].find("<" + cache + "/") != std::string::npos);
    EXPECT_TRUE(file_synced) << "the image is named before its data is synced\n" << read_file(trace);
    const auto folder_synced = at(renamed, [&](const std::string& l) {
        return l.find("fsync(") != std::string::npos && l.find("<" + cache + ">") != std::string::npos;
    });
    const auto named = at(renamed, [](const std::string& l) {
        return l.find("pwrite64(") != std::string::npos && l.find("catalog.db-wal>") != std::string::npos;
    });
    EXPECT_LT(folder_synced, lines.size()) << "the cache folder is never synced after the rename";
    EXPECT_LT(folder_synced, named) << "the catalog names the image before its folder is synced";
}

// The first label creates labels.jsonl; its folder entry is synced after the
// data, or a power cut can take the whole file. Seen through the system
// calls themselves.
TEST_F(Startup, TheFirstLabelSyncsTheNewFileAndItsFolder) {
    if (!fs::exists("/usr/bin/strace")) GTEST_SKIP() << "strace is not installed";
    const fs::path trace = root.path() / "trace.txt";
    const fs::path wrapper = root.path() / "traced-gleanfold";
    write_file(wrapper, std::string(leak_check_off) + "exec /usr/bin/strace -f -y -qq -e trace=fsync,fdatasync -o '" + trace.string() +
                            "' '" + gleanfold_binary().string() + "' \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    fs::create_directories(home);
    ServerProcess p(env, root.path(), wrapper);
    if (!p.wait_stdout(banner())) {
        if (p.err().find("ptrace") != std::string::npos) GTEST_SKIP() << p.err();
        FAIL() << p.out() << p.err();
    }
    auto r = label(static_cast<unsigned short>(port), "first.png");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u) << r->body;
    // Quit from inside: a signal would reach the tracer, not the program.
    quit_from_inside(p, static_cast<unsigned short>(port));

    const std::string calls = read_file(trace);
    const std::string home_real = fs::canonical(home).string();
    const auto data = calls.find(fs::canonical(home / "labels.jsonl").string() + ">)");
    ASSERT_NE(data, std::string::npos) << calls;
    EXPECT_NE(calls.find("fsync(", data), std::string::npos) << calls;
    EXPECT_NE(calls.find("<" + home_real + ">)", data), std::string::npos) << calls;
}

TEST_F(Startup, ConsoleSignalsShutDownCleanly) {
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        auto p = start();
        ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
        p->signal(sig);
        EXPECT_EQ(p->wait_exit(), 0) << sig;
        auto messages = log_messages(p->out());
        EXPECT_EQ(std::count(messages.begin(), messages.end(), " INFO shutting down"), 1) << p->out();
        EXPECT_EQ(p->out().find("closed connections still open"), std::string::npos);
        EXPECT_EQ(p->out().find("cleanup timed out"), std::string::npos);
    }
}

// Quitting while a run waits on its source tears the run's tasks down with
// the runtime: every stage closes its channel as it goes, and the process
// still ends at once with status 0.
TEST_F(Startup, ARunWaitingOnItsSourceDoesNotHoldUpTheExit) {
    SilentHolder archive;  // takes connections and never answers
    env["API_BASE_URL"] = "http://127.0.0.1:" + std::to_string(archive.port);
    auto p = start();
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
    ASSERT_NO_FATAL_FAILURE(start_run());
    // the run is waiting on its first page
    EXPECT_TRUE(eventually([&] { return archive.called(); })) << p->out();
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait_exit(), 0) << p->out() << p->err();
}

// A download the client never reads keeps its connection busy past the drain.
int stalled_download(const fs::path& home, int port) {
    fs::create_directories(home / "cache");
    auto big = home / "cache" / "big.bin";
    write_file(big, "");
    fs::resize_file(big, 256u << 20);  // sparse: quick to make, far beyond the socket buffers
    int fd = connect_to(port);
    if (fd < 0) return fd;
    std::string req = "GET /cache/big.bin HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
    return fd;
}

// The server has begun its reply on `fd` (nothing of it is read).
bool answering(int fd) {
    return eventually([fd] {
        char c;
        return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
    });
}

TEST_F(Startup, OpenConnectionIsGivenUpAfterTheDrainPeriod) {
    auto p = start();
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
    int fd = stalled_download(home, port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(answering(fd));
    p->signal(SIGTERM);
    EXPECT_TRUE(p->wait_stdout("closed connections still open after 3 s")) << p->out();
    EXPECT_EQ(p->wait_exit(), 0);
    auto messages = log_messages(p->out());
    auto shutting = std::find(messages.begin(), messages.end(), " INFO shutting down");
    auto drained = std::find(messages.begin(), messages.end(), " INFO closed connections still open after 3 s");
    EXPECT_LT(shutting, drained);
    ::close(fd);
}

TEST_F(Startup, ListenerClosesWhenTheShutdownBegins) {
    auto p = start();
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
    int fd = stalled_download(home, port);  // keeps the process in its drain for 3 s
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(answering(fd));
    p->signal(SIGINT);
    ASSERT_TRUE(p->wait_stdout("shutting down"));
    const bool refused = eventually([&] {
        int probe = connect_to(port);
        if (probe >= 0) ::close(probe);
        return probe < 0;
    });
    EXPECT_TRUE(refused);
    EXPECT_FALSE(p->wait_exit(0ms).has_value()) << "still draining while the port is already free";
    EXPECT_EQ(p->wait_exit(), 0);
    ::close(fd);
}

TEST_F(Startup, BrowserOpening) {
    struct Case {
        std::optional<std::string> value;
        bool opens;
    };
    const Case cases[] = {{std::nullopt, true}, {"TRUE", true}, {"True", true}, {"  ", true},
                          {" true", false},     {"1", false},   {"false", false}};
    for (const auto& c : cases) {
        std::error_code ec;
        fs::remove(root.path() / "opened.txt", ec);
        if (c.value) env["OPEN_BROWSER"] = *c.value;
        else env.erase("OPEN_BROWSER");
        run_to_banner_and_stop();
        EXPECT_EQ(opened(), c.opens ? url() + "\n" : "") << (c.value ? *c.value : "<unset>");
    }
}

TEST_F(Startup, MissingOpenerOnlyWarns) {
    env["OPEN_BROWSER"] = "true";
    env["PATH"] = (root.path() / "empty").string();
    auto out = run_to_banner_and_stop();
    EXPECT_NE(out.find(" WARN could not open a browser \u2014 open " + url() +
                       " manually error=\"No such file or directory (os error 2)\"\n"),
              std::string::npos)
        << out;
}

TEST_F(Startup, BusyPortHandsOverToARunningInstance) {
    auto first = start();
    ASSERT_TRUE(first->wait_stdout(banner())) << first->out() << first->err();

    auto second = start();
    EXPECT_EQ(second->wait_exit(), 0);
    EXPECT_EQ(second->err(), "Gleanfold already seems to be running at " + url() + " \u2014 opening it.\n");
    EXPECT_EQ(second->out().find("Gleanfold 1.0.0 is running"), std::string::npos);
    (void)eventually([&] { return !opened().empty(); });
    EXPECT_EQ(opened(), url() + "\n");  // even with OPEN_BROWSER=false

    first->signal(SIGINT);
    EXPECT_EQ(first->wait_exit(), 0);
}

TEST_F(Startup, BusyPortHeldBySomethingElseIsFatal) {
    SilentHolder holder;
    port = holder.port;
    env["BIND_ADDR"] = addr();
    auto p = start();
    EXPECT_EQ(p->wait_exit(), 1);
    EXPECT_EQ(p->err(), "\nERROR: cannot listen on " + addr() + ": Address already in use (os error 98)\n\n");
    EXPECT_EQ(opened(), "");
}

TEST_F(Startup, BusyPortHeldByAnotherWebServerIsFatal) {
    SilentHolder holder;
    port = holder.port;
    env["BIND_ADDR"] = addr();
    // Answers every connection with a 404, as an unrelated web server would.
    std::atomic<bool> done{false};
    std::thread server([&] {
        while (!done) {
            int c = ::accept4(holder.fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) break;
            char buf[2048];
            ssize_t n = ::read(c, buf, sizeof buf);
            (void)n;
            std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            ssize_t w = ::write(c, reply.data(), reply.size());
            (void)w;
            ::close(c);
        }
    });
    auto p = start();
    EXPECT_EQ(p->wait_exit(), 1);
    EXPECT_EQ(p->err(), "\nERROR: cannot listen on " + addr() + ": Address already in use (os error 98)\n\n");
    done = true;
    ::shutdown(holder.fd, SHUT_RDWR);  // wakes the accept
    server.join();
}

TEST_F(Startup, WaitForPortBindsOnceThePortFrees) {
    auto holder = std::make_unique<SilentHolder>();
    port = holder->port;
    env["BIND_ADDR"] = addr();
    env["GF_WAIT_FOR_PORT"] = "";
    auto p = start();
    std::this_thread::sleep_for(1s);  // time for several tries at the busy port
    EXPECT_FALSE(p->wait_exit(0ms).has_value());
    holder->release();
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
}

TEST_F(Startup, NonLoopbackAddressWarnsThatThereIsNoLogin) {
    auto local = run_to_banner_and_stop();
    EXPECT_EQ(local.find("no login"), std::string::npos);

    env["BIND_ADDR"] = "0.0.0.0:" + std::to_string(port);
    auto p = start();
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();  // the banner shows the loopback address
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
    auto messages = log_messages(p->out());
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.starts_with(" WARN") && m.find("no login") != std::string::npos; }),
              1)
        << p->out();
}

// A settings file that exists but is not text the editor can show: the
// program still starts (loading skips what it cannot read), and the
// configuration endpoint says why instead of offering the factory text a save
// would put in the user's file's place.
TEST_F(Startup, AnUnreadableSettingsFileIsReportedNotReplaced) {
    fs::create_directories(home / ".env");
    write_file(home / "config.env", "TITLE=caf\xe9\n");
    auto p = start();
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
    auto canon = fs::canonical(home).string();
    struct Case {
        const char* target;
        std::string error;
    };
    const Case cases[] = {
        {"/system/config", "could not read " + canon + "/config.env: line 1 is not valid UTF-8 text"},
        {"/system/config?file=keys", "could not read " + canon + "/.env: Is a directory (os error 21)"},
    };
    for (const auto& c : cases) {
        HttpRequestSpec spec;
        spec.target = c.target;
        auto r = http_request(static_cast<unsigned short>(port), spec);
        ASSERT_TRUE(r) << c.target;
        EXPECT_EQ(r->status, 500u) << c.target;
        EXPECT_EQ(r->header("content-type").value_or(""), "application/json") << c.target;
        EXPECT_EQ(r->header("cache-control").value_or(""), "no-store") << c.target;
        EXPECT_EQ(r->body, boost::json::serialize(boost::json::object{{"error", c.error}})) << c.target;
    }
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0);
    EXPECT_EQ(read_file(home / "config.env"), "TITLE=caf\xe9\n");
    EXPECT_TRUE(fs::is_directory(home / ".env"));
}

// The shutdown closes the worker's input itself: its exit is the shutdown's
// INFO line, not the warning of a worker that died on its own.
TEST_F(Startup, ShutdownLogsTheWorkerExitOnlyAsInfo) {
    SilentHolder archive;  // the run warms the worker up, then waits on its first page
    env["API_BASE_URL"] = "http://127.0.0.1:" + std::to_string(archive.port);
    auto script = root.path() / "worker.py";
    write_file(script,
               "import json, sys\n"
               "sys.stdout.write(json.dumps({'id': '__ready__', 'provenance': {}}) + '\\n')\n"
               "sys.stdout.flush()\n"
               "for line in sys.stdin:\n"
               "    pass\n");
    env["PY_WORKER_SCRIPT"] = script.string();
    auto p = start();
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
    ASSERT_NO_FATAL_FAILURE(start_run());
    ASSERT_TRUE(p->wait_stdout("scoring model for this run")) << p->out();
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0) << p->out() << p->err();

    auto messages = log_messages(p->out());
    auto shutting = std::find(messages.begin(), messages.end(), " INFO shutting down");
    ASSERT_NE(shutting, messages.end()) << p->out();
    std::vector<std::string> worker_lines;
    for (auto it = shutting; it != messages.end(); ++it)
        if (it->find("Python worker") != std::string::npos) worker_lines.push_back(*it);
    EXPECT_EQ(worker_lines, (std::vector<std::string>{" INFO Python worker exited"})) << p->out();
}

// A source pointed at the program's own address (a setting, an image URL, a
// redirect) is refused at the first hop instead of having it fetch itself.
TEST_F(Startup, OutboundRequestsNeverReachTheProgramItself) {
    env["API_BASE_URL"] = "http://127.0.0.1:" + std::to_string(port);
    env["CDN_BASE_URL"] = "http://localhost:" + std::to_string(port);
    auto p = start();
    ASSERT_TRUE(p->wait_stdout(banner())) << p->out() << p->err();
    HttpRequestSpec spec;
    spec.target = "/curate/probe?source=kemono&url=%2Fab%2Fx.png";
    auto reply = http_request(static_cast<unsigned short>(port), spec);
    ASSERT_TRUE(reply);
    auto result = boost::json::parse(reply->body).at("results").at(0).as_object();
    EXPECT_EQ(result.at("ok"), false) << reply->body;
    EXPECT_NE(result.at("error").as_string().find("refused: the address is this program's own server"),
              std::string::npos)
        << reply->body;
    p->signal(SIGINT);
    EXPECT_EQ(p->wait_exit(), 0) << p->out() << p->err();
}

}  // namespace
}  // namespace gf::test
