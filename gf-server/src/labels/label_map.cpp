#include "labels/label_map.hpp"

#include <algorithm>

namespace gf::labels {
namespace {

// Folding costs one copy of the table; waiting until the changes reach a
// fraction of it keeps that copy rare against the appends that caused it.
std::size_t fold_threshold(std::size_t base) { return std::max<std::size_t>(4096, base / 4); }

}  // namespace

LabelMap::LabelMap(PlainLabels all) : size_(all.size()) {
    if (!all.empty()) base_ = std::make_shared<const PlainLabels>(std::move(all));
}

const std::string* LabelMap::find(std::string_view file) const {
    if (changes_) {
        auto it = changes_->find(file);
        if (it != changes_->end()) return it->second ? &*it->second : nullptr;
    }
    if (base_) {
        auto it = base_->find(file);
        if (it != base_->end()) return &it->second;
    }
    return nullptr;
}

void LabelMap::for_each(const std::function<void(const std::string&, const std::string&)>& fn) const {
    if (changes_)
        for (const auto& [file, label] : *changes_)
            if (label) fn(file, *label);
    if (base_)
        for (const auto& [file, label] : *base_)
            if (!changes_ || !changes_->contains(file)) fn(file, label);
}

PlainLabels LabelMap::to_plain() const {
    PlainLabels out;
    out.reserve(size_);
    for_each([&](const std::string& f, const std::string& l) { out.emplace(f, l); });
    return out;
}

LabelMap LabelMap::with(const std::vector<LabelEntry>& entries) const {
    LabelMap next;
    next.base_ = base_;
    next.size_ = size_;
    auto changes = changes_ ? std::make_shared<Changes>(*changes_) : std::make_shared<Changes>();
    for (const auto& e : entries) {
        bool had = next.base_ && next.base_->contains(e.file);
        auto it = changes->find(e.file);
        if (it != changes->end()) had = it->second.has_value();
        next.size_ += e.label.has_value();
        next.size_ -= had;
        changes->insert_or_assign(e.file, e.label);
    }
    std::size_t base_size = base_ ? base_->size() : 0;
    if (changes->size() < fold_threshold(base_size)) {
        next.changes_ = std::move(changes);
        return next;
    }
    auto folded = base_ ? std::make_shared<PlainLabels>(*base_) : std::make_shared<PlainLabels>();
    for (auto& [file, label] : *changes) {
        if (label) folded->insert_or_assign(file, std::move(*label));
        else folded->erase(file);
    }
    next.base_ = std::move(folded);
    return next;
}

}  // namespace gf::labels
