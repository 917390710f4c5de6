/*
 * Parses JSON text into a Boost.JSON value and reads typed fields out of its objects, returning
 * failures as message text. A repeated key leaves only one entry in a built object, so a second
 * walk over the text collects the repeated top-level keys. A RepeatedKeys object ties those keys
 * to one object through a per-thread chain, and the field readers ask that chain before they look
 * a key up. It therefore has to be alive, on the same thread, while the fields are read.
 */
#include "http/json_fields.hpp"

#include "core/json_text.hpp"
#include "core/number_text.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <set>

namespace gf::http::json_fields {

namespace json = boost::json;

// Names the kind of a value and, for scalars, the value itself: -3 gives "integer `-3`". Arrays
// and objects are named by kind alone, so a message does not carry their contents.
std::string describe(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return std::string("boolean `") + (v.get_bool() ? "true" : "false") + "`";
        case json::kind::int64: return "integer `" + std::to_string(v.get_int64()) + "`";
        case json::kind::uint64: return "integer `" + std::to_string(v.get_uint64()) + "`";
        case json::kind::double_: return "floating point `" + core::format_double(v.get_double()) + "`";
        case json::kind::string: return "string " + core::to_ordered_json(v);
        case json::kind::array: return "sequence";
        case json::kind::object: return "map";
    }
    return "value";
}

// For the number 5 where text was wanted this gives "invalid type: integer `5`, expected a
// string".
std::string invalid_type(const json::value& v, std::string_view expected) {
    return "invalid type: " + describe(v) + ", expected " + std::string(expected);
}

// The pointer leads into `v`, so it is good only while `v` lives and is not changed.
std::expected<const json::object*, std::string> object(const json::value& v, std::string_view expected) {
    if (!v.is_object()) return std::unexpected(invalid_type(v, expected));
    return &v.get_object();
}

namespace {

std::string position_text(std::string_view text, std::size_t at) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < at && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

std::string missing(std::string_view key) { return "missing field `" + std::string(key) + "`"; }

// Walks the text without building anything and collects the top-level keys.
struct KeyCollector {
    // -1 converts to the largest size_t, so the parser's size limits never cut the walk short.
    static constexpr std::size_t max_array_size = -1;
    static constexpr std::size_t max_object_size = -1;
    static constexpr std::size_t max_string_size = -1;
    static constexpr std::size_t max_key_size = -1;

    // How many arrays and objects are open. Keys of the outermost object are seen at depth 1, and
    // the end handlers must count down again or keys after a nested value would be missed.
    int depth = 0;
    bool top_is_object = false;
    // The current key gathered so far, as the parser may deliver one key in several pieces.
    std::string key;
    std::set<std::string> seen;
    // A set, so a key given three times is still listed once.
    std::set<std::string> repeated;

    using ec_t = boost::system::error_code;
    bool open(bool is_object) {
        if (depth++ == 0) top_is_object = is_object;
        return true;
    }
    // Returning true tells the parser to go on; a handler that returned false would have to set
    // the error code.
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_array_begin(ec_t&) { return open(false); }
    bool on_array_end(std::size_t, ec_t&) { return --depth, true; }
    bool on_object_begin(ec_t&) { return open(true); }
    bool on_object_end(std::size_t, ec_t&) { return --depth, true; }
    bool on_string_part(json::string_view, std::size_t, ec_t&) { return true; }
    bool on_string(json::string_view, std::size_t, ec_t&) { return true; }
    bool on_key_part(json::string_view s, std::size_t, ec_t&) {
        if (depth == 1) key.append(s.data(), s.size());
        return true;
    }
    // Receives the last piece of a key, so the whole name is known only after the append. In
    // {"a":1,"b":{"a":2},"a":3} the inner "a" is skipped at depth 2, and the third fails to insert
    // and lands in `repeated`. The key must be cleared afterwards, or the next one would be joined
    // to it.
    bool on_key(json::string_view s, std::size_t, ec_t&) {
        if (depth != 1 || !top_is_object) return true;
        key.append(s.data(), s.size());
        if (!seen.insert(key).second) repeated.insert(key);
        key.clear();
        return true;
    }
    bool on_number_part(json::string_view, ec_t&) { return true; }
    bool on_int64(std::int64_t, json::string_view, ec_t&) { return true; }
    bool on_uint64(std::uint64_t, json::string_view, ec_t&) { return true; }
    bool on_double(double, json::string_view, ec_t&) { return true; }
    bool on_bool(bool, ec_t&) { return true; }
    bool on_null(ec_t&) { return true; }
    bool on_comment_part(json::string_view, ec_t&) { return true; }
    bool on_comment(json::string_view, ec_t&) { return true; }
};

// Boost.JSON's own value builder, except that a double is read again from its
// text: Boost.JSON's conversion can be a unit in the last place off for long
// digit runs, and a body's number must be the one its text names.
struct ValueBuilder {
    static constexpr std::size_t max_object_size = json::object::max_size();
    static constexpr std::size_t max_array_size = json::array::max_size();
    static constexpr std::size_t max_key_size = json::string::max_size();
    static constexpr std::size_t max_string_size = json::string::max_size();

