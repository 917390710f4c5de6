/*
 * Tests the static file service for the cache folder over real HTTP, behind the same guard as the
 * application. The fixture fills a temporary folder with files of several types, and beside the
 * served folder it places a file that must never come out. The tests then cover types and
 * protective headers, replaced and removed files, escapes by path or link, byte ranges,
 * conditional requests and folders. Many expected values are cut from the fixture's 200,000-byte
 * file, so its size and content are part of the tests.
 */
#include "serve_fixture.hpp"

#include "http/cache_files.hpp"
#include "http/guard.hpp"
#include "http/http_date.hpp"
#include "support/eventually.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <thread>
#include <utility>

namespace {

namespace http = gf::http;
using gf::test::http_request;

// A served folder inside a larger home. Keeping the home one level above the cache gives the
// escape tests something real to reach for.
struct CacheServer {
    // Must stay ahead of `server`, so that the files are removed after the server has stopped.
    gf::test::TempDir home{"gf-http-home"};
    std::string jpeg;
    std::unique_ptr<gf::test::TestServer> server;

    CacheServer() {
        std::filesystem::create_directories(home / "cache" / "sub");
        std::filesystem::create_directories(home / "cache" / "site");
        // The letters repeat every 26 bytes, and 65536 leaves a remainder of 16 when divided by
        // 26, so two 64 KiB chunks in the wrong order would not compare equal. The range tests
        // depend on the exact size.
        for (int i = 0; i < 200000; ++i) jpeg.push_back(static_cast<char>('a' + i % 26));
        gf::test::write_file(home / "cache" / "big.jpg", jpeg);
        gf::test::write_file(home / "cache" / "sub" / "x.PNG", "png");
        gf::test::write_file(home / "cache" / "page.html", "<script>alert(1)</script>");
        gf::test::write_file(home / "cache" / "drawing.svg", "<svg/>");
        gf::test::write_file(home / "cache" / "site" / "index.html", "index");
        gf::test::write_file(home / "cache" / "a b.webp", "webp");
        // Lies next to the cache folder and not in it: the path tests aim at this file, and a 404
        // there means something because the file exists.
        gf::test::write_file(home / "config.env", "SECRET=1");
        http::Router r;
        r.mount("/cache", http::cache_service(home / "cache"));
        r.layer(http::guard);
        server = std::make_unique<gf::test::TestServer>(std::move(r));
    }
    unsigned short port() const { return server->port(); }
    std::optional<gf::test::HttpReply> get(std::string target, std::vector<std::pair<std::string, std::string>> h = {}) {
        return http_request(port(), {.target = std::move(target), .headers = std::move(h)});
    }
};

// These headers are expected on refusals and errors too, not just on served files. nosniff keeps a
// browser from treating unknown bytes as a page, and the policy's sandbox keeps a file opened
// directly from running scripts.
void expect_marked(const gf::test::HttpReply& r) {
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'none'; img-src 'self' data:; style-src 'unsafe-inline'; sandbox");
}

TEST(CacheFiles, ServesFilesWithImageTypesOnlyAndAlwaysMarked) {
    CacheServer c;
    auto big = c.get("/cache/big.jpg");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200u);
    EXPECT_EQ(big->body, c.jpeg);  // several 64 KiB chunks, in order
    EXPECT_EQ(big->header("content-type"), "image/jpeg");
    EXPECT_TRUE(big->header("last-modified"));
    expect_marked(*big);

    struct Case {
        std::string target, type;
    };
    // The extension is matched without regard to case and the name is percent-decoded. HTML and
    // SVG can carry scripts, so they go out as plain bytes and not under their own type. A "."
    // step and a doubled slash drop out of the path.
    const Case cases[] = {{"/cache/sub/x.PNG", "image/png"},
                          {"/cache/a%20b.webp", "image/webp"},
                          {"/cache/page.html", "application/octet-stream"},
                          {"/cache/drawing.svg", "application/octet-stream"},
                          {"/cache/./sub//x.PNG", "image/png"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.target);
        auto r = c.get(k.target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200u);
        EXPECT_EQ(r->header("content-type"), k.type);
        expect_marked(*r);
    }
    auto head = http_request(c.port(), {.method = "HEAD", .target = "/cache/big.jpg"});
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-length"), std::to_string(c.jpeg.size()));
}

