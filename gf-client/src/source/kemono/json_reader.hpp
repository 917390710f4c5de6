#pragma once
// A JSON tree that keeps repeated keys and tells integers from floats, so
// record readers can refuse what a plain DOM would silently merge.
#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace gf::client::json_reader {

struct Member;

struct Node {
    enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Double, String, Array, Object };
    Kind kind = Kind::Null;
    bool b = false;
    std::int64_t i = 0;
    std::uint64_t u = 0;
    double d = 0;
    std::string s;
    std::vector<Node> array;
    std::vector<Member> object;  // in document order, repeats kept
};

// A pair would need Node complete where Node is still being defined.
struct Member {
    std::string key;
    Node value;
};

// One JSON value (white space around it allowed); nesting 128 deep is refused.
std::expected<Node, std::string> parse(std::string_view text);

// "integer `5`", "string \"x\"", "null", "map", "sequence" …
std::string describe(const Node& n);
std::string invalid_type(const Node& n, std::string_view expected);

// Plain JSON value of a node (last repeat of a key wins).
boost::json::value to_value(const Node& n);

}  // namespace gf::client::json_reader
