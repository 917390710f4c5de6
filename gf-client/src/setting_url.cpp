// URL settings follow the WHATWG URL Standard, as a browser reads the same
// text. Boost.URL parses RFC 3986, which accepts things the standard refuses
// (ports past 65535, a bracket left open reads as a different error) and
// misses what it normalises (IPv4 in hex, international names), so the
// authority is checked and normalised here first and Boost.URL parses the
// result.
#include "gf/client/settings.hpp"

#include "gf/client/text.hpp"

#include <boost/url/ipv6_address.hpp>
#include <boost/url/parse.hpp>
#include <unicode/uidna.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>

namespace gf::client {

namespace {

using Failure = std::unexpected<std::string>;

// Plain ranges do not depend on the locale and are defined for negative char values, unlike
// std::isalpha.
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Compares exact text, so the scheme must already be in lower case.
bool special_scheme(std::string_view s) {
    return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws") return "80";
    if (scheme == "https" || scheme == "wss") return "443";
    if (scheme == "ftp") return "21";
    // An empty result never equals a written port, so a scheme without a default keeps its port.
    return {};
}

// Code points a host may never hold; a domain also refuses controls, "%" and DEL.
bool forbidden_host(unsigned char c) {
    switch (c) {
        case 0: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
        case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
            return true;
        default:
            return false;
    }
}
// special_host applies this after percent-decoding, so a "%" still there is no escape and is
// refused.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c < 0x20 || c == '%' || c == 0x7f; }

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Both hex digits must exist: "%41" gives "A", while "%4" at the end is copied as it
        // stands. Decoded bytes are not decoded again, so "%2541" gives "%41".
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// One IPv4 part: decimal, octal with a leading 0, hex after 0x.
std::optional<std::uint64_t> ipv4_number(std::string_view p) {
    // An empty part, as in "1..2", makes the whole address invalid.
    if (p.empty()) return std::nullopt;
    int base = 10;
    if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
        p.remove_prefix(2);
        base = 16;
    } else if (p.size() >= 2 && p[0] == '0') {
        p.remove_prefix(1);
        base = 8;
    }
    // A bare "0x" has no digits left and counts as 0. A lone "0" never gets here empty, as the
    // octal branch needs two characters.
    if (p.empty()) return 0;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), v, base);
    // Parsing must use up the whole part: "08" is read as octal, stops at the 8 and is refused.
    if (ec != std::errc{} || end != p.data() + p.size()) return std::nullopt;
    return v;
}

// The result has at least one part, even for empty text, so callers may use back() unchecked.
std::vector<std::string_view> split_dots(std::string_view host) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        auto dot = host.find('.', start);
        parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // One trailing dot is dropped: "1.2.3.4." has four parts, while "a.." keeps an empty second
    // one.
    if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
    return parts;
}

// A host whose last label is a number is an IPv4 address or nothing.
bool ends_in_number(std::string_view host) {
    std::string_view last = split_dots(host).back();
    if (last.empty()) return false;
    bool digits = true;
    for (char c : last) digits = digits && ascii_digit(c);
    // Digits alone are enough, valid or not: a last label "09" sends the host to ipv4_text, which
    // refuses it as bad octal, instead of letting it pass as a name.
    if (digits) return true;
    if (last.size() < 2 || last[0] != '0' || (last[1] != 'x' && last[1] != 'X')) return false;
    for (char c : last.substr(2))
        if (hex_value(c) < 0) return false;
    // A bare "0x" also ends up here, matching ipv4_number, which reads it as 0.
    return true;
}