// Guards any reuse of an earlier lookup or open file: each request has to reflect what the name
// refers to now.
TEST(CacheFiles, AFileServedBeforeIsNeverServedStale) {
    CacheServer c;
    const auto file = c.home / "cache" / "again.jpg";
    gf::test::write_file(file, "first");
    auto first = c.get("/cache/again.jpg");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, "first");

    // Replaced by rename, as the cache writes its files.
    gf::test::write_file(c.home / "cache" / "again.part", "second, longer");
    // A rename puts a different file under the same name, while a descriptor opened earlier would
    // still read "first". The new text is longer as well, 14 bytes against 5, so a remembered
    // length would show in the header check.
    std::filesystem::rename(c.home / "cache" / "again.part", file);
    auto replaced = c.get("/cache/again.jpg");
    ASSERT_TRUE(replaced);
    EXPECT_EQ(replaced->body, "second, longer");
    EXPECT_EQ(replaced->header("content-length"), std::to_string(std::string("second, longer").size()));

    std::filesystem::remove(file);
    auto removed = c.get("/cache/again.jpg");
    ASSERT_TRUE(removed);
    // A kept descriptor could still read the deleted file, so the answer has to come from the
    // name.
    EXPECT_EQ(removed->status, 404u);
}

TEST(CacheFiles, TraversalAttemptsAre404WithoutTouchingTheDisk) {
    CacheServer c;
    // Parent steps are tried plain, percent-encoded and with an encoded slash or backslash; then
    // come drive letters, a byte that is not UTF-8 and a NUL, which would cut a C string short.
    // missing.jpg and big.jpg/inner are ordinary misses: they must look just like the others, so
    // the reply does not tell a forbidden path from an absent one.
    const char* attempts[] = {
        "/cache/../config.env",       "/cache/%2e%2e/config.env",     "/cache/sub/../../config.env",
        "/cache/%2E%2E%2Fconfig.env", "/cache/..%2fconfig.env",       "/cache/..%5cconfig.env",
        "/cache/sub%5c..%5c..%5cconfig.env", "/cache/C:/Windows/win.ini", "/cache/c:%5cboot.ini",
        "/cache/%FF.jpg",             "/cache/missing.jpg",           "/cache/big.jpg/inner",
        "/cache/x%00.jpg",
    };
    for (const char* target : attempts) {
        SCOPED_TRACE(target);
        auto r = c.get(target);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404u);
        EXPECT_EQ(r->body, "");
        expect_marked(*r);
    }
    // The same rules on the path function itself: a parent step gives no path, and the result is
    // relative, with empty and "." parts removed, so that it can be joined to the cache folder.
    EXPECT_FALSE(http::cache_relative_path("/../x"));
    EXPECT_FALSE(http::cache_relative_path("/a/%2e%2E/x"));
    EXPECT_EQ(http::cache_relative_path("//a/./b"), std::filesystem::path("a/b"));
}

