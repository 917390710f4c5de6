/*
 * Decides whether a reply is packed and with which coding, then replaces its body in place.
 * compress_reply first checks the body's kind, media type, status and size, and only then has
 * preferred_coding read the request's Accept-Encoding, with `weight` giving the q value of each
 * list member. It relies on the headers the handler set, so it has to run after the handler, while
 * the request's headers are still there, and before the reply is written.
 */
#include "http/compression.hpp"

#include <algorithm>
#include <optional>

namespace gf::http {

namespace {

// Below this a gzip header and trailer eat most of what is saved.
constexpr std::size_t worth_compressing = 512;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The weight of one Accept-Encoding member: 1 without a q parameter.
double weight(std::string_view params) {
    while (!params.empty()) {
        auto semi = params.find(';');
        std::string_view p = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
        // Parameters other than q are passed over, and the first q found decides.
        if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
        p.remove_prefix(2);
        double q = 0;
        // "0", "0.5", "1.000": digits and one dot, read by hand.
        double scale = 1;
        bool dot = false;
        // A character that is neither a digit nor the first dot makes the whole weight 0, so a q
        // that does not read refuses its coding.
        for (char c : p) {
            if (c == '.' && !dot) dot = true;
            else if (c >= '0' && c <= '9') {
                // Each digit after the dot counts a tenth of the one before: "0.75" adds 7 * 0.1,
                // then 5 * 0.01.
                if (dot) q += (c - '0') * (scale /= 10);
                else q = q * 10 + (c - '0');
            } else return 0;
        }
        return q;
    }
    return 1;
}

}  // namespace

std::string_view coding_name(Coding c) {
    switch (c) {
        case Coding::br: return "br";
        case Coding::gzip: return "gzip";
        case Coding::identity: break;
    }
    return {};
}

Coding preferred_coding(const Request& req, bool have_br, bool have_gzip) {
    // Empty means not named, which differs from a weight of 0: "gzip;q=0, *" leaves gzip at 0
    // while brotli takes the 1 of "*".
    std::optional<double> br, gz, any, identity;
    bool asked = false;
    // Repeated fields are read as one list, and a coding named twice keeps its last weight.
    for (const auto& [name, value] : req.headers.fields()) {
        if (!iequals(name, "accept-encoding")) continue;
        asked = true;
        std::string_view list = value;
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view member = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            auto semi = member.find(';');
            std::string_view coding = trim(member.substr(0, semi));
            double q = weight(semi == std::string_view::npos ? std::string_view{} : member.substr(semi + 1));
            if (iequals(coding, "br")) br = q;
            else if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) gz = q;
            else if (iequals(coding, "identity")) identity = q;
            else if (coding == "*") any = q;
        }
    }
    if (!asked) return Coding::identity;
    const double q_br = have_br ? br.value_or(any.value_or(0)) : 0;
    const double q_gz = have_gzip ? gz.value_or(any.value_or(0)) : 0;
    const double best = std::max(q_br, q_gz);
    // Identity has to be strictly above: "br;q=0.5, identity;q=0.5" still gives brotli.
    if (best <= 0 || (identity && *identity > best)) return Coding::identity;
    return q_br >= q_gz ? Coding::br : Coding::gzip;
}

bool compressible_type(std::string_view content_type) {
    std::string_view type = trim(content_type.substr(0, content_type.find(';')));
    // The accepted types differ in length, so the size alone picks the one name to compare with.
    switch (type.size()) {
        case 8: return iequals(type, "text/css");
        case 9: return iequals(type, "text/html");
        case 15: return iequals(type, "text/javascript");
        case 22: return iequals(type, "application/javascript");
        default: return false;
    }
}

void compress_reply(Response& resp, const Request& req) {
    auto* body = std::get_if<std::string>(&resp.body);
    const std::string* type = resp.headers.find("content-type");
    if (!body || !type || !compressible_type(*type)) return;
    // Lets 200, 201 and error pages through; a 206 or a 304 keeps its headers and body as they
    // are.
    if (resp.status != 200 && resp.status != 201 && resp.status < 400) return;
    // Done before the checks that may leave the body plain: a cache that stores the plain answer
    // must also know that it depends on the request's Accept-Encoding.
    if (const std::string* vary = resp.headers.find("vary")) {
        // Leaving off the first letter lets one search match both "Accept-Encoding" and
        // "accept-Encoding".
        if (vary->find("ccept-Encoding") == std::string::npos && vary->find("ccept-encoding") == std::string::npos)
            resp.headers.set("Vary", *vary + ", Accept-Encoding");
    } else {
        resp.headers.add("Vary", "Accept-Encoding");
    }
    if (resp.headers.contains("content-encoding") || body->size() < worth_compressing) return;
    const Coding coding = preferred_coding(req);
    if (coding == Coding::identity) return;
    std::string packed = coding == Coding::br ? brotli(*body, page_brotli_quality) : gzip(*body);
    // An empty result, or one no smaller than the body, leaves the reply plain and without a
    // Content-Encoding.
    if (packed.empty() || packed.size() >= body->size()) return;
    *body = std::move(packed);
    resp.headers.add("Content-Encoding", std::string(coding_name(coding)));
}

}  // namespace gf::http
