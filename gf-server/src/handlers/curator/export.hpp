#pragma once
// POST /curate/export: the images one run kept, written as a training
// dataset folder under the datasets folder (flat or kohya layout, optional
// validation split and captions, near-duplicates left out, thumbnails
// upgraded to full size where the source allows), with metadata.jsonl and
// manifest.json. Works on the in-memory run and the image cache only.
#include "handlers/app_state.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

#include <boost/asio.hpp>

#include <string>

namespace gf::handlers {

boost::asio::awaitable<http::Response> export_dataset(const AppState& state, std::string body);

boost::asio::awaitable<http::Response> curate_export(const AppState& state, http::Request& req);

}  // namespace gf::handlers
