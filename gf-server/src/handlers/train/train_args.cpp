/*
 * Turns the start form into a script's argument list and decides whether its output file may be
 * written. build_train_args validates each form value as it appends it and gives up at the first
 * refusal. step_output then names the file the script will write, and check_step_output compares
 * that name with what is on disk. The order matters, because the later two take the name as
 * already validated.
 */
#include "handlers/train/train_args.hpp"

#include "core/safe_name.hpp"
#include "handlers/train/train_form.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace gf::handlers::training {

namespace {

using train::TrainKind;

// Used both as the argument passed to the script and as the name step_output reports, so the file
// checked is the file written.
constexpr const char* default_probe = "vuzaviz_probe.json";

// Flag and value are separate arguments, so a value with spaces needs no quoting.
void push_flag(std::vector<std::string>& args, std::string flag, std::string value) {
    args.push_back(std::move(flag));
    args.push_back(std::move(value));
}

// Repeats the flag for each value: folders a and b under --captioned become --captioned a
// --captioned b. An empty list adds nothing.
void push_each(std::vector<std::string>& args, const std::string& flag, const std::vector<std::string>& values) {
    for (const auto& v : values) push_flag(args, flag, v);
}

constexpr std::string_view models_prefix = "models/";

http::Response refusal(std::string_view key, const std::string& value, std::string_view rule) {
    std::string message = "`";
    message += key;
    message += "` ";
    message += rule;
    message += " (got `";
    message += value;
    message += "`)";
    return train_error(std::move(message), "BAD_PARAM");
}

// A script reads every argument that begins with "-" as one of its options.
std::expected<void, http::Response> not_an_option(std::string_view key, const std::string& value) {
    if (value.starts_with('-')) return std::unexpected(refusal(key, value, "must not begin with \"-\""));
    return {};
}

// Compares spelling only, without touching the disk: "/h/./a.json" equals "/h/a.json", but a link
// to the same file does not. Links and hard links are left to check_step_output.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    return a.lexically_normal() == b.lexically_normal();
}

// A detector, split or calibration file of the step: a plain .json name in
// the app folder or its models/ folder. Nothing else, so that no form value
// can make a script read or write the label file, the catalog, the
// configuration or the cache.
std::expected<std::optional<std::string>, http::Response> json_file(const FormMap& form, std::string_view key,
                                                                    const TrainPaths& paths) {
    auto value = form_text(form, key);
    // A missing or blank field is no error; the empty optional lets the caller pick a default or
    // leave the flag out.
    if (!value) return value;
    if (auto dash = not_an_option(key, *value); !dash) return std::unexpected(std::move(dash.error()));
    // The view is shortened for checking only; the value returned keeps its "models/" prefix,
    // since the script opens it relative to home.
    std::string_view name = *value;
    if (name.starts_with(models_prefix)) name.remove_prefix(models_prefix.size());
    auto safe = core::safe_name(name);
    // A name that safe_name would change is refused rather than silently replaced, so the user
    // never gets a different file from the one typed.
    bool ok = safe && *safe == name && name.ends_with(".json");
    // The label file may itself be a .json file in the app folder. With home "/h" and labels
    // "/h/labels.json", the value "labels.json" passes the name rules and is refused here.
    if (ok && !paths.labels.empty() && same_file(paths.home / *value, paths.labels)) ok = false;
    if (!ok)
        return std::unexpected(refusal(key, *value, "must be a .json file name in the app folder or its models/ folder"));
    return value;
}

// Folders may lie anywhere, so only the leading dash is refused; the first bad entry rejects the
// whole list.
std::expected<std::vector<std::string>, http::Response> folder_list(const FormMap& form, std::string_view key) {
    auto values = form_list(form, key);
    for (const auto& v : values)
        if (auto dash = not_an_option(key, v); !dash) return std::unexpected(std::move(dash.error()));
    return values;
}

}  // namespace

