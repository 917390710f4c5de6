// libFuzzer target: any bytes as a settings file, read by the start-up reader
// and by the check a save passes. A text both accept must store and read back
// to the same entries; the readers' views of one text must agree. Values may
// grow through substitution only up to what the environment can hold.
#include "core/dotenv.hpp"
#include "gf/base/utf8.hpp"
#include "handlers/system/config_check.hpp"
#include "handlers/system/config_storage.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using namespace gf::core;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

std::optional<std::string> environment(const std::string& name) {
    if (name == "HOME") return "/home/u";
    if (name == "BASE") return "/srv";
    return std::nullopt;
}

std::optional<std::string> no_environment(const std::string&) { return std::nullopt; }

bool is_setting_name(std::string_view key) {
    if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
    for (char c : key)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

const std::filesystem::path& settings_path() {
    static const std::filesystem::path path = [] {
        std::string folder = (std::filesystem::exists("/dev/shm") ? "/dev/shm" : "/tmp") + std::string("/gf-dotenv-XXXXXX");
        check(::mkdtemp(folder.data()) != nullptr);
        static const std::filesystem::path kept = folder;
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(kept, ec);
        });
        return kept / "config.env";
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;

    // With an environment: only the readers' own promises hold.
    const DotenvReading with_env = read_dotenv(text, environment);
    check(parse_dotenv(text, environment) == with_env.entries);
    check(with_env.entries.size() + with_env.rejected.size() <= lines);
    std::size_t previous = 0;
    for (const auto& r : with_env.rejected) {
        check(r.line > previous && r.line <= lines);
        check(!r.reason.empty());
        previous = r.line;
    }
    std::size_t total = 0;
    for (const auto& e : with_env.entries) {
        check(!e.key.empty());
        check(e.value.find('\0') == std::string::npos);
        check(e.key.size() + e.value.size() + 2 <= 128 * 1024);
        total += e.key.size() + e.value.size() + 2;
    }
    check(total <= 2 * 1024 * 1024);

    // Without one, as the save check reads the text.
    const DotenvReading reading = read_dotenv(text, no_environment);
    const auto first = first_dotenv_rejection(text);
    check(first.has_value() == !reading.rejected.empty());
    if (first) check(*first == reading.rejected.front());

    const auto checked = gf::handlers::check_config_text(text);
    if (!checked) {
        check(checked.error().starts_with("line "));
        return 0;
    }
    check(reading.rejected.empty());
    for (const auto& e : reading.entries) check(is_setting_name(e.key));
    // A request body reaches the check as JSON text, so it is always UTF-8.
    if (!gf::base::is_valid_utf8(text)) return 0;
    const auto& path = settings_path();
    auto stored = gf::handlers::store_config_text(path, text);
    check(stored.has_value());
    auto back = gf::handlers::read_config_text(path);
    check(back.has_value() && back->has_value());
    const DotenvReading again = read_dotenv(**back, no_environment);
    check(again.rejected.empty());
    check(again.entries == reading.entries);
    check(gf::handlers::check_config_text(**back).has_value());
    return 0;
}
