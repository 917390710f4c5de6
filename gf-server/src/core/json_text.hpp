#pragma once
// The one JSON writer of the server. Replies are written with object keys in
// ascending byte order at every level (passed-through JSON included); event
// payloads and field-by-field records keep the order they were built in.
// Numbers follow one rule everywhere: integers as integers, doubles in their
// shortest round-trip form with a ".0" on whole values (0.0, 1.5, 1e20),
// non-finite values as null.
#include <boost/json.hpp>

#include <string>

namespace gf::core {

enum class KeyOrder { sorted, as_built };

struct JsonStyle {
    KeyOrder order = KeyOrder::sorted;
    bool indent = false;  // two blanks per level, "key": value
};

std::string write_json(const boost::json::value& v, JsonStyle style = {});
// The same writing appended to `out`, for replies written piece by piece.
void append_json(std::string& out, const boost::json::value& v, JsonStyle style = {});

// Replies, ApiError bodies, metadata records, manifests.
inline std::string to_sorted_json(const boost::json::value& v) { return write_json(v); }
inline std::string to_sorted_json_pretty(const boost::json::value& v) {
    return write_json(v, {KeyOrder::sorted, true});
}
// Event data and other records written in their declared order.
inline std::string to_ordered_json(const boost::json::value& v) {
    return write_json(v, {KeyOrder::as_built, false});
}

// A 32-bit float in a reply: widened to double as it is (0.7f is written
// 0.699999988079071); null when not finite.
boost::json::value json_f32_widened(float f);
// A 32-bit float written in its own shortest form (0.7f is written 0.7);
// null when not finite.
boost::json::value json_f32_shortest(float f);
// A double; null when not finite.
boost::json::value json_f64(double d);

// The number text alone, as write_json prints it.
std::string format_double(double d);

// One string, quoted and escaped as write_json writes it, appended to `out`:
// for replies too large to build as JSON values first.
void append_json_string(std::string& out, std::string_view s);

}  // namespace gf::core
