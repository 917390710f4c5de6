#pragma once
// A JSON tree that keeps what a plain DOM loses: every member of an object in
// order (duplicates included) and the source text of every number, so the
// record readers can refuse duplicate keys and round numbers to 32 bits from
// the text itself.
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace gf::worker::json_tree {

struct Member;

struct Node {
    enum class Kind { null, boolean, int64, uint64, dbl, string, array, object };
    Kind kind = Kind::null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string text;  // string value, or the number as written
    std::vector<Node> items;
    std::vector<Member> members;  // a pair would need Node complete

    bool is_number() const { return kind == Kind::int64 || kind == Kind::uint64 || kind == Kind::dbl; }
};

struct Member {
    std::string key;
    Node value;
};

struct Error {
    std::string message;
    std::size_t offset = 0;  // bytes read when it stopped
};

// Exactly one value, white space around it; at most `max_depth` nested levels.
// Numbers beyond the 64-bit float range are refused.
std::expected<Node, Error> parse(std::string_view text, std::size_t max_depth = 127);

// The free-JSON form: object keys in byte order, the last of duplicates kept.
boost::json::value to_value(const Node& n);

}  // namespace gf::worker::json_tree