std::expected<std::string, std::string> ipv4_text(std::string_view host) {
    auto parts = split_dots(host);
    if (parts.size() > 4) return Failure("invalid IPv4 address");
    std::vector<std::uint64_t> nums;
    for (auto p : parts) {
        auto n = ipv4_number(p);
        if (!n) return Failure("invalid IPv4 address");
        nums.push_back(*n);
    }
    // Each part but the last stands for exactly one byte.
    for (std::size_t i = 0; i + 1 < nums.size(); ++i)
        if (nums[i] > 255) return Failure("invalid IPv4 address");
    // The last part fills the bytes the others leave: with 1 to 4 parts it gets 32, 24, 16 or 8
    // bits. "127.1" has a 24-bit tail.
    const unsigned tail_bits = 8 * static_cast<unsigned>(5 - nums.size());
    if (tail_bits < 64 && nums.back() >= (std::uint64_t{1} << tail_bits)) return Failure("invalid IPv4 address");
    std::uint64_t v = nums.back();
    // Earlier parts go in from the top byte down: "10.1.2" gives 10 << 24, plus 1 << 16, plus 2,
    // which is 10.1.0.2. A single 2130706433 is already the whole value and prints as 127.0.0.1.
    for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
    return std::to_string((v >> 24) & 255) + "." + std::to_string((v >> 16) & 255) + "." + std::to_string((v >> 8) & 255) +
           "." + std::to_string(v & 255);
}

bool needs_idna(std::string_view host) {
    for (unsigned char c : host)
        if (c >= 0x80) return true;
    // Labels already in Punycode go through ICU too, so that a malformed one is refused and not
    // passed on as plain ASCII.
    for (auto label : split_dots(host))
        if (label.size() >= 4 && lower_ascii(label.substr(0, 4)) == "xn--") return true;
    return false;
}

// UTS #46 to ASCII with the options the standard sets (hyphens and DNS
// lengths not checked, non-transitional processing).
std::expected<std::string, std::string> idna_to_ascii(const std::string& host) {
    constexpr const char* failure = "invalid international domain name";
    UErrorCode ec = U_ZERO_ERROR;
    // The pointer closes the ICU handle on every return path; if opening fails it is null and the
    // deleter does not run.
    std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
        uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                            UIDNA_NONTRANSITIONAL_TO_UNICODE,
                        &ec),
        &uidna_close);
    if (U_FAILURE(ec)) return Failure(failure);
    std::string out(host.size() * 4 + 64, '\0');
    // Two rounds are enough: when the buffer is too small, ICU reports the length it needs and the
    // second round has that much room.
    for (int round = 0; round < 2; ++round) {
        // ICU functions return at once if the code they are given already holds an error, so the
        // overflow from the first round must be cleared.
        ec = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        int32_t n = uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()), out.data(),
                                           static_cast<int32_t>(out.size()), &info, &ec);
        if (ec == U_BUFFER_OVERFLOW_ERROR) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        // ICU reports problems with the name in info.errors, apart from ec. The length,
        // empty-label and hyphen errors are masked out; any other bit fails the host.
        constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
        if (U_FAILURE(ec) || (info.errors & ~ignored) != 0) return Failure(failure);
        out.resize(static_cast<std::size_t>(n));
        // A host made only of code points that map to nothing, such as a soft hyphen, ends up
        // empty here.
        if (out.empty()) return Failure(failure);
        return out;
    }
    return Failure(failure);
}

// Takes the host with its brackets and gives it back with them, in lower case but not otherwise
// rewritten. The size test comes first because a lone "[" would make the substr length wrap
// around.
std::expected<std::string, std::string> bracketed_ipv6(std::string_view raw) {
    if (raw.size() < 2 || raw.back() != ']' || !boost::urls::parse_ipv6_address(raw.substr(1, raw.size() - 2)))
        return Failure("invalid IPv6 address");
    return lower_ascii(raw);
}

