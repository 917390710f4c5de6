/*
 * Parses JSON text into a Node tree by handing Boost.JSON's event parser a Builder that assembles
 * nodes as values complete. Open containers wait on a stack, and each finished value goes into the
 * container on top or becomes the root. The other functions read a finished tree: describe and
 * invalid_type word error messages, and to_value converts it to a Boost value, where repeated keys
 * collapse.
 */
#include "json_reader.hpp"

#include "gf/client/text.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <fmt/format.h>

namespace gf::client::json_reader {

namespace {

Node node(Node::Kind k) {
    Node n;
    n.kind = k;
    return n;
}

// Handler for basic_parser, which calls these members by name and reads the four size limits; the
// maximum value leaves sizes unbounded. Every callback returns true, so parsing is stopped by the
// parser's own errors and not from here.
struct Builder {
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    std::vector<Node> stack;  // open containers
    // Keys still waiting for their value, innermost last. In {"a":{"b":1}} both "a" and "b" are
    // held when 1 arrives; "b" is taken first, and "a" when the inner object closes.
    std::vector<std::string> keys;
    // Text gathered so far for the current key or string. One buffer serves both because a key is
    // finished before its value begins; it must be empty again after each.
    std::string part;
    Node root;

    // Files a finished value. For [1,{"k":2}], 1 goes into the array, 2 becomes member "k" of the
    // object, the closed object goes into the array, and the closed array finds the stack empty
    // and becomes the root.
    void put(Node n) {
        if (stack.empty()) {
            root = std::move(n);
        } else if (stack.back().kind == Node::Kind::Array) {
            stack.back().array.push_back(std::move(n));
        } else {
            stack.back().object.push_back(Member{std::move(keys.back()), std::move(n)});
            keys.pop_back();
        }
    }

    using ec_t = boost::system::error_code;
    bool on_document_begin(ec_t&) { return true; }
    bool on_document_end(ec_t&) { return true; }
    bool on_object_begin(ec_t&) {
        stack.push_back(node(Node::Kind::Object));
        return true;
    }
    bool on_object_end(std::size_t, ec_t&) {
        // Taken off the stack before put, which looks at the top to find the parent; left in
        // place, the container would be added to itself.
        Node n = std::move(stack.back());
        stack.pop_back();
        put(std::move(n));
        return true;
    }
    bool on_array_begin(ec_t&) {
        stack.push_back(node(Node::Kind::Array));
        return true;
    }
    // The node already carries its kind, so closing an array takes the same steps as closing an
    // object.
    bool on_array_end(std::size_t, ec_t& ec) { return on_object_end(0, ec); }
    bool on_key_part(boost::json::string_view s, std::size_t, ec_t&) {
        part.append(s.data(), s.size());
        return true;
    }
    bool on_key(boost::json::string_view s, std::size_t, ec_t&) {
        part.append(s.data(), s.size());
        keys.push_back(std::move(part));
        // A moved-from string has an unspecified value, so it is cleared before the next text is
        // appended.
        part.clear();
        return true;
    }
    bool on_string_part(boost::json::string_view s, std::size_t, ec_t&) {
        part.append(s.data(), s.size());
        return true;
    }
    // The parser may deliver one string in several pieces, and this call brings the last, so it is
    // appended to what on_string_part collected.
    bool on_string(boost::json::string_view s, std::size_t, ec_t&) {
        part.append(s.data(), s.size());
        Node n = node(Node::Kind::String);
        n.s = std::move(part);
        part.clear();
        put(std::move(n));
        return true;
    }
    bool on_number_part(boost::json::string_view, ec_t&) { return true; }
    bool on_int64(std::int64_t v, boost::json::string_view, ec_t&) {
        Node n = node(Node::Kind::Int);
        n.i = v;
        put(std::move(n));
        return true;
    }
    // Boost reports integers that fit in int64 through on_int64, so this gets just the larger
    // ones, such as 9223372036854775808. A small positive number is therefore Kind::Int, and
    // readers of unsigned fields must accept both kinds.
    bool on_uint64(std::uint64_t v, boost::json::string_view, ec_t&) {
        Node n = node(Node::Kind::Uint);
        n.u = v;
        put(std::move(n));
        return true;
    }
    bool on_double(double v, boost::json::string_view, ec_t&) {
        Node n = node(Node::Kind::Double);
        n.d = v;
        put(std::move(n));
        return true;
    }
    bool on_bool(bool v, ec_t&) {
        Node n = node(Node::Kind::Bool);
        n.b = v;
        put(std::move(n));
        return true;
    }
    bool on_null(ec_t&) {
        put(node(Node::Kind::Null));
        return true;
    }
    bool on_comment_part(boost::json::string_view, ec_t&) { return true; }
    bool on_comment(boost::json::string_view, ec_t&) { return true; }
};

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
    boost::json::parse_options opt;
    opt.max_depth = 127;
    boost::json::basic_parser<Builder> p(opt);
    boost::system::error_code ec;
    // `false` says no more input follows, so a text that breaks off mid-value is an error. The
    // result is the number of bytes consumed, which also gives the error position.
    auto n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) return std::unexpected(fmt::format("{} at byte {}", ec.message(), n));
    // Only white space may follow the value: "{} x" fails with "trailing characters at byte 3".
    for (std::size_t k = n; k < text.size(); ++k) {
        char c = text[k];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r')
            return std::unexpected(fmt::format("trailing characters at byte {}", k));
    }
    return std::move(p.handler().root);
}

std::string describe(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return "null";
        case Node::Kind::Bool: return fmt::format("boolean `{}`", n.b);
        case Node::Kind::Int: return fmt::format("integer `{}`", n.i);
        case Node::Kind::Uint: return fmt::format("integer `{}`", n.u);
        case Node::Kind::Double: return fmt::format("floating point `{}`", n.d);
        // Upstream text inside an error is cut to the body-preview length.
        case Node::Kind::String: return fmt::format("string \"{}\"", truncate_chars(n.s, kPreviewChars));
        case Node::Kind::Array: return "sequence";
        case Node::Kind::Object: return "map";
    }
    return "value";
}

std::string invalid_type(const Node& n, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe(n), expected);
}

// Copies the tree recursively; for trees from parse, the nesting limit there bounds the recursion.
boost::json::value to_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::Null: return nullptr;
        case Node::Kind::Bool: return n.b;
        case Node::Kind::Int: return n.i;
        case Node::Kind::Uint: return n.u;
        case Node::Kind::Double: return n.d;
        case Node::Kind::String: return boost::json::string(n.s);
        case Node::Kind::Array: {
            boost::json::array a;
            for (auto& e : n.array) a.push_back(to_value(e));
            return a;
        }
        case Node::Kind::Object: {
            boost::json::object o;
            for (auto& [k, v] : n.object) o[k] = to_value(v);
            return o;
        }
    }
    return nullptr;
}

}  // namespace gf::client::json_reader
