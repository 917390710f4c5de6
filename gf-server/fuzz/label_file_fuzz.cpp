// libFuzzer target: any bytes as the label file, read by read_label_entries
// from a memory file. Every entry read must write back as a line that reads
// back to it, appending the entries to an empty file and reading that must
// give them again, and the reader's UTF-8 repair must agree with the one the
// rest of the server uses.
#include "gf/base/utf8.hpp"
#include "gf/log/install.hpp"
#include "labels/label_file.hpp"
#include "labels/line_codec.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace gf::labels;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

struct MemoryFile {
    int fd = -1;
    std::filesystem::path path;

    explicit MemoryFile(const char* name) {
        fd = ::memfd_create(name, MFD_CLOEXEC);
        check(fd >= 0);
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    void fill(std::string_view bytes) const {
        check(::ftruncate(fd, 0) == 0);
        check(::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()));
    }
};

std::vector<LabelEntry> read_all(const std::filesystem::path& path, std::uint64_t expected_bytes) {
    std::vector<LabelEntry> entries;
    auto bytes = read_label_entries(path, [&](LabelEntry&& e) { entries.push_back(std::move(e)); });
    check(bytes.has_value());
    check(*bytes == expected_bytes);
    return entries;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Malformed lines are logged once per read; the fuzzer reads millions.
    gf::log::install(gf::log::Output{gf::log::Filter({gf::log::Directive{"", gf::log::Threshold::off}})});
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const MemoryFile input("labels-in"), output("labels-out");
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    std::string repaired(text);
    gf::base::repair_utf8(repaired);
    check(repaired == gf::base::lossy_utf8(text));

    input.fill(text);
    const auto entries = read_all(input.path, size);
    check(entries.size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);
    for (const auto& e : entries) {
        std::string line;
        append_label_line(line, e);
        check(line.ends_with('\n'));
        check(std::count(line.begin(), line.end(), '\n') == 1);
        auto back = parse_label_line(std::string_view(line).substr(0, line.size() - 1));
        check(back.has_value());
        check(*back == e);
    }
    if (!entries.empty()) {
        output.fill("");
        auto written = write_label_lines(output.path, entries);
        check(written.has_value());
        check(read_all(output.path, *written) == entries);
    }
    return 0;
}
