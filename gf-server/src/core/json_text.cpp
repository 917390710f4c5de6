/*
 * Turns a JSON value into text, compact or indented, with members in their own order or sorted.
 * write_value picks the form by kind and recurses through write_object and its own array case;
 * both append to one shared output string, and depth carries the indent level. Doubles go through
 * format_double, and the json_f32 and json_f64 helpers prepare numbers before they enter a value.
 * NaN and infinity have no JSON form and become null.
 */
#include "core/json_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

namespace gf::core {

namespace json = boost::json;

namespace {

constexpr char hex_digits[] = "0123456789abcdef";

// Copies plain runs in one append and breaks them only at a quote, a backslash or a byte below
// 0x20. Other bytes, UTF-8 sequences among them, pass through unchanged and unchecked.
void write_string(std::string& out, std::string_view s) {
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would be negative without this cast and be
        // taken for control characters.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex_digits[c >> 4]);
                out.push_back(hex_digits[c & 0xF]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

void newline(std::string& out, const JsonStyle& style, int depth) {
    if (!style.indent) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(depth) * 2, ' ');
}

void write_value(std::string& out, const json::value& v, const JsonStyle& style, int depth);

void write_object(std::string& out, const json::object& o, const JsonStyle& style, int depth) {
    if (o.empty()) {
        out += "{}";
        return;
    }
    // Most objects are small: their member list lives on the stack.
    constexpr std::size_t on_stack = 32;
    // These point into the object, so sorting reorders only this list; the object must stay
    // unchanged while it is written. Recursion gives each nested object a list of its own.
    const json::key_value_pair* few[on_stack];
    std::vector<const json::key_value_pair*> many;
    const json::key_value_pair** members = few;
    if (o.size() > on_stack) {
        many.resize(o.size());
        members = many.data();
    }
    std::size_t n = 0;
    for (const auto& kv : o) members[n++] = &kv;
    // string_view compares like memcmp: ascending unsigned byte order.
    auto before = [](const json::key_value_pair* a, const json::key_value_pair* b) { return a->key() < b->key(); };
    if (style.order == KeyOrder::sorted && !std::is_sorted(members, members + n, before))
        std::sort(members, members + n, before);
    out.push_back('{');
    bool first = true;
    for (const auto* kv : std::span(members, n)) {
        if (!first) out.push_back(',');
        first = false;
        newline(out, style, depth + 1);
        write_string(out, kv->key());
        out += style.indent ? ": " : ":";
        write_value(out, kv->value(), style, depth + 1);
    }
    newline(out, style, depth);
    out.push_back('}');
}

void write_value(std::string& out, const json::value& v, const JsonStyle& style, int depth) {
    switch (v.kind()) {
        case json::kind::null: out += "null"; break;
        case json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
        case json::kind::int64: {
            // The longest 64-bit integers take 20 characters, so the buffer is large enough.
            // to_chars adds no terminating zero, hence the append up to r.ptr.
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_int64());
            out.append(buf, r.ptr);
            break;
        }
        case json::kind::uint64: {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v.get_uint64());
            out.append(buf, r.ptr);
            break;
        }
        case json::kind::double_: out += format_double(v.get_double()); break;
        case json::kind::string: write_string(out, v.get_string()); break;
        case json::kind::array: {
            const auto& a = v.get_array();
            if (a.empty()) {
                out += "[]";
                break;
            }
            out.push_back('[');
            bool first = true;
            for (const auto& e : a) {
                if (!first) out.push_back(',');
                first = false;
                newline(out, style, depth + 1);
                write_value(out, e, style, depth + 1);
            }
            newline(out, style, depth);
            out.push_back(']');
            break;
        }
        case json::kind::object: write_object(out, v.get_object(), style, depth); break;
    }
}

}  // namespace

// A finite result always has a point or an exponent, so 100 is written 100.0 and still reads as a
// floating-point number. Negative zero keeps its sign, as -0.0.
std::string format_double(double d) {
    if (!std::isfinite(d)) return "null";
    // Shortest round-trip digits, then laid out the way browsers and the
    // Python side read most naturally: plain decimals for moderate
    // exponents, "1e20" / "1.5e-7" beyond them.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out.push_back('-');
        sci.remove_prefix(1);
    }
    auto e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    // The exponent comes with a sign and at least two digits, such as +02, which atoi accepts.
    int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    std::string digits;
    for (char c : mantissa)
        if (c != '.') digits.push_back(c);
    int length = static_cast<int>(digits.size());
    if (digits == "0") {
        out += "0.0";
        return out;
    }
    // Value = 0.digits * 10^kk
    int kk = exp10 + 1;
    // The value is also digits * 10^k. 1234.5 has digits 12345, kk 4 and k -1, so the point goes
    // after the fourth digit.
    int k = kk - length;
    // 100 has digits 1, kk 3 and k 2, so two zeros are added. 1e15 has kk 16 and is still written
    // out; 1e16 goes to the exponent form.
    if (k >= 0 && kk <= 16) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 16) {
        out.append(digits, 0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out.append(digits, static_cast<std::size_t>(kk));
    } else if (kk > -5 && kk <= 0) {
        // 0.00012 has digits 12 and kk -3, so three zeros follow the point. 0.00001 with kk -4 is
        // the last power of ten laid out this way; the next is 1e-6.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.push_back('e');
        // One digit stands before the point here and none in 0.digits, so the exponent is one less
        // than kk: 1.5e-7 has kk -6.
        out += std::to_string(kk - 1);
    }
    return out;
}

void append_json_string(std::string& out, std::string_view s) { write_string(out, s); }

std::string write_json(const json::value& v, JsonStyle style) {
    std::string out;
    out.reserve(256);
    write_value(out, v, style, 0);
    return out;
}

// Adds to what out already holds; indentation starts from depth 0 whatever column the text begins
// at.
void append_json(std::string& out, const json::value& v, JsonStyle style) { write_value(out, v, style, 0); }

// Keeps the float's exact value, so 0.1f is written as 0.10000000149011612.
json::value json_f32_widened(float f) {
    if (!std::isfinite(f)) return nullptr;
    return static_cast<double>(f);
}

// Goes through the shortest decimal text that gives the same float back, so 0.1f becomes the
// double nearest 0.1 and is written as 0.1.
json::value json_f32_shortest(float f) {
    if (!std::isfinite(f)) return nullptr;
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = 0;
    std::from_chars(buf, r.ptr, d);
    return d;
}

// A non-finite number is stored as a real null, so code that inspects the value before it is
// written sees null too.
json::value json_f64(double d) {
    if (!std::isfinite(d)) return nullptr;
    return d;
}

}  // namespace gf::core
