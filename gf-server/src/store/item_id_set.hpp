#pragma once
// A set of item ids as bits, in blocks of 65,536 ids made where a member
// falls: the catalog's ids run densely from 1, so a million members take
// some 128 KB, while an id far from the others costs one block, not a
// bitmap up to it.
#include <array>
#include <cstdint>
#include <memory>
#include <unordered_map>

namespace gf::store {

class ItemIdSet {
public:
    ItemIdSet() = default;
    ItemIdSet(const ItemIdSet& other);
    ItemIdSet(ItemIdSet&&) noexcept = default;
    ItemIdSet& operator=(ItemIdSet&&) noexcept = default;
    ItemIdSet& operator=(const ItemIdSet&) = delete;

    bool contains(std::int64_t id) const;
    // Whether the id was not a member before.
    bool insert(std::int64_t id);
    // Whether the id was a member before.
    bool erase(std::int64_t id);
    std::int64_t size() const { return size_; }

private:
    static constexpr int block_bits = 16;
    using Block = std::array<std::uint64_t, (std::size_t{1} << block_bits) / 64>;
    std::unordered_map<std::int64_t, std::unique_ptr<Block>> blocks_;
    std::int64_t size_ = 0;
};

}  // namespace gf::store