// The host of a special URL as the standard serialises it.
std::expected<std::string, std::string> special_host(std::string_view raw) {
    // front() needs a non-empty host; whatwg_normalise handles the empty case before calling.
    if (raw.front() == '[') return bracketed_ipv6(raw);
    // Decoding comes before all checks, so an escaped character is judged like a plain one:
    // "a%2Fb" turns into "a/b" and is refused below.
    std::string host = percent_decode(raw);
    if (needs_idna(host)) {
        auto ascii = idna_to_ascii(host);
        if (!ascii) return ascii;
        host = std::move(*ascii);
    } else {
        host = lower_ascii(host);
    }
    // This has to follow the IDNA step, whose mapping can turn a full-width character into ASCII
    // punctuation.
    for (unsigned char c : host)
        if (forbidden_domain(c)) return Failure("invalid domain character");
    // Likewise tested on the mapped text, so full-width digits are also read as an IPv4 address.
    if (ends_in_number(host)) return ipv4_text(host);
    return host;
}

// The host of a non-special scheme keeps its case and its percent escapes; only the forbidden
// characters are refused.
std::expected<std::string, std::string> opaque_host(std::string_view raw) {
    if (!raw.empty() && raw.front() == '[') return bracketed_ipv6(raw);
    for (unsigned char c : raw)
        if (forbidden_host(c)) return Failure("invalid domain character");
    return std::string(raw);
}

