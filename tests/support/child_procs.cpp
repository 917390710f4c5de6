/*
 * Looks up processes through /proc for the tests and holds two Python sources that build image
 * data. Liveness and child lookup share one reader for the stat line and take the fields after the
 * process name from it. Nothing is cached, so each answer is a snapshot that may be outdated at
 * once, and a process that has gone gives an empty line, false or -1.
 */
#include "support/child_procs.hpp"

#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace gf::test {

std::string proc_stat_line(const std::string& path) {
    // Read by the system calls: a process that ends during the read makes
    // it fail with ESRCH, which a stream reports by throwing.
    std::string line;
    // Close-on-exec keeps the descriptor out of a child started meanwhile by another thread.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return line;
    char buf[1024];
    // End of file and a read error both stop the loop, and what was read so far is kept.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) line.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    if (auto end = line.find('\n'); end != std::string::npos) line.resize(end);
    return line;
}

// The name in parentheses may itself contain one, so the last is taken: in "42 (a) b) S 1" the
// state S stands two characters after it. A zombie keeps its entry until it is reaped but counts
// as dead.
bool process_alive(int pid) {
    const std::string line = proc_stat_line("/proc/" + std::to_string(pid) + "/stat");
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Considers direct children only and returns the first whose command line contains the needle, or
// -1. Arguments there are separated by NUL, so a needle with a space does not match across two of
// them.
int child_pid(std::string_view needle) {
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        const auto name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string line = proc_stat_line(e.path() / "stat");
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        int ppid = 0;
        rest >> state >> ppid;
        if (ppid != ::getpid()) continue;
        if (read_file(e.path() / "cmdline").find(needle) != std::string::npos) return std::stoi(name);
    }
    return -1;
}

// For the key VmRSS the line "VmRSS: 1234 kB" gives 1234, as the conversion stops at the unit. The
// colon must follow directly, so a shorter key does not match a longer name.
long status_kb(int pid, std::string_view key) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stol(line.substr(key.size() + 1));
    return -1;
}

// Sixteen bands of plain colour compress well, yet the larger image unpacks to about 588 MB (14000
// × 14000 × 3).
const char* const make_large_pngs = R"PY(
import sys, zlib, struct
out = sys.argv[1]
def png(path, w, h):
    def chunk(f, kind, data):
        f.write(struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data)))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        chunk(f, b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
        z = zlib.compressobj(6)
        rows = [b"\x00" + bytes([v, v // 2, 255 - v]) * w for v in range(0, 256, 16)]
        parts = [z.compress(rows[(y * len(rows)) // h]) for y in range(h)]
        parts.append(z.flush())
        chunk(f, b"IDAT", b"".join(parts))
        chunk(f, b"IEND", b"")
png(out + "/huge.png", 14000, 14000)
png(out + "/big.png", 8000, 8000)
)PY";

// Each scan carries just 16 zero bytes, so the data stays small whatever size the header declares.
// A progressive image has 1 + extra_scans scans and ignores separate.
const char* const crafted_jpeg_py = R"PY(
import struct
def _segment(marker, body):
    return bytes([0xFF, marker]) + struct.pack(">H", len(body) + 2) + body
def crafted_jpeg(width, height, sampling=((1, 1),), progressive=True, extra_scans=0, separate=False):
    out = bytearray(b"\xff\xd8")
    out += _segment(0xDB, b"\x00" + b"\x01" * 64)
    frame = struct.pack(">BHHB", 8, height, width, len(sampling))
    for i, (h, v) in enumerate(sampling):
        frame += bytes([i + 1, (h << 4) | v, 0])
    out += _segment(0xC2 if progressive else 0xC0, frame)
    out += _segment(0xC4, b"\x00" + bytes([1] + [0] * 15) + b"\x00")
    out += _segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00")
    ids = list(range(1, len(sampling) + 1))
    def scan(comps, ss, se, ahal):
        return _segment(0xDA, bytes([len(comps)]) + b"".join(bytes([c, 0]) for c in comps) + bytes([ss, se, ahal])) + b"\x00" * 16
    if progressive:
        out += scan(ids, 0, 0, 0x01)
        for _ in range(extra_scans):
            out += scan(ids, 0, 0, 0x10)
    elif separate:
        for c in ids:
            out += scan([c], 0, 63, 0)
    else:
        out += scan(ids, 0, 63, 0)
    out += b"\xff\xd9"
    return bytes(out)
)PY";

}  // namespace gf::test
