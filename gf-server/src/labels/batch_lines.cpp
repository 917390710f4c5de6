/*
 * Keeps, for each batch, a linked chain of line records inside one growing array of blocks. Adding
 * a line appends a record and hangs it on the batch's tail; reading follows the chain from its
 * head. Lines must therefore be added in file order to come back in it.
 */
#include "labels/batch_lines.hpp"

#include <utility>

namespace gf::labels {
namespace {

// The id as the number its 16 lower-case hexadecimal digits spell, when it
// is one of those.
std::optional<std::uint64_t> id_number(std::string_view id) {
    // Sixteen digits fill 64 bits exactly, so different ids never share a number:
    // "000000000000001f" is 31. Upper-case digits are refused, which sends such an id to the text
    // map.
    if (id.size() != 16) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : id) {
        unsigned d;
        if (c >= '0' && c <= '9') d = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<unsigned>(c - 'a' + 10);
        else return std::nullopt;
        n = (n << 4) | d;
    }
    return n;
}

}  // namespace

const BatchLines::Chain* BatchLines::chain(std::string_view batch) const {
    if (auto n = id_number(batch)) {
        auto it = by_number_.find(*n);
        return it == by_number_.end() ? nullptr : &it->second;
    }
    auto it = by_text_.find(batch);
    return it == by_text_.end() ? nullptr : &it->second;
}

std::uint32_t BatchLines::text_id(const std::string* text) {
    // 0 stands for no label. texts_ starts with one placeholder, so real texts are numbered from
    // 1, and each distinct text is stored once.
    if (!text) return 0;
    auto it = text_ids_.find(*text);
    if (it != text_ids_.end()) return it->second;
    auto id = static_cast<std::uint32_t>(texts_.size());
    texts_.push_back(*text);
    text_ids_.emplace(*text, id);
    return id;
}

bool BatchLines::add(std::string_view batch, std::uint64_t offset, const std::string* prior) {
    if (count_ % block_size == 0 && count_ / block_size == blocks_.size())
        blocks_.push_back(std::make_unique<Record[]>(block_size));
    const std::uint32_t i = count_++;
    at(i) = Record{offset, text_id(prior), none};
    if (Chain* c = chain(batch)) {
        at(c->tail).next = i;
        c->tail = i;
        return false;
    }
    if (auto n = id_number(batch)) by_number_.emplace(*n, Chain{i, i});
    else by_text_.emplace(std::string(batch), Chain{i, i});
    return true;
}

std::vector<BatchLines::Line> BatchLines::lines_of(std::string_view batch) const {
    std::vector<Line> out;
    const Chain* c = chain(batch);
    if (!c) return out;
    for (std::uint32_t i = c->head; i != none; i = at(i).next) {
        const Record& r = at(i);
        out.push_back(Line{r.offset, r.prior ? std::optional<std::string>(texts_[r.prior]) : std::nullopt});
    }
    return out;
}

}  // namespace gf::labels
