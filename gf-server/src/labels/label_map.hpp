#pragma once
// The current label of every labelled file, as an immutable value: readers
// keep a snapshot without any lock while writers build the next one. A new
// map shares the big table of the old one and carries only the recent
// changes beside it, so an append costs what it changes rather than a copy
// of every label; the changes are folded into a fresh table once they grow.
#include "labels/label_entry.hpp"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace gf::labels {

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

using PlainLabels = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

class LabelMap {
public:
    LabelMap() = default;
    explicit LabelMap(PlainLabels all);

    // The file's label, or null when it has none.
    const std::string* find(std::string_view file) const;
    bool contains(std::string_view file) const { return find(file) != nullptr; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void for_each(const std::function<void(const std::string& file, const std::string& label)>& fn) const;
    PlainLabels to_plain() const;

    // A new map with the entries applied in order; this one is unchanged.
    LabelMap with(const std::vector<LabelEntry>& entries) const;

private:
    using Changes = std::unordered_map<std::string, std::optional<std::string>, TextHash, std::equal_to<>>;

    std::shared_ptr<const PlainLabels> base_;
    std::shared_ptr<const Changes> changes_;
    std::size_t size_ = 0;
};

}  // namespace gf::labels
