#pragma once
// The whole router served in-process on a loopback port over a temp app
// folder: a cache folder, a datasets folder and a real labels.jsonl.
#include "handlers/app_state.hpp"
#include "curator/pipeline/curator.hpp"
#include "handlers/routes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "labels/label_store.hpp"
#include "store/catalog.hpp"
#include "../served_app.hpp"
#include "support/http_client_test.hpp"
#include "support/temp_dir.hpp"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace gf::labelling::test {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct LabellingOptions {
    // Written as labels.jsonl before the store loads.
    std::string labels_text;
    // Folder name of the app folder below the temp folder.
    std::string home_name = "home";
};

class LabellingServer : public gf::test::ServedApp {
public:
    explicit LabellingServer(LabellingOptions opts = {})
        : home(dir / opts.home_name) {
        state.cache_dir = home / "cache";
        state.datasets_dir = home / "datasets";
        fs::create_directories(state.cache_dir);
        fs::create_directories(state.datasets_dir);
        labels_path = home / "labels.jsonl";
        if (!opts.labels_text.empty()) gf::test::write_file(labels_path, opts.labels_text);
        auto store = labels::load_label_store(labels_path);
        if (!store) throw std::runtime_error(store.error().message);
        state.labels = *store;
        auto catalog = store::open_catalog(home / "catalog.db");
        if (!catalog) throw std::runtime_error(catalog.error());
        state.catalog = *catalog;
        state.curator = curator::make_curator(nullptr);
        state.info = std::make_shared<AppInfo>();
        state.shutdown = std::make_shared<async::LatchedNotifier>();

        serve(state);
    }

    ~LabellingServer() { stop(); }

    // A JSON body, unlike the base's post_json (a form body read as JSON).
    gf::test::HttpReply post_json(const std::string& target, std::string body,
                                  std::string content_type = "application/json") {
        gf::test::HttpRequestSpec spec;
        spec.method = "POST";
        spec.target = target;
        spec.body = std::move(body);
        spec.headers = {{"Content-Type", std::move(content_type)}};
        return request(std::move(spec));
    }
    boost::json::object get_object(const std::string& target) {
        return boost::json::parse(get(target).body).as_object();
    }
    boost::json::object post_object(const std::string& target, std::string body) {
        return boost::json::parse(post_json(target, std::move(body)).body).as_object();
    }

    // The lines of labels.jsonl as JSON objects.
    std::vector<boost::json::object> label_lines() const {
        std::vector<boost::json::object> out;
        if (!fs::exists(labels_path)) return out;
        std::string text = gf::test::read_file(labels_path);
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = text.find('\n', start);
            std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            // A failed write leaves its lines blanked, which the reader skips too.
            if (line.find_first_not_of(' ') != std::string::npos) out.push_back(boost::json::parse(line).as_object());
            if (end == std::string::npos) break;
            start = end + 1;
        }
        return out;
    }

    // A dataset folder as an export writes it.
    fs::path make_dataset(const std::string& name, const std::string& metadata,
                          std::optional<std::string> manifest = std::nullopt) {
        fs::path folder = state.datasets_dir / name;
        fs::create_directories(folder);
        gf::test::write_file(folder / "metadata.jsonl", metadata);
        if (manifest) gf::test::write_file(folder / "manifest.json", *manifest);
        return folder;
    }

    void put_cache_file(const std::string& name) { gf::test::write_file(state.cache_dir / name, "img"); }

    gf::test::TempDir dir{"gf-labelling"};
    fs::path home;
    fs::path labels_path;
    AppState state;

};

inline std::string text_of(const boost::json::value& v) { return std::string(v.as_string()); }

}  // namespace gf::labelling::test
