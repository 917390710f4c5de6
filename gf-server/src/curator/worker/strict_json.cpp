/*
 * Builds a tree of nodes from JSON text and turns such a tree into a plain Boost.JSON value. parse
 * runs Boost.JSON's event parser over the text with Builder as its handler. Each value event asks
 * place() for a fresh node, either the root or a new child of the innermost open container, and
 * fills it in. Strings, keys and numbers may arrive in pieces, so they are gathered in buffers
 * until their closing event.
 */
#include "curator/worker/strict_json.hpp"

#include "core/number_text.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <cmath>
#include <map>

namespace gf::worker::json_tree {
namespace {

namespace json = boost::json;
using boost::system::error_code;

struct Builder {
    // The parser requires these four limits of its handler; the largest size_t switches them off,
    // which leaves the nesting depth as the only limit set here.
    static constexpr std::size_t max_object_size = std::size_t(-1);
    static constexpr std::size_t max_array_size = std::size_t(-1);
    static constexpr std::size_t max_key_size = std::size_t(-1);
    static constexpr std::size_t max_string_size = std::size_t(-1);

    Node root;
    // The pointers stay valid although the vectors grow: only the innermost open container gets
    // new children, so a reallocation moves closed siblings and never a node that is still on the
    // stack.
    std::vector<Node*> stack;  // open containers
    std::string key, str, num;
    bool has_root = false;
    std::string failure;

    Node& place() {
        if (stack.empty()) {
            has_root = true;
            return root;
        }
        Node* top = stack.back();
        if (top->kind == Node::Kind::array) return top->items.emplace_back();
        // In an object the key event comes before its value, so the gathered key is complete here.
        // A repeated key simply becomes another member.
        return top->members.emplace_back(Member{std::move(key), Node{}}).value;
    }

    bool on_document_begin(error_code&) { return true; }
    bool on_document_end(error_code&) { return true; }
    bool open(Node::Kind k) {
        Node& n = place();
        n.kind = k;
        stack.push_back(&n);
        return true;
    }
    bool on_array_begin(error_code&) { return open(Node::Kind::array); }
    bool on_array_end(std::size_t, error_code&) {
        stack.pop_back();
        return true;
    }
    bool on_object_begin(error_code&) { return open(Node::Kind::object); }
    bool on_object_end(std::size_t, error_code&) {
        stack.pop_back();
        return true;
    }
    // Called for every piece of a string but the last, which comes with on_string; keys and
    // numbers work the same way. The buffer must therefore be appended to, not assigned.
    bool on_string_part(json::string_view s, std::size_t, error_code&) {
        str.append(s.data(), s.size());
        return true;
    }
    bool on_string(json::string_view s, std::size_t, error_code&) {
        str.append(s.data(), s.size());
        Node& n = place();
        n.kind = Node::Kind::string;
        n.text = std::move(str);
        str.clear();
        return true;
    }
    bool on_key_part(json::string_view s, std::size_t, error_code&) {
        key.append(s.data(), s.size());
        return true;
    }
    bool on_key(json::string_view s, std::size_t, error_code&) {
        key.append(s.data(), s.size());
        return true;
    }
    bool on_number_part(json::string_view s, error_code&) {
        num.append(s.data(), s.size());
        return true;
    }
    // Adds the last piece and moves the whole source text into the new node; the caller sets the
    // kind and the value.
    Node& number(json::string_view s) {
        num.append(s.data(), s.size());
        Node& n = place();
        n.text = std::move(num);
        num.clear();
        return n;
    }
    bool on_int64(std::int64_t v, json::string_view s, error_code&) {
        Node& n = number(s);
        n.kind = Node::Kind::int64;
        n.i = v;
        return true;
    }
    bool on_uint64(std::uint64_t v, json::string_view s, error_code&) {
        Node& n = number(s);
        n.kind = Node::Kind::uint64;
        n.u = v;
        return true;
    }
    bool on_double(double v, json::string_view s, error_code& ec) {
        Node& n = number(s);
        n.kind = Node::Kind::dbl;
        // Out of range the parser's infinity stays, and is refused below.
        v = core::nearest_double(n.text, v);
        n.d = v;
        // For 1e400 the value is infinite, so parsing stops here. A handler that returns false
        // must also set an error code; parse prefers the text in failure to that code's own
        // message.
        if (!std::isfinite(v)) {
            failure = "number out of range";
            ec = json::error::exponent_overflow;
            return false;
        }
        return true;
    }
    bool on_bool(bool v, error_code&) {
        Node& n = place();
        n.kind = Node::Kind::boolean;
        n.b = v;
        return true;
    }
    bool on_null(error_code&) {
        place().kind = Node::Kind::null;
        return true;
    }
    bool on_comment_part(json::string_view, error_code&) { return true; }
    bool on_comment(json::string_view, error_code&) { return true; }
};

}  // namespace

std::expected<Node, Error> parse(std::string_view text, std::size_t max_depth) {
    json::parse_options opt;
    opt.max_depth = max_depth;
    json::basic_parser<Builder> p(opt);
    error_code ec;
    // The false says that no more text follows, so a value cut short is an error rather than a
    // pause. The parser stops after one complete value and returns the bytes it used: with "{} x"
    // the x is left over and refused below.
    std::size_t n = p.write_some(false, text.data(), text.size(), ec);
    if (ec) {
        std::string msg = p.handler().failure.empty() ? ec.message() : p.handler().failure;
        return std::unexpected(Error{std::move(msg), n});
    }
    if (n < text.size()) return std::unexpected(Error{"trailing characters", n});
    return std::move(p.handler().root);
}

boost::json::value to_value(const Node& n) {
    switch (n.kind) {
        case Node::Kind::null: return nullptr;
        case Node::Kind::boolean: return n.b;
        case Node::Kind::int64: return n.i;
        case Node::Kind::uint64: return n.u;
        case Node::Kind::dbl: return n.d;
        case Node::Kind::string: return json::string(n.text);
        case Node::Kind::array: {
            json::array a;
            a.reserve(n.items.size());
            for (const auto& item : n.items) a.push_back(to_value(item));
            return a;
        }
        case Node::Kind::object: {
            // Assigning by key lets a later duplicate replace an earlier one, and the map sorts by
            // bytes: {"b":1,"a":2,"b":3} becomes {"a":2,"b":3}. The map holds only views and
            // pointers into the node, so values are converted once, after duplicates have dropped
            // out.
            std::map<std::string_view, const Node*> sorted;
            for (const auto& [k, v] : n.members) sorted[k] = &v;
            json::object o;
            o.reserve(sorted.size());
            for (const auto& [k, v] : sorted) o.emplace(k, to_value(*v));
            return o;
        }
    }
    return nullptr;
}

}  // namespace gf::worker::json_tree
