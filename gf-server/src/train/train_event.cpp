/*
 * Turns an event into JSON text by visiting the variant with one overload per alternative; keys
 * come out in the order they are inserted.
 */
#include "train/train_event.hpp"

#include "core/json_text.hpp"

#include <boost/json/object.hpp>

namespace gf::train {

namespace json = boost::json;

namespace {

struct ToJson {
    json::object operator()(const TrainStart& e) const {
        json::object o;
        o["event"] = "start";
        o["label"] = e.label;
        return o;
    }
    json::object operator()(const TrainLine& e) const {
        json::object o;
        o["event"] = "line";
        o["seq"] = e.seq;
        o["stream"] = e.stream;
        o["text"] = e.text;
        return o;
    }
    json::object operator()(const TrainDone& e) const {
        json::object o;
        o["event"] = "done";
        o["ok"] = e.ok;
        // A missing code is written as null, so the key is present in every done event.
        o["code"] = e.code ? json::value(*e.code) : json::value(nullptr);
        o["stopped"] = e.stopped;
        return o;
    }
};

}  // namespace

std::string serialize_train_event(const TrainEvent& event) {
    return core::to_ordered_json(std::visit(ToJson{}, event));
}

const char* train_event_name(const TrainEvent& event) {
    // Indexed by the variant's position, so the order must follow TrainEvent's alternatives: a
    // TrainLine has index 1 and gives "line".
    static constexpr const char* names[] = {"start", "line", "done"};
    return names[event.index()];
}

}  // namespace gf::train
