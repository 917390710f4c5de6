#pragma once
// The application: every route of the server, the cache file service and the
// request guard around all of it. Every handler is lent the one AppState.
#include "handlers/app_state.hpp"

#include <memory>

namespace gf::http {
class Application;
}

namespace gf::handlers {

std::shared_ptr<const http::Application> build_router(AppState state);

}  // namespace gf::handlers
