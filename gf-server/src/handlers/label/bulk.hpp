#pragma once
// POST /label/bulk {"files": [...], "label": …, "source": …}: one labelling
// action, appended as one batch; {"batch", "count", "ok"}.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "labels/label_entry.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace gf::handlers {

struct BulkForm {
    std::vector<std::string> files;
    std::optional<std::string> source;  // none: "bulk"; kept as sent, empty included
    std::optional<std::string> label;   // none or blank clears
    static std::expected<BulkForm, std::string> from_json(const boost::json::value& v);
};

// The label to set, none to clear; the refusal text for anything but the
// three values (after trimming).
std::expected<std::optional<labels::LabelValue>, std::string> read_bulk_label(const std::optional<std::string>& label);

boost::asio::awaitable<http::Response> label_bulk(const AppState& state, http::Request& req);

}  // namespace gf::handlers
