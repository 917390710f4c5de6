#include "gf/log/log.hpp"

#include "gf/log/format.hpp"
#include "gf/log/install.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace gf::log {
namespace {

std::string quote(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out.push_back('"');
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
                else out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// Installed once before other threads exist; earlier outputs are kept alive so
// that a reader racing a (test-only) re-install never sees a freed object.
std::atomic<const Output*> current{nullptr};

const Output& output() {
    const Output* o = current.load(std::memory_order_acquire);
    if (o) return *o;
    static const Output fallback{};
    return fallback;
}

void write_all(std::string_view text) {
    while (!text.empty()) {
        ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a lost line is not worth stopping for
        text.remove_prefix(static_cast<size_t>(n));
    }
}

}  // namespace

Field::Field(std::string_view n, std::string_view text) : name(n), value(quote(text)) {}
Field::Field(std::string_view n, double v) : name(n), value(fmt::format("{}", v)) {}

void install(Output o) {
    // The output it replaces is never freed (another thread may be writing
    // with it), but kept reachable, so leak checkers see no leak.
    static auto* retired = new std::vector<const Output*>;
    static std::mutex retiring;
    const Output* old = current.exchange(new Output(std::move(o)), std::memory_order_acq_rel);
    if (old) {
        std::lock_guard lock(retiring);
        retired->push_back(old);
    }
}

bool enabled(Level level, std::string_view target) { return output().filter.enabled(level, target); }

void emit(Level level, std::string_view, std::string_view message, std::initializer_list<Field> fields) {
    write_all(format_line(std::chrono::system_clock::now(), level, message, fields, output().colour));
}

}  // namespace gf::log