std::expected<std::vector<std::string>, http::Response> build_train_args(const FormMap& form, TrainKind kind,
                                                                         const TrainPaths& paths) {
    std::vector<std::string> args;
    switch (kind) {
    case TrainKind::probe: {
        push_flag(args, "--labels", paths.labels);
        push_flag(args, "--cache-dir", paths.cache_dir);
        auto out = json_file(form, "out", paths);
        if (!out) return std::unexpected(std::move(out.error()));
        // The flag is passed even without a form value, so the script's own default does not come
        // into play.
        push_flag(args, "--out", out->value_or(default_probe));
        auto blend = form_fraction(form, "blend_probe");
        if (!blend) return std::unexpected(std::move(blend.error()));
        // Two levels of optional: the outer one is the refusal handled above, the inner one is an
        // absent value. The typed text is passed on, not a reformatted number.
        if (*blend) push_flag(args, "--blend-probe", **blend);
        auto partial = form.find("include_partial");
        // A bare switch without a value; only the exact text "true" sets it.
        if (partial != form.end() && partial->second == "true") args.push_back("--include-partial");
        for (auto [key, flag] : {std::pair{"pos_dirs", "--pos-dir"}, std::pair{"neg_dirs", "--neg-dir"},
                                 std::pair{"captioned", "--captioned"}}) {
            auto folders = folder_list(form, key);
            if (!folders) return std::unexpected(std::move(folders.error()));
            push_each(args, flag, *folders);
        }
        auto split = json_file(form, "eval_split", paths);
        if (!split) return std::unexpected(std::move(split.error()));
        if (*split) push_flag(args, "--eval-split", **split);
        break;
    }
    // Both steps take an existing probe as input and write no output file, so "out" in the form is
    // ignored.
    case TrainKind::blend:
    case TrainKind::eval: {
        auto probe = json_file(form, "probe", paths);
        if (!probe) return std::unexpected(std::move(probe.error()));
        push_flag(args, "--probe", probe->value_or(default_probe));
        push_flag(args, "--cache-dir", paths.cache_dir);
        auto split = json_file(form, "eval_split", paths);
        if (!split) return std::unexpected(std::move(split.error()));
        if (*split) push_flag(args, "--eval-split", **split);
        auto precision = form_fraction(form, "target_precision");
        if (!precision) return std::unexpected(std::move(precision.error()));
        if (*precision) push_flag(args, "--target-precision", **precision);
        // Only eval takes this flag; an op_threshold sent with blend is neither validated nor
        // passed on.
        if (kind == TrainKind::eval) {
            auto threshold = form_fraction(form, "op_threshold");
            if (!threshold) return std::unexpected(std::move(threshold.error()));
            if (*threshold) push_flag(args, "--op-threshold", **threshold);
        }
        auto captioned = folder_list(form, "captioned");
        if (!captioned) return std::unexpected(std::move(captioned.error()));
        push_each(args, "--captioned", *captioned);
        break;
    }
    case TrainKind::split: {
        push_flag(args, "--labels", paths.labels);
        push_flag(args, "--cache-dir", paths.cache_dir);
        auto out = json_file(form, "out", paths);
        if (!out) return std::unexpected(std::move(out.error()));
        // Without a form value the flag is left out and the script picks its own name, which the
        // default in step_output has to match.
        if (*out) push_flag(args, "--out", **out);
        break;
    }
    case TrainKind::calibrate: {
        // This script takes the label file as a positional argument, and its output flag is
        // --save.
        args.push_back(paths.labels);
        push_flag(args, "--cache-dir", paths.cache_dir);
        auto out = json_file(form, "out", paths);
        if (!out) return std::unexpected(std::move(out.error()));
        if (*out) push_flag(args, "--save", **out);
        break;
    }
    }
    return args;
}

// Reads "out" through form_text, just as json_file does, so both see the same trimmed text. A new
// kind that writes a file needs its case here, or its output goes unchecked.
std::optional<std::string> step_output(const FormMap& form, TrainKind kind) {
    const std::optional<std::string> out = form_text(form, "out");
    switch (kind) {
    case TrainKind::probe: return out ? *out : std::string(default_probe);
    case TrainKind::split: return out ? *out : std::string("eval_split.json");
    case TrainKind::calibrate: return out ? *out : std::string("vuzaviz_calibration.json");
    case TrainKind::blend:
    case TrainKind::eval: return std::nullopt;
    }
    return std::nullopt;
}

std::expected<void, http::Response> check_step_output(const std::string& name, const TrainPaths& paths) {
    std::string_view leaf = name;
    std::filesystem::path folder = paths.home;
    // For "models/a.json" the folder becomes home/models and the leaf a.json; a plain name stays
    // in home.
    if (leaf.starts_with(models_prefix)) {
        leaf.remove_prefix(models_prefix.size());
        folder /= "models";
    }
    // The folder as it really is (a link to it is the user's own setup),
    // then the name itself, which must not be a link.
    std::error_code ec;
    // Resolving only the folder keeps a link in the last component visible; canonical on the whole
    // path would follow it away.
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec) return {};  // no folder yet: the script makes a new file in a new folder
    const std::filesystem::path target = real / std::string(leaf);
    struct stat st {};
    // lstat describes the name itself; stat would report the target of a link and the next test
    // could never be true.
    if (::lstat(target.c_str(), &st) != 0) return {};  // a new file
    if (S_ISLNK(st.st_mode))
        return std::unexpected(refusal("out", name, "must not be a symbolic link: the step would write through it"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(refusal("out", name, "must be a regular file"));
    // Names prove nothing here, so files are matched by device and inode. Both are needed because
    // inode numbers repeat between file systems. stat follows links, so an own file configured
    // through a link is compared by its real target; one that does not exist cannot match.
    for (const auto& own : paths.own_files) {
        struct stat o {};
        if (::stat(own.c_str(), &o) == 0 && o.st_dev == st.st_dev && o.st_ino == st.st_ino)
            return std::unexpected(refusal("out", name, "is one of the app's own files"));
    }
    return {};
}

}  // namespace gf::handlers::training
