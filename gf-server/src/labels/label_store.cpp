#include "labels/label_store.hpp"

#include "gf/log/log.hpp"
#include "labels/guarded.hpp"
#include "labels/label_file.hpp"

#include <system_error>

namespace gf::labels {
namespace {

std::uint64_t size_on_disk(const std::filesystem::path& path) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path, ec);
    return ec ? 0 : static_cast<std::uint64_t>(n);
}

// Rebuilds everything but file_len from the file and gives the bytes read;
// a file that cannot be read counts as empty.
std::uint64_t build_index(const std::filesystem::path& path, LabelIndex& index, std::size_t* entries) {
    LabelIndexBuilder builder;
    std::size_t n = 0;
    auto bytes = read_label_entries(path, [&](LabelEntry&& e) {
        builder.add(e);
        ++n;
    });
    if (!bytes) {
        builder = LabelIndexBuilder{};
        n = 0;
    }
    builder.finish(index);
    if (entries) *entries = n;
    return bytes.value_or(0);
}

}  // namespace

LabelResult<std::shared_ptr<LabelStore>> load_label_store(const std::filesystem::path& path) {
    return guarded([&]() -> LabelResult<std::shared_ptr<LabelStore>> {
        auto store = std::make_shared<LabelStore>(path);
        if (auto cut = roll_back_interrupted_append(path))
            log::warn("Gleanfold::labels", "an interrupted label write was rolled back",
                      {log::display("path", path.string()), {"from", cut->from}, {"to", cut->to}});
        LabelIndex fresh;
        std::size_t entries = 0;
        fresh.file_len = build_index(path, fresh, &entries);
        std::size_t labelled = fresh.labels->size();
        {
            auto w = store->index().write();
            if (!w) return std::unexpected(w.error());
            **w = std::move(fresh);
        }
        log::info("Gleanfold::labels", "label store loaded",
                  {log::display("path", path.string()), {"entries", entries}, {"labels", labelled}});
        return store;
    });
}

LabelResult<void> refresh_label_index(LabelStore& store) {
    return guarded([&]() -> LabelResult<void> {
        std::uint64_t size = size_on_disk(store.path());
        {
            auto r = store.index().read();
            if (!r) return std::unexpected(r.error());
            if ((*r)->file_len == size) return {};
        }
        auto w = store.index().write();
        if (!w) return std::unexpected(w.error());
        // Another caller may have reloaded while this one waited.
        if (size_on_disk(store.path()) == (*w)->file_len) return {};
        (*w)->file_len = build_index(store.path(), **w, nullptr);
        log::info("Gleanfold::labels", "labels changed on disk; index rebuilt", {log::display("path", store.path().string())});
        return {};
    });
}

LabelResult<LabelSnapshot> labels_snapshot(LabelStore& store) {
    if (auto r = refresh_label_index(store); !r) return std::unexpected(r.error());
    return guarded([&]() -> LabelResult<LabelSnapshot> {
        auto r = store.index().read();
        if (!r) return std::unexpected(r.error());
        return (*r)->labels;
    });
}

LabelResult<std::size_t> mentioned_count(LabelStore& store) {
    if (auto r = refresh_label_index(store); !r) return std::unexpected(r.error());
    return guarded([&]() -> LabelResult<std::size_t> {
        auto r = store.index().read();
        if (!r) return std::unexpected(r.error());
        return (*r)->mentioned.size();
    });
}

}  // namespace gf::labels
