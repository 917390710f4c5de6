#include "handlers/train/train_args.hpp"

#include "handlers/train/train_form.hpp"

namespace gf::handlers::training {

namespace {

using train::TrainKind;

constexpr const char* default_probe = "vuzaviz_probe.json";

void push_flag(std::vector<std::string>& args, std::string flag, std::string value) {
    args.push_back(std::move(flag));
    args.push_back(std::move(value));
}

void push_each(std::vector<std::string>& args, const std::string& flag, const std::vector<std::string>& values) {
    for (const auto& v : values) push_flag(args, flag, v);
}

// The output of a step: a file the script writes, so it must stay inside
// the app folder.
std::expected<std::optional<std::string>, http::Response> output_path(const FormMap& form, const TrainPaths& paths) {
    auto out = form_text(form, "out");
    if (out && !inside_app_folder(*out, paths.home))
        return std::unexpected(
            train_error("`out` must name a file inside the app folder (got `" + *out + "`)", "BAD_PARAM"));
    return out;
}

}  // namespace

bool inside_app_folder(const std::string& out, const std::filesystem::path& home) {
    std::filesystem::path p(out);
    if (!p.has_filename()) return false;
    std::filesystem::path base = home.lexically_normal();
    std::filesystem::path full = (p.is_absolute() ? p : base / p).lexically_normal();
    auto rel = full.lexically_relative(base);
    if (rel.empty()) return false;
    auto first = *rel.begin();
    return first != ".." && first != ".";
}

std::expected<std::vector<std::string>, http::Response> build_train_args(const FormMap& form, TrainKind kind,
                                                                         const TrainPaths& paths) {
    std::vector<std::string> args;
    switch (kind) {
    case TrainKind::probe: {
        push_flag(args, "--labels", paths.labels);
        push_flag(args, "--cache-dir", paths.cache_dir);
        auto out = output_path(form, paths);
        if (!out) return std::unexpected(std::move(out.error()));
        push_flag(args, "--out", out->value_or(default_probe));
        auto blend = form_fraction(form, "blend_probe");
        if (!blend) return std::unexpected(std::move(blend.error()));
        if (*blend) push_flag(args, "--blend-probe", **blend);
        auto partial = form.find("include_partial");
        if (partial != form.end() && partial->second == "true") args.push_back("--include-partial");
        push_each(args, "--pos-dir", form_list(form, "pos_dirs"));
        push_each(args, "--neg-dir", form_list(form, "neg_dirs"));
        push_each(args, "--captioned", form_list(form, "captioned"));
        if (auto split = form_text(form, "eval_split")) push_flag(args, "--eval-split", *split);
        break;
    }
    case TrainKind::blend:
    case TrainKind::eval: {
        push_flag(args, "--probe", form_text(form, "probe").value_or(default_probe));
        push_flag(args, "--cache-dir", paths.cache_dir);
        if (auto split = form_text(form, "eval_split")) push_flag(args, "--eval-split", *split);
        auto precision = form_fraction(form, "target_precision");
        if (!precision) return std::unexpected(std::move(precision.error()));
        if (*precision) push_flag(args, "--target-precision", **precision);
        if (kind == TrainKind::eval) {
            auto threshold = form_fraction(form, "op_threshold");
            if (!threshold) return std::unexpected(std::move(threshold.error()));
            if (*threshold) push_flag(args, "--op-threshold", **threshold);
        }
        push_each(args, "--captioned", form_list(form, "captioned"));
        break;
    }
    case TrainKind::split: {
        push_flag(args, "--labels", paths.labels);
        push_flag(args, "--cache-dir", paths.cache_dir);
        auto out = output_path(form, paths);
        if (!out) return std::unexpected(std::move(out.error()));
        if (*out) push_flag(args, "--out", **out);
        break;
    }
    case TrainKind::calibrate: {
        args.push_back(paths.labels);
        push_flag(args, "--cache-dir", paths.cache_dir);
        auto out = output_path(form, paths);
        if (!out) return std::unexpected(std::move(out.error()));
        if (*out) push_flag(args, "--save", **out);
        break;
    }
    }
    return args;
}

}  // namespace gf::handlers::training
