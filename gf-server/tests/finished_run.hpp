#pragma once
// A finished run of `count` classified, kept items, each with the metadata an
// ordinary post carries, for the test and the bench that weigh what
// following a large run costs. Included by those two files alone.
#include "curator/pipeline/job.hpp"

#include <boost/asio.hpp>

#include <cstdint>
#include <memory>
#include <string>

namespace gf::test {

inline boost::asio::awaitable<void> fill_finished_run(std::shared_ptr<curator::CuratorJob> job, int count) {
    const std::string description(600, 'd');
    {
        auto op = job->items.write();
        auto items = co_await std::move(op);
        for (int n = 0; n < count; ++n) {
            curator::JobItem it;
            it.item.id = "kemono:" + std::to_string(n);
            it.item.image_url = "http://img.example/" + std::to_string(n) + ".jpg";
            it.item.meta["title"] = "an ordinary title for item " + std::to_string(n);
            it.item.meta["description"] = description;
            it.item.tags = {"statue", "stone", "marble"};
            it.url = "/cache/" + std::to_string(n) + ".jpg";
            it.stage = curator::ItemStage::classified;
            (*items)[it.item.id] = std::move(it);
        }
    }
    auto op = job->stats.write();
    auto st = co_await std::move(op);
    st->classified = st->kept = static_cast<std::uint64_t>(count);
    st->finished = true;
}

}  // namespace gf::test
