/*
 * Stores labels in sorted leaves reached through a hash, and makes changed maps by copying only
 * what changes. Reads and writes both go through slot_of and position, so they agree on where a
 * file lies. The constructor builds the leaves from a plain table; with copies the touched pages
 * and leaves and shares the rest. FileSet, at the end, spreads plain names over shards in a
 * similar way.
 */
#include "labels/label_map.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace gf::labels {
namespace {

// The page from the top twelve bits of the hash, the leaf from the next four.
struct Slot {
    std::size_t page, leaf;
};
Slot slot_of(std::string_view file) {
    // A hash starting with hex ABC5 gives page 0xABC, which is 2748, and leaf 5. Twelve and four
    // bits cannot exceed the 4096 pages and 16 leaves, so callers index without a check.
    const std::uint64_t h = TextHash{}(file);
    return {static_cast<std::size_t>(h >> 52), static_cast<std::size_t>((h >> 48) & 0xf)};
}

// Gives the match or, failing that, the place where the name would be inserted, so callers must
// still compare the name. It relies on the leaf being sorted.
template <typename L>
auto position(L& leaf, std::string_view file) {
    return std::lower_bound(leaf.begin(), leaf.end(), file,
                            [](const auto& e, std::string_view f) { return std::string_view(e->file) < f; });
}

}  // namespace

LabelMap::LabelMap(PlainLabels all) : size_(all.size()) {
    // Each leaf's labels in one block, sorted, the texts moved over, not
    // copied (a rebuild holds millions of them); the leaf points into it.
    // A block stays while any of its labels is still in some map.
    std::vector<std::vector<Entry>> blocks(page_count * page_size);
    {
        // Sized first: grown one label at a time, they held a third more.
        std::vector<std::uint32_t> sizes(page_count * page_size, 0);
        for (const auto& [file, label] : all) {
            Slot s = slot_of(file);
            ++sizes[s.page * page_size + s.leaf];
        }
        for (std::size_t i = 0; i < blocks.size(); ++i) blocks[i].reserve(sizes[i]);
    }
    while (!all.empty()) {
        // Extracting the node makes its key movable; keys still inside the table are const and
        // would be copied. The slot is computed before the key is moved away.
        auto node = all.extract(all.begin());
        Slot s = slot_of(node.key());
        blocks[s.page * page_size + s.leaf].push_back(Entry{std::move(node.key()), std::move(node.mapped())});
    }
    for (std::size_t p = 0; p < page_count; ++p) {
        std::shared_ptr<Page> page;
        for (std::size_t l = 0; l < page_size; ++l) {
            auto& entries = blocks[p * page_size + l];
            if (entries.empty()) continue;
            std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.file < b.file; });
            auto block = std::make_shared<const std::vector<Entry>>(std::move(entries));
            auto leaf = std::make_shared<Leaf>();
            leaf->reserve(block->size());
            // Each pointer shares ownership of the whole block but points at one entry. The block
            // is const by now, so its entries never move.
            for (const auto& e : *block) leaf->emplace_back(block, &e);
            // A page without labels stays null, which readers take as no labels.
            if (!page) page = std::make_shared<Page>();
            page->leaves[l] = std::move(leaf);
        }
        pages_[p] = std::move(page);
    }
}

// The pointer leads into the map's own entry, so the caller must keep a map holding that entry
// alive while using it.
const std::string* LabelMap::find(std::string_view file) const {
    Slot s = slot_of(file);
    const auto& page = pages_[s.page];
    if (!page) return nullptr;
    const auto& leaf = page->leaves[s.leaf];
    if (!leaf) return nullptr;
    auto it = position(*leaf, file);
    return it != leaf->end() && (*it)->file == file ? &(*it)->label : nullptr;
}

void LabelMap::for_each(const std::function<void(const std::string&, const std::string&)>& fn) const {
    for_each_part(0, 1, fn);
}

void LabelMap::for_each_part(std::size_t part, std::size_t parts,
                             const std::function<void(const std::string&, const std::string&)>& fn) const {
    parts = std::max<std::size_t>(1, parts);
    // Neighbouring shares use the same formula for their common bound, so no page is skipped or
    // visited twice. Three parts begin at pages 0, 1365 and 2730. part must be below parts.
    for (std::size_t p = page_count * part / parts; p < page_count * (part + 1) / parts; ++p) {
        const auto& page = pages_[p];
        if (!page) continue;
        for (const auto& leaf : page->leaves)
            if (leaf)
                for (const auto& e : *leaf) fn(e->file, e->label);
    }
}

PlainLabels LabelMap::to_plain() const {
    PlainLabels out;
    out.reserve(size_);
    for_each([&](const std::string& f, const std::string& l) { out.emplace(f, l); });
    return out;
}

LabelMap LabelMap::with(const std::vector<LabelEntry>& entries) const {
    // Copies the table of page pointers and the size, not the labels.
    LabelMap next = *this;
    // Pages and leaves copied in this call, so later entries change them in
    // place; everything else stays shared with this map.
    std::unordered_map<std::size_t, Page*> own_pages;
    std::unordered_map<std::size_t, Leaf*> own_leaves;
    for (const auto& e : entries) {
        Slot s = slot_of(e.file);
        Page*& page = own_pages[s.page];
        if (!page) {
            auto copy = pages_[s.page] ? std::make_shared<Page>(*pages_[s.page]) : std::make_shared<Page>();
            // The map holds its pages as const, so the raw pointer is kept for later writes in
            // this call; next owns the page.
            page = copy.get();
            next.pages_[s.page] = std::move(copy);
        }
        Leaf*& leaf = own_leaves[s.page * page_size + s.leaf];
        if (!leaf) {
            const auto& old = page->leaves[s.leaf];
            // Copies the pointers to the entries, not their texts.
            auto copy = old ? std::make_shared<Leaf>(*old) : std::make_shared<Leaf>();
            leaf = copy.get();
            page->leaves[s.leaf] = std::move(copy);
        }
        auto it = position(*leaf, e.file);
        const bool there = it != leaf->end() && (*it)->file == e.file;
        if (e.label) {
            if (there && (*it)->label == *e.label) continue;
            // A changed label gets a new entry, because the old one may still be shared with other
            // maps.
            auto entry = std::make_shared<const Entry>(Entry{e.file, *e.label});
            if (there) {
                *it = std::move(entry);
            } else {
                leaf->insert(it, std::move(entry));
                ++next.size_;
            }
        } else if (there) {
            // A leaf may end up empty but not null, and find copes with both. Clearing a file
            // without a label leaves the size alone.
            leaf->erase(it);
            --next.size_;
        }
    }
    return next;
}

void FileSet::insert(const std::string& name) {
    auto& shard = shards_[TextHash{}(name) % shard_count];
    // Only a name new to its shard raises the total, so size needs no walk over the shards.
    if (shard.insert(name).second) ++size_;
}

bool FileSet::contains(std::string_view name) const {
    const auto& shard = shards_[TextHash{}(name) % shard_count];
    return shard.find(name) != shard.end();
}

}  // namespace gf::labels