    // Finished values wait here until their container closes.
    json::value_stack st;
    std::string number;  // the text of a number the parser hands over in parts

    using ec_t = boost::system::error_code;
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) { return true; }
    // The top `n` key and value pairs are replaced by one object, which is why the begin handlers
    // have nothing to do.
    bool on_object_end(std::size_t n, ec_t&) { return st.push_object(n), true; }
    bool on_array_begin(ec_t&) { return true; }
    bool on_array_end(std::size_t n, ec_t&) { return st.push_array(n), true; }
    // Pieces pushed here are joined by the push_key or push_string that follows.
    bool on_key_part(json::string_view s, std::size_t, ec_t&) { return st.push_chars(s), true; }
    bool on_key(json::string_view s, std::size_t, ec_t&) { return st.push_key(s), true; }
    bool on_string_part(json::string_view s, std::size_t, ec_t&) { return st.push_chars(s), true; }
    bool on_string(json::string_view s, std::size_t, ec_t&) { return st.push_string(s), true; }
    bool on_number_part(json::string_view s, ec_t&) { return number.append(s.data(), s.size()), true; }
    bool on_int64(std::int64_t i, json::string_view, ec_t&) {
        // Pieces of a number that turned out to be an integer must go, or they would stand in
        // front of the next double's text: a leftover "12" before "0.5" would read as "120.5".
        number.clear();
        return st.push_int64(i), true;
    }
    bool on_uint64(std::uint64_t u, json::string_view, ec_t&) {
        number.clear();
        return st.push_uint64(u), true;
    }
    bool on_double(double d, json::string_view s, ec_t&) {
        // `s` is only the last piece, so it completes the text before the number is read again.
        number.append(s.data(), s.size());
        d = core::nearest_double(number, d);
        number.clear();
        return st.push_double(d), true;
    }
    bool on_bool(bool b, ec_t&) { return st.push_bool(b), true; }
    bool on_null(ec_t&) { return st.push_null(), true; }
    bool on_comment_part(json::string_view, ec_t&) { return true; }
    bool on_comment(json::string_view, ec_t&) { return true; }
};

// Hands out a reference, so the same call serves to read the head of the chain and to replace it.
// Each thread has a chain of its own.
RepeatedKeys*& current_repeated() {
    static thread_local RepeatedKeys* current = nullptr;
    return current;
}

}  // namespace

std::expected<json::value, std::string> parse_body(std::string_view text) {
    json::parse_options opts;
    // Deeper nesting is a parse error. repeated_top_level_keys sets the same depth.
    opts.max_depth = 128;
    json::basic_parser<ValueBuilder> parser(opts);
    // The stack must be reset before the first value is pushed.
    parser.handler().st.reset();
    boost::system::error_code ec;
    // As json::stream_parser's write and finish: one value, then only blanks.
    std::size_t used = parser.write_some(true, text.data(), text.size(), ec);
    // The parser stops by itself behind a complete value, so unread text is an error only because
    // of this check.
    if (!ec && used < text.size()) ec = json::error::extra_data;
    // The first call allowed for more input, so a bare "12" could still have grown. This call says
    // the text is over: it completes such a number and turns an unclosed "{" into an error. `used`
    // is the whole length by then, so the position reported is the end of the text.
    if (!ec) parser.write_some(false, nullptr, 0, ec);
    if (ec) return std::unexpected(ec.message() + position_text(text, used));
    return parser.handler().st.release();
}

// Returns the keys sorted, each once. Text whose top value is an array or a scalar gives an empty
// list.
std::vector<std::string> repeated_top_level_keys(std::string_view text) {
    json::parse_options opts;
    opts.max_depth = 128;
    json::basic_parser<KeyCollector> parser(opts);
    boost::system::error_code ec;
    parser.write_some(false, text.data(), text.size(), ec);
    if (ec) return {};  // the value parser reports what is wrong with it
    const auto& found = parser.handler().repeated;
    return {found.begin(), found.end()};
}

