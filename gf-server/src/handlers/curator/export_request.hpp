#pragma once
// The export form: which run, the dataset name and how to lay it out.
#include "handlers/curator/form.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace gf::handlers {

struct ExportRequest {
    std::optional<std::string> job;
    std::optional<std::string> name;  // as sent; blank means the default name
    std::string layout = "flat";      // recorded as sent; only "kohya" differs
    std::string captions = "none";    // recorded as sent; anything but "none" writes captions
    std::string trigger;
    std::uint64_t repeats = 10;             // at least 1
    std::optional<std::string> concept_text;  // absent: the dataset name
    std::uint32_t dedup_bits = 10;          // at most 16
    std::optional<float> min_score;
    float val_frac = 0;                     // 0 to 0.9
    bool full_res = true;
    bool overwrite = false;

    bool kohya() const { return layout == "kohya"; }
    bool write_captions() const { return captions != "none"; }
};

// The untrimmed text as a decimal number ("inf" and "nan" included); none
// for anything else.
std::optional<float> parse_score_threshold(std::string_view raw);

ExportRequest read_export_request(const FormMap& form);

}  // namespace gf::handlers
