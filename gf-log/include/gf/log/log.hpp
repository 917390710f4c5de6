#pragma once
// Structured log events: level, target, message and named fields.
// The target only feeds the filter; it is never printed.
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace gf::log {

enum class Level : int { trace = 0, debug = 1, info = 2, warn = 3, error = 4 };

// One named field. Text given to the constructor is written in its debug form
// (quoted, escaped); `display` writes it plainly; numbers and booleans plainly.
struct Field {
    std::string name;
    std::string value;  // already rendered

    Field(std::string_view n, std::string_view text);
    Field(std::string_view n, const char* text) : Field(n, std::string_view(text)) {}
    Field(std::string_view n, const std::string& text) : Field(n, std::string_view(text)) {}
    Field(std::string_view n, bool b) : name(n), value(b ? "true" : "false") {}
    template <std::integral T>
        requires(!std::same_as<T, bool> && !std::same_as<T, char>)
    Field(std::string_view n, T v) : name(n), value(std::to_string(v)) {}
    Field(std::string_view n, double v);

    struct Raw {};
    Field(Raw, std::string_view n, std::string v) : name(n), value(std::move(v)) {}
};

// A field written as plain text (paths, addresses).
inline Field display(std::string_view name, std::string_view text) {
    return Field(Field::Raw{}, name, std::string(text));
}

// True when an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

// Formats and writes one event as one line on standard output, in one write.
void emit(Level level, std::string_view target, std::string_view message,
          std::initializer_list<Field> fields = {});

inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    if (enabled(Level::trace, t)) emit(Level::trace, t, m, f);
}
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    if (enabled(Level::debug, t)) emit(Level::debug, t, m, f);
}
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    if (enabled(Level::info, t)) emit(Level::info, t, m, f);
}
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    if (enabled(Level::warn, t)) emit(Level::warn, t, m, f);
}
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) {
    if (enabled(Level::error, t)) emit(Level::error, t, m, f);
}

}  // namespace gf::log
