// libFuzzer target: any bytes as a JSON request body, read as the framework's
// JSON extractor does: parsed, its repeated top-level keys found in the text,
// then fields read under that refusal. A key the text repeats is always
// refused, any other one reads as its value's type; the reply writer's text
// of the value reads back to the same value (infinities as null).
#include "core/json_text.hpp"
#include "http/json_fields.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

namespace json = boost::json;
namespace jf = gf::http::json_fields;

void check(bool condition) {
    if (!condition) __builtin_trap();
}

void describe_all(const json::value& v, int budget = 64) {
    check(!jf::describe(v).empty());
    if (budget <= 0) return;
    if (const auto* a = v.if_array())
        for (const auto& e : *a) describe_all(e, budget - 1);
    if (const auto* o = v.if_object())
        for (const auto& [k, e] : *o) describe_all(e, budget - 1);
}

// The writer puts null for a number that is not finite (Boost.JSON reads
// 1e999 as infinity); everything else it writes as read.
json::value as_written(const json::value& v) {
    if (v.is_double() && !std::isfinite(v.get_double())) return nullptr;
    if (const auto* a = v.if_array()) {
        json::array out;
        for (const auto& e : *a) out.push_back(as_written(e));
        return out;
    }
    if (const auto* o = v.if_object()) {
        json::object out;
        for (const auto& [k, e] : *o) out[k] = as_written(e);
        return out;
    }
    return v;
}

void check_fields(const json::object& o, const std::vector<std::string>& repeated) {
    for (const auto& [key, v] : o) {
        const bool twice = std::find(repeated.begin(), repeated.end(), std::string(key)) != repeated.end();
        const std::string refusal = "duplicate field `" + std::string(key) + "`";
        auto text = jf::optional_text(o, key);
        auto list = jf::text_list(o, key);
        auto flag = jf::optional_bool(o, key);
        auto number = jf::optional_u64(o, key);
        if (twice) {
            check(!text && text.error() == refusal);
            check(!list && list.error() == refusal);
            check(!flag && flag.error() == refusal);
            check(!number && number.error() == refusal);
            continue;
        }
        check(text.has_value() == (v.is_string() || v.is_null()));
        check(flag.has_value() == (v.is_bool() || v.is_null()));
        if (list) check(v.is_array() && list->size() == v.get_array().size());
        if (number && *number) check(v.is_uint64() || (v.is_int64() && v.get_int64() >= 0));
        auto required = jf::text(o, key);
        check(required.has_value() == v.is_string());
    }
    check(!jf::text(o, "\x01missing").has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto value = jf::parse_body(body);
    const auto repeated = jf::repeated_top_level_keys(body);
    if (!value) {
        check(value.error().find(" at line ") != std::string::npos);
        return 0;
    }
    describe_all(*value);
    const std::string written = gf::core::to_sorted_json(*value);
    auto back = jf::parse_body(written);
    check(back.has_value());
    check(*back == as_written(*value));

    const json::object* top = value->if_object();
    if (!top) {
        check(repeated.empty());
        return 0;
    }
    for (const auto& k : repeated) check(top->contains(k));
    jf::RepeatedKeys scope(top, repeated);
    check_fields(*top, repeated);
    return 0;
}
