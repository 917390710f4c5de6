// libFuzzer target: any bytes as a URL-encoded body or raw query string, read
// by parse_form, query_value, the framework's QueryFields and the typed field
// readers. Decoding never grows UTF-8 text, the result is always UTF-8, the
// two UTF-8 checks agree, and the decoded pairs, encoded again, read back the
// same.
#include "gf/base/utf8.hpp"
#include "handlers/curator/concept_slug.hpp"
#include "handlers/curator/form.hpp"
#include "http/query_fields.hpp"
#include "http/url_decode.hpp"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

using namespace gf;

// A trap rather than assert, so a failed condition stops the fuzzer on that input even in builds
// that define NDEBUG.
void check(bool condition) {
    if (!condition) __builtin_trap();
}

// Every byte but the unreserved ones as %XX, the way a browser's form does.
std::string encode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps c >> 4 within 0 to 15; a negative char would index before hex. Byte
    // 0xC3 becomes %C3.
    for (unsigned char c : s) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            // A literal '+' takes the %2B branch below, so it stays distinct from a space when
            // read back.
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

void check_decoders(std::string_view s) {
    const std::string percent = http::percent_decode(s);
    check(percent.size() <= s.size());
    if (s.find('%') == std::string_view::npos) check(percent == s);
    const std::string form = handlers::form_decode(s);
    check(base::is_valid_utf8(form));
    // Asked only of valid input: a raw stray byte may need a longer replacement, as U+FFFD takes
    // three bytes in UTF-8.
    if (base::is_valid_utf8(s)) check(form.size() <= s.size());
    check(http::form_component_decode(s) == form);
}

void check_form(std::string_view raw) {
    const handlers::FormMap form = handlers::parse_form(raw);
    if (!base::is_valid_utf8(raw)) {
        check(form.empty());
        return;
    }
    std::size_t decoded = 0;
    std::string again;
    for (const auto& [k, v] : form) {
        check(base::is_valid_utf8(k) && base::is_valid_utf8(v));
        decoded += k.size() + v.size();
        // After the first pair the text holds at least "=", so even an empty key and value get
        // their separator.
        if (!again.empty()) again.push_back('&');
        again += encode(k) + "=" + encode(v);

        const std::uint64_t n = handlers::form_usize(form, k, 7);
        (void)n;
        const float f = handlers::form_f32(form, k, 0.5f);
        // Holds for any value text, including "inf", "nan" or a number too large for a float.
        check(std::isfinite(f));
        (void)handlers::form_bool(form, k);
        const std::string slug = handlers::concept_slug(v);
        check(!slug.empty() && base::is_valid_utf8(slug));
        // Bytes from 0x80 up are left to the UTF-8 check above; in ASCII only letters, digits and
        // '_' may appear.
        for (unsigned char c : slug)
            check(c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
    }
    check(decoded <= raw.size());
    check(handlers::parse_form(again) == form);
}

void check_query(std::string_view raw) {
    // The first raw piece's key, as a handler would ask for it.
    std::string_view first = raw.substr(0, raw.find('&'));
    // The key stays undecoded, so in "%61=1&b" query_value is asked for "%61". Without '=' the
    // whole piece is the key.
    const std::string_view key = first.substr(0, first.find('='));
    if (!key.empty()) {
        auto value = handlers::query_value(raw, key);
        check(value.has_value());
        check(base::is_valid_utf8(*value));
        // The size test guards substr: for a piece "a" with no '=', substr(2) would throw, so the
        // expected value is decoded from "".
        check(*value == handlers::form_decode(first.size() > key.size() ? first.substr(key.size() + 1) : ""));
    }
    (void)handlers::query_value(raw, "dork");
    (void)handlers::query_value(std::optional<std::string>(std::string(raw)), "job");

    const auto fields = http::QueryFields::parse(std::string(raw));
    std::string again;
    for (const auto& [k, v] : fields.pairs()) {
        check(base::is_valid_utf8(k) && base::is_valid_utf8(v));
        if (!again.empty()) again.push_back('&');
        again += encode(k) + "=" + encode(v);
        auto text = fields.optional_text(k);
        if (text) {
            // The key came from the pairs, so a success must hold a value, and this pair's; a key
            // with two different values cannot pass here for both.
            check(text->has_value() && **text == v);
        } else {
            check(text.error() == "duplicate field `" + k + "`");
        }
        (void)fields.optional_bool(k);
        if (auto n = fields.optional_number<std::int32_t>(k); n && *n) check(**n == std::stoll(v));
        // Compares lengths, not text, so leading zeros would pass: 7 from "007" is 1 <= 3. A "-1"
        // wrapped to 20 digits would fail.
        if (auto n = fields.optional_number<std::uint64_t>(k); n && *n) check(std::to_string(**n).size() <= v.size());
        (void)fields.optional_number<float>(k);
        (void)fields.optional_number<double>(k);
    }
    // Compares the whole pair list, so repeated keys must survive the round trip too.
    check(http::QueryFields::parse(again).pairs() == fields.pairs());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    check_decoders(raw);
    check_form(raw);
    check_query(raw);
    auto i = http::parse_signed(raw, -1000, 1000);
    // Both bounds are inclusive: -1000 and 1000 are themselves allowed.
    if (i) check(*i >= -1000 && *i <= 1000);
    auto u = http::parse_unsigned(raw, 1000);
    if (u) check(*u <= 1000);
    (void)http::parse_float(raw);
    return 0;
}
