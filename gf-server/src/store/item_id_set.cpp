/*
 * Finds an id's bit by splitting the id into a block key and a position in that block, and changes
 * the member count only when a bit really flips.
 */
#include "store/item_id_set.hpp"

namespace gf::store {
namespace {

// Arithmetic shifts keep negative ids in blocks of their own.
constexpr std::int64_t block_of(std::int64_t id, int bits) { return id >> bits; }
// The cast to unsigned keeps the low bits of a negative id: with 16 bits, -1 is bit 65535 of block
// -1, and 70000 is bit 4464 of block 1.
constexpr std::size_t bit_of(std::int64_t id, int bits) {
    return static_cast<std::size_t>(static_cast<std::uint64_t>(id) & ((std::uint64_t{1} << bits) - 1));
}

}  // namespace

ItemIdSet::ItemIdSet(const ItemIdSet& other) : size_(other.size_) {
    blocks_.reserve(other.blocks_.size());
    // Each block is cloned, so later changes to either set leave the other alone.
    for (const auto& [at, block] : other.blocks_) blocks_.emplace(at, std::make_unique<Block>(*block));
}

bool ItemIdSet::contains(std::int64_t id) const {
    auto it = blocks_.find(block_of(id, block_bits));
    if (it == blocks_.end()) return false;
    const std::size_t bit = bit_of(id, block_bits);
    return ((*it->second)[bit / 64] >> (bit % 64)) & 1;
}

bool ItemIdSet::insert(std::int64_t id) {
    auto& block = blocks_[block_of(id, block_bits)];
    // A key new to the map starts with a null pointer.
    if (!block) block = std::make_unique<Block>(Block{});
    const std::size_t bit = bit_of(id, block_bits);
    std::uint64_t& word = (*block)[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if (word & mask) return false;
    word |= mask;
    ++size_;
    return true;
}

bool ItemIdSet::erase(std::int64_t id) {
    auto it = blocks_.find(block_of(id, block_bits));
    if (it == blocks_.end()) return false;
    const std::size_t bit = bit_of(id, block_bits);
    std::uint64_t& word = (*it->second)[bit / 64];
    const std::uint64_t mask = std::uint64_t{1} << (bit % 64);
    if (!(word & mask)) return false;
    // A block left without members stays allocated for later inserts.
    word &= ~mask;
    --size_;
    return true;
}

}  // namespace gf::store
