#include "gf/log/log.hpp"

#include "gf/base/escape.hpp"
#include "gf/base/write_all.hpp"
#include "gf/log/format.hpp"
#include "gf/log/install.hpp"

#include <unistd.h>

#include <atomic>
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
    base::append_escaped(out, text);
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
    const std::string line = format_line(std::chrono::system_clock::now(), level, message, fields, output().colour);
    (void)base::write_all(STDOUT_FILENO, line);  // a lost line is not worth stopping for
}

}  // namespace gf::log