// `top` is kept only for comparing addresses, so it must be the very object later given to the
// field readers; a copy would not match. The previous head is saved in outer_ before this one
// takes its place.
RepeatedKeys::RepeatedKeys(const json::object* top, std::vector<std::string> keys)
    : top_(top), keys_(std::move(keys)), outer_(current_repeated()) {
    current_repeated() = this;
}

// Puts the previous head back, which is right only if these objects end in the reverse order of
// their creation, as nested scopes do.
RepeatedKeys::~RepeatedKeys() { current_repeated() = outer_; }

// Searches from the innermost entry outwards and skips those made for other objects. An object
// nested inside the body has its own address, so a key repeated at the top does not refuse the
// same name there.
std::optional<std::string> RepeatedKeys::refusal(const json::object& o, std::string_view key) {
    for (auto* r = current_repeated(); r; r = r->outer_) {
        if (r->top_ != &o) continue;
        if (std::find(r->keys_.begin(), r->keys_.end(), key) != r->keys_.end())
            return "duplicate field `" + std::string(key) + "`";
    }
    return std::nullopt;
}

// An absent key and an explicit null both give an empty optional; any other kind but a string is
// an error.
std::expected<std::optional<std::string>, std::string> optional_text(const json::object& o, std::string_view key) {
    if (auto refused = RepeatedKeys::refusal(o, key)) return std::unexpected(std::move(*refused));
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::optional<std::string>{};
    if (!it->value().is_string()) return std::unexpected(invalid_type(it->value(), "a string"));
    return std::optional<std::string>(std::string(it->value().get_string()));
}

// Here null is not the same as absent: it is refused as an invalid type, while an absent key is
// reported as missing.
std::expected<std::string, std::string> text(const json::object& o, std::string_view key) {
    if (auto refused = RepeatedKeys::refusal(o, key)) return std::unexpected(std::move(*refused));
    auto it = o.find(key);
    if (it == o.end()) return std::unexpected(missing(key));
    if (!it->value().is_string()) return std::unexpected(invalid_type(it->value(), "a string"));
    return std::string(it->value().get_string());
}

// The first element that is not a string fails the whole list. An empty array is accepted and
// gives an empty vector.
std::expected<std::vector<std::string>, std::string> text_list(const json::object& o, std::string_view key) {
    if (auto refused = RepeatedKeys::refusal(o, key)) return std::unexpected(std::move(*refused));
    auto it = o.find(key);
    if (it == o.end()) return std::unexpected(missing(key));
    if (!it->value().is_array()) return std::unexpected(invalid_type(it->value(), "a sequence"));
    std::vector<std::string> out;
    for (const auto& e : it->value().get_array()) {
        if (!e.is_string()) return std::unexpected(invalid_type(e, "a string"));
        out.emplace_back(e.get_string());
    }
    return out;
}

// Nothing is converted: 0, 1 and "true" are refused.
std::expected<std::optional<bool>, std::string> optional_bool(const json::object& o, std::string_view key) {
    if (auto refused = RepeatedKeys::refusal(o, key)) return std::unexpected(std::move(*refused));
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::optional<bool>{};
    if (!it->value().is_bool()) return std::unexpected(invalid_type(it->value(), "a boolean"));
    return std::optional<bool>(it->value().get_bool());
}

std::expected<std::optional<std::uint64_t>, std::string> optional_u64(const json::object& o, std::string_view key) {
    if (auto refused = RepeatedKeys::refusal(o, key)) return std::unexpected(std::move(*refused));
    auto it = o.find(key);
    if (it == o.end() || it->value().is_null()) return std::optional<std::uint64_t>{};
    const auto& v = it->value();
    if (v.is_uint64()) return std::optional<std::uint64_t>(v.get_uint64());
    // Boost.JSON keeps an integer as int64 when it fits and as uint64 only above that, so an
    // ordinary 5 arrives here. -1 falls through to the error, as does 5.0, which is a double.
    if (v.is_int64() && v.get_int64() >= 0) return std::optional<std::uint64_t>(static_cast<std::uint64_t>(v.get_int64()));
    return std::unexpected(invalid_type(v, "u64"));
}

}  // namespace gf::http::json_fields
