#pragma once
// Where each batch's lines lie in the label file, and the label each of
// those files had just before its line: all an undo needs, so that it reads
// the batch's own lines instead of replaying the whole file. Kept compact
// (16 bytes a line, in fixed blocks that never move), as it grows with the
// file.
#include "labels/label_map.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace gf::labels {

class BatchLines {
public:
    struct Line {
        std::uint64_t offset = 0;  // where the line begins in the file
        std::optional<std::string> prior;  // the file's label just before this line
    };

    // Records a line of `batch`; true when no earlier line carried that id.
    bool add(std::string_view batch, std::uint64_t offset, const std::string* prior);
    bool contains(std::string_view batch) const { return chain(batch) != nullptr; }
    // The batch's lines in file order; empty when no line carries it.
    std::vector<Line> lines_of(std::string_view batch) const;
    std::size_t line_count() const { return count_; }

private:
    static constexpr std::uint32_t none = ~std::uint32_t{0};
    static constexpr std::size_t block_size = 1 << 16;

    struct Record {
        std::uint64_t offset;
        std::uint32_t prior;  // index into texts_, 0 for no label
        std::uint32_t next;   // the batch's next line, or none
    };
    struct Chain {
        std::uint32_t head;
        std::uint32_t tail;
    };

    Record& at(std::uint32_t i) { return blocks_[i / block_size][i % block_size]; }
    const Record& at(std::uint32_t i) const { return blocks_[i / block_size][i % block_size]; }
    const Chain* chain(std::string_view batch) const;
    Chain* chain(std::string_view batch) { return const_cast<Chain*>(std::as_const(*this).chain(batch)); }
    std::uint32_t text_id(const std::string* text);

    std::vector<std::unique_ptr<Record[]>> blocks_;
    std::uint32_t count_ = 0;
    // The system's own ids are 16 hexadecimal digits: held as the number they
    // spell; any other id an outside program wrote is held as text.
    std::unordered_map<std::uint64_t, Chain> by_number_;
    std::unordered_map<std::string, Chain, TextHash, std::equal_to<>> by_text_;
    std::vector<std::string> texts_{std::string()};
    std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>> text_ids_;
};

}  // namespace gf::labels
