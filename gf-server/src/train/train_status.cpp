/*
 * Builds the status reply as a JSON object, and supplies the clock reading for its time fields.
 */
#include "train/train_status.hpp"

#include <boost/json/object.hpp>

#include <chrono>

namespace gf::train {

namespace json = boost::json;

namespace {

// Keeps absent apart from zero or false: an exit_code of 0 stays 0, an empty one becomes null.
template <typename T>
json::value or_null(const std::optional<T>& v) {
    if (!v) return nullptr;
    return json::value(*v);
}

}  // namespace

json::value serialize_train_status(const TrainStatus& s) {
    json::object o;
    o["command"] = or_null(s.command);
    o["exit_code"] = or_null(s.exit_code);
    o["finished"] = or_null(s.finished);
    o["kind"] = or_null(s.kind);
    o["label"] = or_null(s.label);
    o["ok"] = or_null(s.ok);
    o["running"] = s.running;
    o["started"] = or_null(s.started);
    o["stopped"] = s.stopped;
    o["summary"] = s.summary ? *s.summary : json::value(nullptr);
    return o;
}

std::uint64_t unix_now() {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // Clamped before the cast, since a negative count would wrap to a huge unsigned number: -1
    // would become 18446744073709551615.
    return secs.count() < 0 ? 0 : static_cast<std::uint64_t>(secs.count());
}

}  // namespace gf::train
