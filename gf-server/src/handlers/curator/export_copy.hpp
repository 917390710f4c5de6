#pragma once
// The files of a dataset under construction, and the swap that puts the
// finished dataset under its name. A dataset is built in a hidden sibling
// folder of its own, so its files go straight to their names; only the
// folder as a whole ever replaces an earlier dataset.
#include "core/regular_file.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace gf::handlers {

// Replacing any file of that name with a fresh one (a link under it is
// never written through); the error text is the operating system's wording.
std::expected<void, std::string> write_into(const std::filesystem::path& dst, std::string_view bytes);

// One folder of the dataset, held open while its files are written: files
// are named relative to it, so each one costs no walk down the whole path.
// A file that fails half-way is removed again, never left half written.
class DatasetFolder {
public:
    // Creates the folder with its missing parents, then opens it.
    static std::expected<DatasetFolder, std::string> make(const std::filesystem::path& folder);

    // `name` is one file name; any file of that name is replaced. `src` is
    // a file of the image cache `cache_dir`, opened only as a regular file
    // reached without a link.
    // A copy fails either at its source (the cached file is gone or is no
    // regular file: the image is skipped) or at its write into the dataset
    // (a full disk, say: the dataset is incomplete).
    struct CopyFailure {
        bool at_source = false;
        std::string error;
    };
    std::expected<void, CopyFailure> copy_in(const std::filesystem::path& cache_dir, const std::filesystem::path& src,
                                             const std::string& name) const;
    std::expected<void, std::string> write_in(const std::string& name, std::string_view bytes) const;

    // Everything written into the folder's file system since the folder was
    // opened, then the folder's own entries, on disk; the error is the
    // first one the system reports (a write-back that failed included).
    std::expected<void, std::string> sync() const;

private:
    explicit DatasetFolder(base::UniqueFd fd) : fd_(std::move(fd)) {}
    base::UniqueFd fd_;
};

// The folder's entries on disk (a new or renamed name lives there).
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

// Folder and path both taken component by component.
bool path_within(const std::filesystem::path& folder, const std::filesystem::path& p);

// ".{name}.{32 hex digits}{suffix}" beside the dataset: hidden from the
// dataset listing (a leading dot) and unique to one export.
std::filesystem::path hidden_sibling(const std::filesystem::path& dataset, std::string_view suffix);

// The datasets folder when missing, then the fresh staging folder itself.
std::expected<void, std::string> make_staging(const std::filesystem::path& staging);
void remove_quietly(const std::filesystem::path& folder);

struct SwapFailure {
    bool clearing = false;  // the old dataset could not be moved aside
    bool taken = false;     // another export put a dataset under the name meanwhile
    std::string error;
};
struct Swapped {
    std::optional<std::string> leftover_error;  // the replaced dataset could not be removed
};
// The finished staging folder takes the dataset's name. With `replace` the
// two folders trade names in one step (so a crash at any instant leaves one
// complete dataset under the name) and the old one is removed only then; on
// a failure the old one is back under its name and the staging folder is
// gone. The datasets folder is synced before this returns success.
std::expected<Swapped, SwapFailure> swap_in_dataset(const std::filesystem::path& staging,
                                                    const std::filesystem::path& dataset, bool replace);

}  // namespace gf::handlers