// The path and query as a browser sends them: the fragment (pasted from an
// address bar) dropped, spaces, brackets and other bytes a URL cannot hold
// percent-encoded, a "%" that starts no escape encoded itself.
std::string browser_tail(std::string_view tail) {
    tail = tail.substr(0, tail.find('#'));
    std::string out;
    static constexpr char hex[] = "0123456789ABCDEF";
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(tail[i]);
        // "%41" stays as it is, while the "%" in "100%" becomes "%25".
        const bool escape_start =
            c == '%' && i + 2 < tail.size() && hex_value(tail[i + 1]) >= 0 && hex_value(tail[i + 2]) >= 0;
        // Bytes from 0x80 up are not plain, so UTF-8 text is escaped byte by byte: "é" becomes
        // "%C3%A9".
        const bool plain = c > 0x20 && c < 0x7F && c != '"' && c != '<' && c != '>' && c != '`' && c != '{' &&
                           c != '}' && c != '|' && c != '^' && c != '[' && c != ']' && c != '\\' &&
                           (c != '%' || escape_start);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// The URL text with its authority checked and normalised.
std::expected<std::string, std::string> whatwg_normalise(std::string_view input) {
    if (input.size() > std::numeric_limits<std::uint32_t>::max()) return Failure("URLs more than 4 GB are not supported");
    std::string text;
    // Tabs and line breaks are dropped anywhere in the text; other controls and spaces only at the
    // two ends.
    for (char c : input)
        if (c != '\t' && c != '\n' && c != '\r') text.push_back(c);
    while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.erase(text.begin());
    while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();

    std::size_t colon = 0;
    if (text.empty() || !ascii_alpha(text[0])) return Failure("relative URL without a base");
    while (colon < text.size() && (ascii_alpha(text[colon]) || ascii_digit(text[colon]) || text[colon] == '+' ||
                                   text[colon] == '-' || text[colon] == '.'))
        ++colon;
    // "example.com/x" stops at the slash and is refused here. "localhost:8080" passes with
    // "localhost" as its scheme, and having no "//" it is returned unchanged below.
    if (colon == text.size() || text[colon] != ':') return Failure("relative URL without a base");
    const std::string scheme = lower_ascii(std::string_view(text).substr(0, colon));
    const bool special = special_scheme(scheme);
    std::string_view rest = std::string_view(text).substr(colon + 1);

    // For an http URL the number and direction of the slashes do not matter: "http:example.com"
    // and "http:\\example.com" lead to the same host.
    if (special) {
        while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    } else if (rest.starts_with("//")) {
        rest.remove_prefix(2);
    } else {
        return text;  // no authority: nothing the standard checks here
    }
    // A back slash ends the authority only in special URLs; elsewhere it stays in the host and is
    // refused there.
    const std::size_t end = rest.find_first_of(special ? "/\\?#" : "/?#");
    std::string_view authority = rest.substr(0, end);
    std::string tail(end == std::string_view::npos ? std::string_view{} : rest.substr(end));
    if (special) {
        // Back slashes are path separators in special URLs.
        const std::size_t path_end = tail.find_first_of("?#");
        // Only the path is changed; a back slash in the query stays and is later encoded as "%5C".
        // The min covers a tail without "?" or "#", where path_end is npos.
        for (std::size_t i = 0; i < std::min(path_end, tail.size()); ++i)
            if (tail[i] == '\\') tail[i] = '/';
    }

    std::string userinfo;
    // The last "@" ends the user info, and the "@" is kept with it so that the output can simply
    // be joined together.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        userinfo = std::string(authority.substr(0, at + 1));
        authority.remove_prefix(at + 1);
    }
    // The port follows the last colon outside brackets.
    std::string_view host_text = authority;
    // Unset means no colon at all, while an empty value means a colon with nothing after it; the
    // empty-host check needs the difference.
    std::optional<std::string_view> port_text;
    const std::size_t close = authority.rfind(']');
    const std::size_t port_colon = authority.rfind(':');
    // In "[::1]:8080" the last colon follows the bracket and splits off 8080; in "[::1]" it lies
    // inside, so there is no port.
    if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
        host_text = authority.substr(0, port_colon);
        port_text = authority.substr(port_colon + 1);
    }

    std::string host;
    if (host_text.empty()) {
        if (special && scheme != "file") return Failure("empty host");
        if (port_text || !userinfo.empty()) return Failure("empty host");
    } else {
        auto h = special ? special_host(host_text) : opaque_host(host_text);
        if (!h) return h;
        host = std::move(*h);
        if (special && host.empty()) return Failure("empty host");
    }

    std::string port;
    // A colon with no digits after it counts as no port.
    if (port_text && !port_text->empty()) {
        for (char c : *port_text)
            if (!ascii_digit(c)) return Failure("invalid port number");
        std::uint32_t n = 0;
        // Leading zeros are skipped, so "0080" reads as 80; a port of zeros only has no other
        // digit and is read as "0".
        auto digits = port_text->find_first_not_of('0');
        auto significant = digits == std::string_view::npos ? std::string_view("0") : port_text->substr(digits);
        auto [p, ec] = std::from_chars(significant.data(), significant.data() + significant.size(), n);
        // A number too big for 32 bits shows up in ec, a smaller one past the port range in the
        // comparison.
        if (ec != std::errc{} || p != significant.data() + significant.size() || n > 65535)
            return Failure("invalid port number");
        port = std::to_string(n);
        if (port == default_port(scheme)) port.clear();
    }

    std::string out = scheme + "://" + userinfo + host;
    if (!port.empty()) out += ":" + port;
    return out + browser_tail(tail);
}

}  // namespace

// An ASCII URL comes back unchanged and unchecked. One byte from 0x80 up sends the whole URL
// through whatwg_normalise, which also drops the fragment and can fail.
std::expected<std::string, std::string> ascii_request_url(std::string_view url) {
    bool ascii = true;
    for (unsigned char c : url) ascii = ascii && c < 0x80;
    if (ascii) return std::string(url);
    return whatwg_normalise(url);
}

std::expected<boost::urls::url, std::string> parse_setting_url(std::string_view text) {
    auto normalised = whatwg_normalise(text);
    if (!normalised) return std::unexpected(std::move(normalised.error()));
    // This grammar allows no fragment, which fits the normalised text because browser_tail has cut
    // it off.
    auto r = boost::urls::parse_absolute_uri(*normalised);
    if (!r) return std::unexpected("not a URL a browser would open (" + r.error().message() + ")");
    // The parse result is only a view into normalised, so it is copied into a url that owns its
    // text before that string goes away.
    boost::urls::url u(*r);
    u.normalize_scheme();
    u.normalize_authority();
    return u;
}

}  // namespace gf::client
