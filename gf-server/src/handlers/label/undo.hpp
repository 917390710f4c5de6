#pragma once
// POST /label/undo {"batch": id}: reverts one labelling action by
// compensating lines under a new batch; {"batch", "ok", "restored"}.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <expected>
#include <string>

namespace gf::handlers {

struct UndoForm {
    std::string batch;  // looked up exactly as sent
    static std::expected<UndoForm, std::string> from_json(const boost::json::value& v);
};

boost::asio::awaitable<http::Response> label_undo(const AppState& state, http::Request& req);

}  // namespace gf::handlers
