#include "http/compression.hpp"

#include <zlib.h>

#include <charconv>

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
        if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
        p.remove_prefix(2);
        double q = 0;
        // "0", "0.5", "1.000": digits and one dot, read by hand.
        double scale = 1;
        bool dot = false;
        for (char c : p) {
            if (c == '.' && !dot) dot = true;
            else if (c >= '0' && c <= '9') {
                if (dot) q += (c - '0') * (scale /= 10);
                else q = q * 10 + (c - '0');
            } else return 0;
        }
        return q;
    }
    return 1;
}

}  // namespace

bool accepts_gzip(const Request& req) {
    std::optional<double> gz, any;
    for (std::string_view list : req.headers.find_all("accept-encoding")) {
        while (!list.empty()) {
            auto comma = list.find(',');
            std::string_view member = list.substr(0, comma);
            list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
            auto semi = member.find(';');
            std::string_view coding = trim(member.substr(0, semi));
            double q = weight(semi == std::string_view::npos ? std::string_view{} : member.substr(semi + 1));
            if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) gz = q;
            else if (coding == "*") any = q;
        }
    }
    if (gz) return *gz > 0;
    return any && *any > 0;
}

bool compressible_type(std::string_view content_type) {
    std::string_view type = trim(content_type.substr(0, content_type.find(';')));
    switch (type.size()) {
        case 8: return iequals(type, "text/css");
        case 9: return iequals(type, "text/html");
        case 15: return iequals(type, "text/javascript");
        case 22: return iequals(type, "application/javascript");
        default: return false;
    }
}

std::string gzip(std::string_view bytes, int level) {
    z_stream z{};
    // 31: a gzip wrapper (16) around the largest window (15).
    if (deflateInit2(&z, level, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) return {};
    std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    out.resize(rc == Z_STREAM_END ? z.total_out : 0);
    deflateEnd(&z);
    return out;
}

void compress_reply(Response& resp, const Request& req) {
    auto* body = std::get_if<std::string>(&resp.body);
    const std::string* type = resp.headers.find("content-type");
    if (!body || !type || !compressible_type(*type)) return;
    if (resp.status != 200 && resp.status != 201 && resp.status < 400) return;
    if (const std::string* vary = resp.headers.find("vary")) {
        if (vary->find("ccept-Encoding") == std::string::npos && vary->find("ccept-encoding") == std::string::npos)
            resp.headers.set("Vary", *vary + ", Accept-Encoding");
    } else {
        resp.headers.add("Vary", "Accept-Encoding");
    }
    if (resp.headers.contains("content-encoding") || body->size() < worth_compressing || !accepts_gzip(req)) return;
    std::string packed = gzip(*body);
    if (packed.empty() || packed.size() >= body->size()) return;
    *body = std::move(packed);
    resp.headers.add("Content-Encoding", "gzip");
}

}  // namespace gf::http