// Links planted in the cache lead nowhere, and special files never hold a
// request: only regular files reached without a link are served.
TEST(CacheFiles, LinksAndSpecialFilesAre404AndNeverWaitedOn) {
    CacheServer c;
    const auto cache = c.home / "cache";
    gf::test::write_file(c.home / ".env", "DA_CLIENT_SECRET=hunter2");
    // Relative link targets are resolved from the folder that holds the link, so ../.env is the
    // file written just above. The target exists and can be read, so a 404 means the link itself
    // was refused.
    std::filesystem::create_symlink("../.env", cache / "a.png");
    std::filesystem::create_symlink("../config.env", cache / "b.jpg");
    std::filesystem::create_symlink("big.jpg", cache / "alias.jpg");  // even one that stays inside
    std::filesystem::create_symlink("/etc", cache / "etc");
    std::filesystem::create_symlink(c.home.path(), cache / "up");
    std::filesystem::create_symlink("/dev/zero", cache / "zero.jpg");
    // Opening a pipe for reading normally blocks until someone opens it for writing, and here
    // nobody does. A plain open would hold its thread for good.
    ASSERT_EQ(::mkfifo((cache / "pipe.jpg").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((cache / "sub" / "pipe.png").c_str(), 0644), 0);
    const char* targets[] = {"/cache/a.png",    "/cache/b.jpg",      "/cache/alias.jpg", "/cache/etc/hostname",
                             "/cache/etc/",     "/cache/up/.env",    "/cache/up/config.env",
                             "/cache/zero.jpg", "/cache/pipe.jpg",   "/cache/sub/pipe.png"};
    // More requests than the blocking pool has threads: none may stay open.
    for (int round = 0; round < 3; ++round)
        for (const char* t : targets) {
            auto r = c.get(t);
            // A request stuck on a pipe or on the endless /dev/zero shows up here as no reply.
            ASSERT_TRUE(r) << t;
            EXPECT_EQ(r->status, 404u) << t;
            EXPECT_TRUE(r->body.empty()) << t;
        }
    // Together with the six pipe requests in the rounds above this makes 22, so even a few threads
    // lost to a blocked open would add up and stall the service.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(c.get("/cache/pipe.jpg")->status, 404u);
    // The real files are still served, also below a real folder.
    EXPECT_EQ(c.get("/cache/big.jpg")->status, 200u);
    EXPECT_EQ(c.get("/cache/sub/x.PNG")->body, "png");
}

// Covers single ranges, ranges that cannot be satisfied, and headers that must be treated as if
// they were not there.
TEST(CacheFiles, RangesGive206OrRefusals) {
    CacheServer c;
    const std::size_t size = c.jpeg.size();
    struct Case {
        std::string range;
        unsigned status;
        std::string content_range;
        std::string body;
    };
    // Both ends are inclusive, so 0-9 is ten bytes and the last valid position is 199999. "-5"
    // means the last five bytes, and an end past the file is cut back: 100000-999999 yields
    // 100,000 bytes. A start at the size, a reversed pair and "-0" select nothing and give 416.
    const Case cases[] = {
        {"bytes=0-9", 206, "bytes 0-9/" + std::to_string(size), c.jpeg.substr(0, 10)},
        {"bytes=199990-", 206, "bytes 199990-199999/200000", c.jpeg.substr(199990)},
        {"bytes=-5", 206, "bytes 199995-199999/200000", c.jpeg.substr(199995)},
        {"bytes=100000-999999", 206, "bytes 100000-199999/200000", c.jpeg.substr(100000)},
        {"bytes=200000-", 416, "bytes */200000", ""},
        {"bytes=9-3", 416, "bytes */200000", ""},
        {"bytes=-0", 416, "bytes */200000", ""},
        {"Bytes=0-9", 206, "bytes 0-9/" + std::to_string(size), c.jpeg.substr(0, 10)},
        // Another unit, or ranges that do not read: the header is ignored.
        {"items=0-9", 200, "", c.jpeg},
        {"bytes=abc", 200, "", c.jpeg},
        {"bytes=", 200, "", c.jpeg},
        {"bytes=0-1,x", 200, "", c.jpeg},
        {"bytes=0-1,5-6", 416, "", "Cannot serve multipart range requests"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.range);
        auto r = c.get("/cache/big.jpg", {{"Range", k.range}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        // An empty expectation means the header is not checked, not that it must be absent.
        if (!k.content_range.empty()) { EXPECT_EQ(r->header("content-range"), k.content_range); }
        EXPECT_EQ(r->body, k.body);
        expect_marked(*r);
    }
}

// Bytes the kernel holds for the loopback connection from port `from` to
// port `to`: {sent but not yet taken by the peer, received but not yet read}.
std::pair<unsigned long, unsigned long> tcp_queues(unsigned short from, unsigned short to) {
    // This table lists IPv4 sockets, which is enough for the loopback connection used here. Both
    // ends are in this one machine's table, so swapping the two ports gives the other side's row.
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // the column names
    while (std::getline(table, line)) {
        unsigned local_port = 0, remote_port = 0;
        unsigned long tx = 0, rx = 0;
        // Ports and queue sizes are printed in hexadecimal. Fields marked with an asterisk are
        // skipped and not counted, so a full match returns 4. A listening socket has remote port 0
        // and is therefore not taken for the connection.
        if (std::sscanf(line.c_str(), " %*d: %*8x:%4x %*8x:%4x %*x %lx:%lx", &local_port, &remote_port, &tx, &rx) == 4 &&
            local_port == from && remote_port == to)
            return {tx, rx};
    }
    // No matching row looks like two empty queues, so a caller that waits for filled ones simply
    // tries again.
    return {0, 0};
}

// Gives the port in host byte order, as tcp_queues compares it with parsed numbers; 0 stands for
// failure.
unsigned short local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    return ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? ntohs(a.sin_port) : 0;
}

TEST(CacheFiles, AFileLargerThanTheSocketTakesKeepsAKeptAliveConnectionInStep) {
    CacheServer c;
    std::string large;
    // 12 << 20 is 12,582,912 bytes, meant to exceed what the socket buffers take. The pattern
    // repeats every 251 bytes, a prime, so it does not line up with power-of-two blocks and a lost
    // or repeated block changes the content.
    for (int i = 0; i < 12 << 20; ++i) large.push_back(static_cast<char>(i * 7 % 251));
    gf::test::write_file(c.home / "cache" / "large.jpg", large);
    // Sent at once and read only once the server found the socket full
    // part-way through the first file: it has to resume where it stopped.
    gf::test::HttpConnection conn(c.port());
    // Four requests go out in one write: the whole file, its HEAD, ten bytes from its middle and
    // another file. A single byte too many or too few in one answer would spoil the reading of the
    // next.
    std::string batch = gf::test::request_text(c.port(), {.target = "/cache/large.jpg"}) +
                        gf::test::request_text(c.port(), {.method = "HEAD", .target = "/cache/large.jpg"}) +
                        gf::test::request_text(c.port(), {.target = "/cache/large.jpg",
                                                          .headers = {{"Range", "bytes=5000000-5000009"}}}) +
                        gf::test::request_text(c.port(), {.target = "/cache/big.jpg"});
    ASSERT_TRUE(conn.send(batch));
    const auto client = local_port(conn.fd());
    // Unread bytes at the client and untaken bytes at the server, both at once, mean the transfer
    // is backed up. Reading any sooner could let the file pass without the server ever having to
    // pause.
    EXPECT_TRUE(gf::test::eventually([&] {
        return tcp_queues(client, c.port()).second > 0 && tcp_queues(c.port(), client).first > 0;
    })) << "the server never found the socket full";
    auto whole = conn.read_reply();
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->status, 200u);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both 12 MiB strings on a mismatch.
    EXPECT_TRUE(whole->body == large);
    // This answer announces the full length but carries no body, so the reader must not wait for
    // one.
    auto head = conn.read_reply(true);
    ASSERT_TRUE(head);
    EXPECT_EQ(head->header("content-length"), std::to_string(large.size()));
    EXPECT_EQ(head->body, "");
    auto part = conn.read_reply();
    ASSERT_TRUE(part);
    EXPECT_EQ(part->status, 206u);
    EXPECT_EQ(part->body, large.substr(5000000, 10));
    auto small = conn.read_reply();
    ASSERT_TRUE(small);
    EXPECT_EQ(small->body, c.jpeg);
}

TEST(CacheFiles, IfModifiedSinceNotOlderThanTheFileGives304) {
    CacheServer c;
    struct stat st {};
    ASSERT_EQ(::stat((c.home / "cache" / "big.jpg").c_str(), &st), 0);
    // HTTP dates have whole seconds, so the fraction of the file time is left out. If the service
    // compared it, a date equal to the file's own second would count as older and the 304 would be
    // lost.
    std::time_t mtime = st.st_mtim.tv_sec;
    struct Case {
        std::time_t since;
        unsigned status;
    };
    for (const auto& k : {Case{mtime, 304}, Case{mtime + 3600, 304}, Case{mtime - 1, 200}}) {
        SCOPED_TRACE(k.since - mtime);
        auto r = c.get("/cache/big.jpg", {{"If-Modified-Since", http::format_http_date(k.since)}});
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        if (k.status == 304) { EXPECT_EQ(r->body, ""); }
    }
    // One instant in the three forms HTTP recipients have to accept. The second has a two-digit
    // year, and the third pads the day with a space.
    EXPECT_EQ(http::parse_http_date("Sun, 06 Nov 1994 08:49:37 GMT"), std::time_t{784111777});
    EXPECT_EQ(http::parse_http_date("Sunday, 06-Nov-94 08:49:37 GMT"), std::time_t{784111777});
    EXPECT_EQ(http::parse_http_date("Sun Nov  6 08:49:37 1994"), std::time_t{784111777});
    EXPECT_FALSE(http::parse_http_date("yesterday"));
}

// A resumed download splices only onto the bytes it began with; a cache file
// has no entity tag, so only "*" matches If-None-Match, which then outranks
// If-Modified-Since.
TEST(CacheFiles, ValidatorsDecideBetweenWholeFilePartAndNotModified) {
    CacheServer c;
    const auto file = c.home / "cache" / "big.jpg";
    // Set well into the past, because a date from the current second is not accepted as proof that
    // the bytes are the same, as the end of this test shows.
    const std::time_t mtime = std::time(nullptr) - 100;
    // utimensat takes the access time first and the modification time second.
    const timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    const std::string exact = http::format_http_date(mtime);
    const std::string tail = c.jpeg.substr(50000);
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string body;
    };
    // If-Range needs the exact date: a minute older or newer, a tag or unreadable text drops the
    // Range and sends the whole file, so a client cannot join parts of two versions. In the last
    // case the date alone would give 304, but the tag that does not match decides and the file is
    // sent.
    const Case cases[] = {
        {"exact date", {{"Range", "bytes=50000-"}, {"If-Range", exact}}, 206, tail},
        {"older date", {{"Range", "bytes=50000-"}, {"If-Range", http::format_http_date(mtime - 60)}}, 200, c.jpeg},
        {"newer date", {{"Range", "bytes=50000-"}, {"If-Range", http::format_http_date(mtime + 60)}}, 200, c.jpeg},
        {"entity tag", {{"Range", "bytes=50000-"}, {"If-Range", "\"abc\""}}, 200, c.jpeg},
        {"weak tag", {{"Range", "bytes=50000-"}, {"If-Range", "W/\"abc\""}}, 200, c.jpeg},
        {"not a date", {{"Range", "bytes=50000-"}, {"If-Range", "yesterday"}}, 200, c.jpeg},
        {"if-range alone", {{"If-Range", "\"abc\""}}, 200, c.jpeg},
        {"any tag", {{"If-None-Match", "*"}}, 304, ""},
        {"any tag in a list", {{"If-None-Match", "\"x\", *"}}, 304, ""},
        {"other tag beats the date", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", exact}}, 200, c.jpeg},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        auto r = c.get("/cache/big.jpg", k.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status);
        EXPECT_EQ(r->body, k.body);
    }
    // Rewritten this very second, the date cannot tell two versions apart.
    const std::time_t now = std::time(nullptr);
    const timespec fresh[2] = {{now, 0}, {now, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), fresh, 0), 0);
    auto r = c.get("/cache/big.jpg", {{"Range", "bytes=50000-"}, {"If-Range", http::format_http_date(now)}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
}

TEST(CacheFiles, FoldersRedirectOrServeTheirIndexButAreNeverListed) {
    CacheServer c;
    // The missing slash is added by a redirect that keeps the query. Without it, relative links in
    // the index would resolve against the parent folder.
    auto bare = c.get("/cache/site?v=1");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->status, 307u);
    EXPECT_EQ(bare->header("location"), "/cache/site/?v=1");
    auto index = c.get("/cache/site/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200u);
    EXPECT_EQ(index->body, "index");
    // The index is served, but as plain bytes like any other HTML in the cache.
    EXPECT_EQ(index->header("content-type"), "application/octet-stream");
    // This folder exists and holds x.PNG, yet without an index it answers like a missing path and
    // gives no names away.
    auto no_index = c.get("/cache/sub/");
    ASSERT_TRUE(no_index);
    EXPECT_EQ(no_index->status, 404u);
    auto root = c.get("/cache");
    ASSERT_TRUE(root);
    EXPECT_EQ(root->status, 307u);
    EXPECT_EQ(root->header("location"), "/cache/");
}

TEST(CacheFiles, OnlyGetAndHeadAreServed) {
    CacheServer c;
    gf::test::HttpRequestSpec post{.method = "POST", .target = "/cache/big.jpg", .body = "x"};
    // The Origin is the server's own, so the guard lets the POST pass and the 405 comes from the
    // file service. A foreign one would end in a 403 before the method was considered.
    post.headers = {{"Origin", "http://localhost:" + std::to_string(c.port())}};
    auto r = http_request(c.port(), post);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405u);
    EXPECT_EQ(r->header("allow"), "GET,HEAD");
    expect_marked(*r);
}

}  // namespace
