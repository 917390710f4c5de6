#pragma once
// The line protocol with the worker: request lines out, worker lines in, and
// the JSON text of the score records.
#include "curator/worker/output.hpp"

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace gf::worker {

struct WorkerRequest {
    std::string id;
    std::filesystem::path path;
};

// {"id":...,"path":...} and a line feed, compact; the path as UTF-8 text with
// sequences that are not UTF-8 replaced by U+FFFD.
std::string format_request(std::string_view id, const std::filesystem::path& path);
inline std::string format_request(const WorkerRequest& r) { return format_request(r.id, r.path); }

struct ParseError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 1;
    // "{message} at line {line} column {column}"
    std::string describe() const;
};

// Reads one worker line strictly: one JSON value, duplicate record keys refused,
// exact types, numbers in range.
std::expected<WorkerOutput, ParseError> parse_output(std::string_view line);

// JSON text of the records: every key in declared order, absent fields as null,
// 32-bit numbers in their shortest round-trip form, infinities as null.
std::string scores_json(const Scores& s);
std::string class_json(const ClassResult& c);
void append_scores_json(std::string& out, const Scores& s);
void append_class_json(std::string& out, const ClassResult& c);

// The model version a ready payload stands for: "clip_id|probe_sha256|blend.probe"
// with the defaults "?", "none", -1.000; "unknown" without a payload.
std::string model_version_of(const std::optional<boost::json::value>& payload);

}  // namespace gf::worker
