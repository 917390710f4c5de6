#pragma once
// The whole router served in-process on a loopback port over a temp app
// folder: a cache folder, a datasets folder and a real labels.jsonl.
#include "app/app_state.hpp"
#include "curator/pipeline/curator.hpp"
#include "handlers/routes.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "labels/label_store.hpp"
#include "store/catalog.hpp"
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

class LabellingServer {
public:
    explicit LabellingServer(LabellingOptions opts = {})
        : home(dir / opts.home_name),
          acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
          stop_(std::make_shared<async::LatchedNotifier>()) {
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

        auto app = handlers::build_router(state);
        finished_ = done_.get_future().share();
        asio::co_spawn(io_, http::serve(acceptor_, app, stop_),
                       [this](std::exception_ptr, std::expected<void, std::string>) { done_.set_value(); });
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }

    ~LabellingServer() {
        stop_->set();
        finished_.wait_for(20s);
        io_.stop();
        for (auto& t : threads_) t.join();
    }

    gf::test::HttpReply request(gf::test::HttpRequestSpec spec) {
        auto r = gf::test::http_request(port_, spec);
        if (!r) throw std::runtime_error("no reply to " + spec.method + " " + spec.target);
        return *r;
    }
    gf::test::HttpReply get(const std::string& target) {
        gf::test::HttpRequestSpec spec;
        spec.target = target;
        return request(std::move(spec));
    }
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
            if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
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

private:
    // First in, last out: everything below may hold objects bound to it.
    asio::io_context io_;

public:
    gf::test::TempDir dir{"gf-labelling"};
    fs::path home;
    fs::path labels_path;
    AppState state;

private:
    asio::ip::tcp::acceptor acceptor_;
    unsigned short port_ = acceptor_.local_endpoint().port();
    std::shared_ptr<async::LatchedNotifier> stop_;
    std::promise<void> done_;
    std::shared_future<void> finished_;
    std::vector<std::thread> threads_;
};

inline std::string text_of(const boost::json::value& v) { return std::string(v.as_string()); }

}  // namespace gf::labelling::test
