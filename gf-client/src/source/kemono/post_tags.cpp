/*
 * Derives a set of search tags from a post. Title, content, file names and the service name are
 * joined into one text, split into words and filtered by dropped, while the post's own tags are
 * merely trimmed and lower-cased. The set removes duplicates between the two sources.
 */
#include "post_tags.hpp"

#include "gf/client/text.hpp"

#include <unicode/utf8.h>

#include <array>

namespace gf::client::kemono {

namespace {

// Works left to right in one pass and doesn't search inserted text again. `from` must not be
// empty, or the position would never advance.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
    std::string out;
    std::size_t i = 0;
    while (true) {
        auto p = s.find(from, i);
        if (p == std::string::npos) break;
        out.append(s, i, p - i);
        out.append(to);
        i = p + from.size();
    }
    out.append(s, i, std::string::npos);
    s = std::move(out);
}

constexpr std::array<std::string_view, 40> kStopWords = {
    "br",   "of",   "to",   "in",   "on",   "by",   "cc",   "png",  "jpg",  "gif",  "bmp",  "mp4",  "mp3",  "zip",
    "rar",  "src",  "img",  "div",  "amp",  "the",  "and",  "are",  "for",  "use",  "jpeg", "webp", "webm", "http",
    "href", "span", "html", "body", "head", "nbsp", "with", "from", "this", "that", "https", ""};

// Counts the bytes that are not UTF-8 continuation bytes, so a two-byte "é" counts once.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

bool dropped(const std::string& w) {
    auto len = code_points(w);
    if (len < 2 || len > 24) return true;
    bool all_digits = true, letter = false, digit = false;
    for (unsigned char c : w) {
        bool d = c >= '0' && c <= '9';
        all_digits = all_digits && d;
        digit = digit || d;
        letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    }
    if (all_digits) return true;
    for (auto s : kStopWords)
        if (!s.empty() && w == s) return true;
    // Long mixes that keep switching between letters and digits look like generated names.
    // "a1b2c3d4e5" switches 9 times and is dropped; "photoset2024" switches once and stays.
    if (len >= 10 && letter && digit) {
        int changes = 0;
        for (std::size_t i = 1; i < w.size(); ++i) {
            bool a = w[i - 1] >= '0' && w[i - 1] <= '9', b = w[i] >= '0' && w[i] <= '9';
            changes += a != b;
        }
        if (changes >= 4) return true;
    }
    return false;
}

}  // namespace

// Tags are cut before entities are decoded, so an escaped "&lt;b&gt;" survives as the text "<b>".
// A "<" that is never closed hides the rest: "a < b" leaves "a ".
std::string clean_content(std::string_view content) {
    std::string out;
    bool in_tag = false;
    for (char c : content) {
        if (c == '<') {
            in_tag = true;
        } else if (c == '>') {
            in_tag = false;
        } else if (!in_tag) {
            out.push_back(c);
        }
    }
    replace_all(out, "&nbsp;", " ");
    replace_all(out, "&amp;", "&");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&quot;", "\"");
    return truncate_chars(out, 1200);
}

std::set<std::string> post_tag_set(const Post& p) {
    // The space after each part keeps its last word from joining the first word of the next.
    std::string text = p.service + " ";
    if (p.title) text += *p.title + " ";
    if (p.content) text += clean_content(*p.content) + " ";
    if (p.file && p.file->name) text += *p.file->name + " ";
    for (auto& a : p.attachments)
        if (a.name) text += *a.name + " ";
    std::set<std::string> out;
    for (auto& w : text_words(text))
        if (!dropped(w)) out.insert(w);
    // These skip the dropped filter, so a short, numeric or stop-word tag is kept when the post
    // itself carries it.
    for (auto& t : p.tags) {
        auto tag = lower_unicode(trim_unicode(t));
        if (!tag.empty()) out.insert(std::move(tag));
    }
    return out;
}

}  // namespace gf::client::kemono
