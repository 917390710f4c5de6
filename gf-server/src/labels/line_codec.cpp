/*
 * Turns a label entry into one line of JSON and reads such a line back, in object or array form.
 * For reading, parse_label_line drives a parser whose events EntryHandler stores straight into an
 * entry. The field to fill comes from the last key in an object, or from the position in an array.
 * A handler that refuses an event stops the parse, and the caller gets nullopt. Parser and handler
 * are reused within a thread, so both are reset before each line.
 */
#include "labels/line_codec.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <unordered_set>

namespace gf::labels {
namespace {

namespace json = boost::json;

// Control characters are escaped, so a text holding a line feed still fits on one line. Bytes from
// 0x20 up, apart from the quote and backslash, pass through as they are, with no check of their
// encoding.
void append_json_string(std::string& out, std::string_view s) {
    static constexpr char hex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : s) {
        // Where char is signed, bytes from 0x80 up would be negative, pass the test below 0x20 and
        // index hex out of range.
        auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(hex[c >> 4]);
                    out.push_back(hex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

// The order matters: these numbers are the positions in the array form, the indexes into names in
// on_key and the bits in seen. f_count is also the largest number of array elements.
enum Field : int { f_file = 0, f_label, f_ts, f_batch, f_source, f_count, f_ignored = -1 };

// Builds a LabelEntry straight from the parser's events: no DOM, and the
// known keys can be checked for type and repetition as they come.
struct EntryHandler {
    // The largest size_t leaves objects, arrays, keys and strings without a practical size limit.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    enum class Root { none, object, array };

    LabelEntry entry;
    Root root = Root::none;
    int depth = 0;
    int field = f_ignored;    // the depth-1 value being read
    std::size_t elements = 0;  // array form
    unsigned seen = 0;         // known keys present, one bit each
    // Hashed: a line of other programs may carry any number of keys, and a
    // scan per key would make reading it quadratic.
    std::unordered_set<std::string> other_keys;
    // Collects a depth-1 key or string that arrives in several parts, and must be empty before the
    // next one starts.
    std::string buf;

    // A refused line can stop halfway, so nothing it left behind may reach the next entry.
    void reset() {
        entry = LabelEntry{};
        root = Root::none;
        depth = 0;
        field = f_ignored;
        elements = 0;
        seen = 0;
        // Swapped out, not cleared: clearing keeps (and wipes) every bucket a
        // long line grew, on each later line.
        if (!other_keys.empty()) std::unordered_set<std::string>().swap(other_keys);
        buf.clear();
    }

    // The parser requires an error code whenever a handler returns false, so refusals go through
    // here.
    static bool fail(json::error_code& ec) {
        ec = json::make_error_code(json::error::syntax);
        return false;
    }

    // Called when a value starts directly inside the root; false refuses it.
    bool begin_value() {
        // Must run exactly once per array element, since it advances the position. ["a", "x", 5]
        // fills file, label and ts; a sixth element is refused. In an object on_key has already
        // set the field.
        if (root == Root::array) {
            if (elements >= f_count) return false;
            field = static_cast<int>(elements++);
        }
        return true;
    }

    bool on_document_begin(json::error_code&) { return true; }
    bool on_document_end(json::error_code& ec) {
        // An object needs its file key, an array at least file and label: ["a"] is refused, ["a",
        // null] is accepted.
        if (root == Root::object && !(seen & (1u << f_file))) return fail(ec);
        if (root == Root::array && elements < 2) return fail(ec);
        return true;
    }

    bool open_container(bool object, json::error_code& ec) {
        if (depth == 0) {
            root = object ? Root::object : Root::array;
        } else if (depth == 1) {
            // No known field takes an object or array. Under an unknown key one is let through and
            // its contents are skipped, because the handlers act only at depth 1.
            if (!begin_value() || field != f_ignored) return fail(ec);
        }
        ++depth;
        return true;
    }
    bool close_container() {
        --depth;
        if (depth == 1) field = f_ignored;
        return true;
    }
    bool on_array_begin(json::error_code& ec) { return open_container(false, ec); }
    bool on_array_end(std::size_t, json::error_code&) { return close_container(); }
    bool on_object_begin(json::error_code& ec) { return open_container(true, ec); }
    bool on_object_end(std::size_t, json::error_code&) { return close_container(); }

    bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
        if (depth == 1) buf.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, json::error_code& ec) {
        if (depth != 1) return true;
        buf.append(s.data(), s.size());
        static constexpr std::string_view names[] = {"file", "label", "ts", "batch", "source"};
        field = f_ignored;
        for (int i = 0; i < f_count; ++i)
            if (buf == names[i]) field = i;
        if (field != f_ignored) {
            // A repeated known key is refused, so {"file":"a","file":"b"} fails at the second key
            // instead of one value silently winning.
            if (seen & (1u << field)) return fail(ec);
            seen |= 1u << field;
        } else {
            // Unknown keys may not repeat either; they are compared after escapes are decoded.
            if (!other_keys.insert(buf).second) return fail(ec);
        }
        buf.clear();
        return true;
    }

    bool on_string_part(json::string_view s, std::size_t n, json::error_code& ec) {
        if (depth != 1) return true;
        // n counts the string so far, this part included. Parts of 3 and 2 bytes give n as 3 and
        // 5, so only the first matches and begin_value runs once.
        if (n == s.size()) {  // first part of this string
            if (!begin_value()) return fail(ec);
            if (field == f_ts) return fail(ec);
        }
        // Text under an unknown key is not gathered, however long it is.
        if (field != f_ignored) buf.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t n, json::error_code& ec) {
        if (depth != 1) return true;
        // A string that arrives whole never reaches on_string_part, so the first-part checks are
        // repeated here.
        if (n == s.size()) {
            if (!begin_value()) return fail(ec);
            if (field == f_ts) return fail(ec);
        }
        if (field == f_ignored) return true;
        buf.append(s.data(), s.size());
        switch (field) {
            case f_file: entry.file = std::move(buf); break;
            case f_label: entry.label = std::move(buf); break;
            case f_batch: entry.batch = std::move(buf); break;
            case f_source: entry.source = std::move(buf); break;
            default: break;
        }
        // A moved-from string has no guaranteed content, so it is emptied explicitly before the
        // next key or value.
        buf.clear();
        field = f_ignored;
        return true;
    }

    // Passing false refuses the value for known fields at once; passing true leaves the choice of
    // field to the caller.
    bool scalar(json::error_code& ec, bool allowed_in_known) {
        if (depth != 1) return true;
        if (!begin_value()) return fail(ec);
        if (field != f_ignored && !allowed_in_known) return fail(ec);
        return true;
    }

    bool on_number_part(json::string_view, json::error_code&) { return true; }
    bool on_int64(std::int64_t v, json::string_view, json::error_code& ec) {
        if (!scalar(ec, true)) return false;
        if (depth == 1 && field != f_ignored) {
            // Among known fields only ts takes a number, and not a negative one.
            if (field != f_ts || v < 0) return fail(ec);
            entry.ts = static_cast<std::uint64_t>(v);
        }
        field = depth == 1 ? f_ignored : field;
        return true;
    }
    // Reached for integers too large for int64, so ts can use the full unsigned range.
    bool on_uint64(std::uint64_t v, json::string_view, json::error_code& ec) {
        if (!scalar(ec, true)) return false;
        if (depth == 1 && field != f_ignored) {
            if (field != f_ts) return fail(ec);
            entry.ts = v;
        }
        field = depth == 1 ? f_ignored : field;
        return true;
    }
    // A fraction such as 1.5 is refused for ts, not rounded.
    bool on_double(double, json::string_view, json::error_code& ec) {
        if (!scalar(ec, false)) return false;
        if (depth == 1) field = f_ignored;
        return true;
    }
    bool on_bool(bool, json::error_code& ec) {
        if (!scalar(ec, false)) return false;
        if (depth == 1) field = f_ignored;
        return true;
    }
    bool on_null(json::error_code& ec) {
        // A bare null is refused here; other top-level scalars pass and are caught by the root
        // check in parse_label_line.
        if (depth == 0) return fail(ec);
        if (!scalar(ec, true)) return false;
        if (depth == 1) {
            // file and ts need a real value. A null label means the label is cleared, while a null
            // batch or source reads as if absent.
            if (field == f_file || field == f_ts) return fail(ec);
            if (field == f_label) entry.label.reset();
            if (field == f_batch) entry.batch.reset();
            if (field == f_source) entry.source.reset();
            field = f_ignored;
        }
        return true;
    }
    // The parser expects these handlers, though the default options used here do not accept
    // comments.
    bool on_comment_part(json::string_view, json::error_code&) { return true; }
    bool on_comment(json::string_view, json::error_code&) { return true; }
};

bool json_white_space_only(std::string_view s) {
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    return true;
}

}  // namespace

// A cleared label is written as null, but an absent batch or source is left out.
// record_written_batch rebuilds the written text with this function to find line offsets, so the
// output must depend on the entry alone.
void append_label_line(std::string& out, const LabelEntry& e) {
    out += "{\"file\":";
    append_json_string(out, e.file);
    out += ",\"label\":";
    if (e.label) append_json_string(out, *e.label);
    else out += "null";
    out += ",\"ts\":";
    out += std::to_string(e.ts);
    if (e.batch) {
        out += ",\"batch\":";
        append_json_string(out, *e.batch);
    }
    if (e.source) {
        out += ",\"source\":";
        append_json_string(out, *e.source);
    }
    out += "}\n";
}

std::optional<LabelEntry> parse_label_line(std::string_view line) {
    // One parser per thread needs no lock and spares building a new one for each line.
    thread_local json::basic_parser<EntryHandler> parser{json::parse_options{}};
    parser.reset();
    parser.handler().reset();
    json::error_code ec;
    // false says no more input follows, so a line cut off halfway is an error and not a pause.
    std::size_t used = parser.write_some(false, line.data(), line.size(), ec);
    if (ec || !parser.done()) return std::nullopt;
    // The parser may stop after the first value, so the rest is checked: a trailing line feed is
    // fine, a second value is not.
    if (!json_white_space_only(line.substr(used))) return std::nullopt;
    auto& h = parser.handler();
    // Scalars at the top level are neither an entry object nor an array.
    if (h.root == EntryHandler::Root::none) return std::nullopt;
    return std::move(h.entry);
}

}  // namespace gf::labels
