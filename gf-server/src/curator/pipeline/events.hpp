#pragma once
// What a curate job tells its subscribers, and the server-sent form of it.
#include "curator/pipeline/run_stats.hpp"
#include "curator/worker/output.hpp"

#include <boost/json/object.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace gf::curator {

enum class ItemStage { matched, downloaded, classified };
const char* stage_text(ItemStage s);

struct ItemEvent {
    std::string id;
    ItemStage stage = ItemStage::matched;
    std::optional<std::string> url;
    std::set<std::string> category_tags;
    boost::json::object meta;
    worker::ClassResult class_result;
    worker::Scores scores;
    std::optional<std::string> phash;
    bool keep = false;
    std::vector<std::string> flags;
    bool needs_review = false;
    // Recorded without a decision the catalog keeps: neither kept nor rejected.
    bool undecided = false;
    bool worker_available = false;
    // Set once the run knows the item will have no image: why not.
    std::optional<std::string> no_image;
};
struct DecisionEvent {
    std::string id;
    bool keep = false;
};
struct StatusEvent {
    RunStats stats;
};
struct LogEvent {
    std::string level;
    std::string message;  // for the user: searches and pages count from 1
    // Which search branch and page (both from 0) the line is about, for tools.
    std::optional<std::uint64_t> branch;
    std::optional<std::uint64_t> page;
};
struct ResyncEvent {
    std::uint64_t skipped = 0;
};
struct DoneEvent {
    RunStats stats;
};
struct JobErrorEvent {
    std::string message;
};

using JobEvent = std::variant<ItemEvent, DecisionEvent, StatusEvent, LogEvent, ResyncEvent, DoneEvent, JobErrorEvent>;

struct SseEvent {
    std::string event;  // the event name
    std::string data;   // one compact JSON object, "event" first
    bool operator==(const SseEvent&) const = default;
};

// "item", "decision", "status", "log", "resync", "done", "job_error".
const char* sse_event_name(const JobEvent& e);
std::string job_event_json(const JobEvent& e);
SseEvent job_event_to_sse(const JobEvent& e);

// One published event, shared by every subscriber: the ring and the
// receivers hold a pointer, and its wire text is written once, by the first
// stream that needs it, however many streams follow the job.
class PublishedEvent {
public:
    explicit PublishedEvent(JobEvent e) : event_(std::move(e)) {}
    const JobEvent& event() const { return event_; }
    // `format` turns the server-sent form into the text every stream sends;
    // only the first call runs it.
    template <typename Format>
    const std::string& wire(Format&& format) const {
        std::call_once(written_, [&] { wire_ = format(job_event_to_sse(event_)); });
        return wire_;
    }

private:
    JobEvent event_;
    mutable std::once_flag written_;
    mutable std::string wire_;
};
using SharedJobEvent = std::shared_ptr<const PublishedEvent>;

}  // namespace gf::curator
