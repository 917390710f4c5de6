/*
 * Starts curation runs over HTTP and checks the reply, the parameters each job ends up with, and
 * the event stream that follows a run. The fixture puts a scripted Python worker and a faked post
 * search behind a real server, so a test posts a form to /curate/start, takes the id from the
 * reply and fetches the job object behind it through the server's own runtime. Requests show what
 * a client sees, while the job pointer shows parameters and cancellation that the JSON leaves out.
 * Starting a run replaces the active one, so tests that start several runs must hold on to each
 * job they still want to inspect.
 */
#include "curator/worker/py_worker.hpp"
#include "job_fixture.hpp"
#include "support/image_bytes.hpp"

#include <cstdlib>
#include <regex>

namespace gf::handlers::test {
namespace {

namespace json = boost::json;
using gf::test::FakeReply;

// Scores even post ids high and odd ones low; standard library only.
constexpr const char* fake_worker = R"PY(
import json, sys
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()
send({"id": "__ready__", "provenance": {"clip_id": "fake-clip"}})
for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    req = json.loads(line)
    post = req["id"].split(":")[3] if req["id"].count(":") >= 3 else "0"
    high = int(post) % 2 == 0 if post.isdigit() else True
    send({"id": req["id"], "phash": "%016x" % (int(post) * 0x1111111111111 if post.isdigit() else 0),
          "scores": {"vuzaviz_score": 0.95 if high else 0.05, "aesthetic": 0.9},
          "class": {"color_mode": "color", "style": "photo", "subjects": 1, "is_photo": False,
                    "has_text": False, "rating": "general"}})
)PY";

// Owns the folder the scripted worker lives in. The script path and the worker's home both point
// into `dir`, so this object has to outlive each worker made from it.
struct WorkerHome {
    gf::test::TempDir dir{"gf-curateapi-worker"};
    std::shared_ptr<worker::PyWorker> make() {
        gf::test::write_file(dir / "worker.py", fake_worker);
        worker::PyWorkerConfig c;
        c.python = "/usr/bin/python3";
        c.script = dir / "worker.py";
        c.home = dir.path();
        // The ceilings on start-up and classification are long, so a slow machine does not fail a
        // run, while the poll period, the backoff and the exit grace are short, so that waiting on
        // them adds little to a test.
        c.limits.ready_period = 100ms;
        c.limits.ready_silence = 60s;
        c.limits.ready_total = 120s;
        c.limits.backoff_base = 300ms;
        c.limits.exit_grace = 1s;
        c.limits.classify_timeout = 60s;
        return std::make_shared<worker::PyWorker>(std::move(c));
    }
};

// Builds a fresh worker and server for each test. The faked search must be in place before the
// first start, because a run begins to query as soon as it is accepted.
class CurateStart : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions opts;
        opts.worker = home.make();
        // Short on purpose: the whole-run test ends by waiting for one keep-alive on a quiet
        // stream.
        opts.keep_alive = std::chrono::milliseconds(300);
        server_ = std::make_unique<CurateServer>(opts);
        // By default a search finds nothing. Tests that need posts, or a search that hangs,
        // register their own reply for the same path, which then takes over.
        server_->up.on("*", "/api/v1/posts", FakeReply::json(R"({"posts":[]})"));
    }
    // The worker is shut down on the runtime that uses it, so this has to happen while the server
    // still exists; the reset comes second. The null check matters because gtest calls TearDown
    // even when SetUp failed half-way.
    void TearDown() override {
        if (server_ && server_->state.curator->worker)
            server_->on_runtime(server_->state.curator->worker->shutdown_worker());
        server_.reset();
    }
    CurateServer& server() { return *server_; }

    // The lookup runs on the server's runtime instead of the test thread, since the handlers work
    // on the same curator state there. The shared pointer keeps the job readable after a later
    // start has replaced it.
    std::shared_ptr<curator::CuratorJob> job_of(const std::string& id) {
        return server().on_runtime(curator::find_job(server().state.curator, id));
    }
    // Posts the form and returns the job behind the id in the reply. A status other than 200 is
    // recorded as a failure but does not return; a refusal such as {"code":...,"error":...} has no
    // id, so at("id") then throws and ends the test.
    std::shared_ptr<curator::CuratorJob> start(const std::string& body) {
        auto r = server().post("/curate/start", body);
        if (r.status != 200) ADD_FAILURE() << body << ": " << r.status << " " << r.body;
        auto id = std::string(json::parse(r.body).at("id").as_string());
        return job_of(id);
    }

    // Declared before the server so that it is destroyed after it: the worker's script and home
    // folder must stay on disk as long as a worker may use them.
    WorkerHome home;
    std::unique_ptr<CurateServer> server_;
};

// A form has to be judged completely before the active run is touched. If the handler cancelled
// first and parsed later, a typing error in a new search would kill the run in progress.
TEST_F(CurateStart, RefusalsLeaveTheActiveRunAlone) {
    auto first = start("dork=cat&classify=0");
    ASSERT_TRUE(first);
    struct Case {
        std::string body;
        std::string reply;
    };
    // A form without the key is DORK_MISSING, while a key with a blank value is a parse error; "+"
    // decodes to a space and so counts as blank too. The \xFF byte is not valid UTF-8 and spoils
    // the form as a whole: dork=cat is there, yet it is reported as missing.
    const Case cases[] = {
        {"", R"({"code":"DORK_MISSING","error":"missing `dork`"})"},
        {"max_pages=3", R"({"code":"DORK_MISSING","error":"missing `dork`"})"},
        {"dork=cat&x=\xFF", R"({"code":"DORK_MISSING","error":"missing `dork`"})"},
        {"dork=", R"({"code":"DORK_PARSE","error":"dork parse error: empty query"})"},
        {"dork=+", R"({"code":"DORK_PARSE","error":"dork parse error: empty query"})"},
        {"dork=source%3Apixiv+cat",
         "{\"code\":\"SOURCE_UNKNOWN\",\"error\":\"unknown source `pixiv` \u2014 available: kemono\"}"},
    };
    for (const auto& c : cases) {
        auto r = server().post("/curate/start", c.body);
        EXPECT_EQ(r.status, 400u) << c.body;
        EXPECT_EQ(r.body, c.reply) << c.body;
    }
    // Three views of the same rule: the job was not cancelled, it is still the active one, and the
    // six refusals left no entry of their own in the job list.
    EXPECT_FALSE(first->is_cancelled());
    EXPECT_EQ(server().get_json("/curate/active").at("id"), json::value(first->id));
    EXPECT_EQ(server().get_json("/curate/jobs").at("jobs").as_array().size(), 1u);
}

// Covers the reply of an accepted start: the id, the planned search branches and the warnings
// about what the plan leaves out.
TEST_F(CurateStart, ReplyCarriesAVersionFourIdAndThePlan) {
    auto r = server().post("/curate/start", "dork=a+b+c&classify=0&dork=statue+genshin");
    ASSERT_EQ(r.status, 200u) << r.body;
    auto v = json::parse(r.body).as_object();
    std::string id(v.at("id").as_string());
    // The third group must begin with 4 and the fourth with 8, 9, a or b, which are the version
    // and variant marks of a random UUID.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << id;
    // The later dork key wins.
    EXPECT_EQ(v.at("branches"), json::parse(R"(["source:default tag:statue"])"));
    EXPECT_EQ(v.at("dropped_branches"), 0);
    // The dork has two tags but the branch above carries one, so the reply has to say that genshin
    // is not part of the upstream query.
    ASSERT_EQ(v.at("warnings").as_array().size(), 1u);
    EXPECT_NE(v.at("warnings").as_array()[0].as_string().find("only `statue` is sent"), json::string::npos);
    // Comparing parsed JSON objects ignores the order of their keys, so the leading key is checked
    // on the raw text.
    EXPECT_TRUE(r.body.starts_with(R"({"branches":)"));
    // The job keeps the full decoded dork, not the shortened form that goes upstream.
    EXPECT_EQ(job_of(id)->dork, "statue genshin");
}

// Walks through the form fields one at a time, then several together, then the environment setting
// that replaces a built-in default.
TEST_F(CurateStart, EveryFieldIsReadOverItsDefaultAndClamped) {
    // A value inherited from the environment would take the place of the default of 10 that is
    // checked here and again by the dedup_bits=x case.
    unsetenv("DEDUP_HAMMING_BITS");
    auto defaults = start("dork=cat");
    ASSERT_TRUE(defaults);
    // The settings are floats and the JSON shows them widened to double, so 0.85f appears as
    // 0.8500000238418579. The reply leaves out dedup_bits and several weights, which is why those
    // are checked on the job itself.
    EXPECT_EQ(server().get_json("/curate/active").at("config"),
              json::parse(R"({"allow_nsfw":false,"classify":true,"max_items":500,"max_pages":10,"min_aesthetic":0.0,)"
                          R"("probe_weight":0.8500000238418579,"region_weight":0.5,"review_band":0.10000000149011612,)"
                          R"("vuzaviz_threshold":0.699999988079071})"));
    EXPECT_EQ(defaults->params.decision, curator::DecisionSettings{});
    EXPECT_EQ(defaults->params.dedup_bits, 10u);
    EXPECT_TRUE(defaults->params.classify);

    using P = curator::CurateParams;
    struct Case {
        std::string form;
        // The predicates compare with float literals because the parsed text must round to the
        // same float: 0.3f widened to double is not equal to the double 0.3.
        std::function<bool(const P&)> holds;
    };
    // Integers that parse are clamped (max_pages 0 to 1, 5000 to 1000); text that does not parse
    // as an unsigned number, such as abc or -3, leaves the default. "%2B20" decodes to "+20" and
    // "+20+" to " 20 ", and both read as 20. Switches match exact spellings: classify goes off for
    // 0, off and false but not for no, FALSE or an empty value. Floats have no range, so 2.5 and
    // -1 pass, but nan, inf and 1e39, which is beyond a float's maximum of about 3.4e38, fall back
    // to the default.
    const Case cases[] = {
        {"max_pages=0", [](const P& p) { return p.max_pages == 1; }},
        {"max_pages=5000", [](const P& p) { return p.max_pages == 1000; }},
        {"max_pages=abc", [](const P& p) { return p.max_pages == 10; }},
        {"max_pages=-3", [](const P& p) { return p.max_pages == 10; }},
        {"max_pages=%2B20", [](const P& p) { return p.max_pages == 20; }},
        {"max_pages=+20+", [](const P& p) { return p.max_pages == 20; }},
        {"max_items=0", [](const P& p) { return p.max_items == 1; }},
        {"max_items=200000", [](const P& p) { return p.max_items == 100000; }},
        {"max_items=777", [](const P& p) { return p.max_items == 777; }},
        {"dedup_bits=40", [](const P& p) { return p.dedup_bits == 16; }},
        {"dedup_bits=0", [](const P& p) { return p.dedup_bits == 0; }},
        {"dedup_bits=x", [](const P& p) { return p.dedup_bits == 10; }},
        {"classify=0", [](const P& p) { return !p.classify; }},
        {"classify=off", [](const P& p) { return !p.classify; }},
        {"classify=false", [](const P& p) { return !p.classify; }},
        {"classify=no", [](const P& p) { return p.classify; }},
        {"classify=FALSE", [](const P& p) { return p.classify; }},
        {"classify=", [](const P& p) { return p.classify; }},
        {"allow_nsfw=yes", [](const P& p) { return !p.decision.allow_nsfw; }},
        {"allow_nsfw=on", [](const P& p) { return p.decision.allow_nsfw; }},
        {"keep_unscored=1", [](const P& p) { return p.decision.keep_unscored; }},
        {"vuzaviz_threshold=nan", [](const P& p) { return p.decision.vuzaviz_threshold == 0.7f; }},
        {"vuzaviz_threshold=inf", [](const P& p) { return p.decision.vuzaviz_threshold == 0.7f; }},
        {"vuzaviz_threshold=2.5", [](const P& p) { return p.decision.vuzaviz_threshold == 2.5f; }},
        {"min_aesthetic=0.25", [](const P& p) { return p.decision.min_aesthetic == 0.25f; }},
        {"probe_weight=-1", [](const P& p) { return p.decision.probe_weight == -1.0f; }},
        {"zeroshot_weight=0.3", [](const P& p) { return p.decision.zeroshot_weight == 0.3f; }},
        {"region_min_coverage=0.4", [](const P& p) { return p.decision.region_min_coverage == 0.4f; }},
        {"min_stone_material=0.2", [](const P& p) { return p.decision.min_stone_material == 0.2f; }},
        {"clip_veto_semantic=0.11", [](const P& p) { return p.decision.clip_veto_semantic == 0.11f; }},
        {"clip_veto_heuristic=0.12", [](const P& p) { return p.decision.clip_veto_heuristic == 0.12f; }},
        {"heur_veto_semantic=0.13", [](const P& p) { return p.decision.heur_veto_semantic == 0.13f; }},
        {"heur_veto_heuristic=0.14", [](const P& p) { return p.decision.heur_veto_heuristic == 0.14f; }},
        {"review_band=0.2", [](const P& p) { return p.decision.review_band == 0.2f; }},
        {"region_weight=abc", [](const P& p) { return p.decision.region_weight == 0.5f; }},
        {"region_weight=1e39", [](const P& p) { return p.decision.region_weight == 0.5f; }},
        {"region_weight=0.75", [](const P& p) { return p.decision.region_weight == 0.75f; }},
    };
    // Each start replaces the job before it, so the parameters are read from the job with the id
    // just returned. The DEDUP_HAMMING_BITS variable stays unset through the whole loop.
    for (const auto& c : cases) {
        auto job = start("dork=cat&" + c.form);
        ASSERT_TRUE(job) << c.form;
        EXPECT_TRUE(c.holds(job->params)) << c.form;
    }

    // The reported config must show the values in force, not the ones typed: max_pages 0 appears
    // as 1, max_items 200000 as 100000, and the nan review band as its default.
    auto shown = start("dork=cat&classify=0&max_pages=0&max_items=200000&allow_nsfw=on&min_aesthetic=0.5&"
                       "vuzaviz_threshold=2.5&probe_weight=0.1&region_weight=0.25&review_band=nan");
    ASSERT_TRUE(shown);
    auto config = server().get_json("/curate/active").at("config");
    EXPECT_EQ(config, json::parse(R"({"allow_nsfw":true,"classify":false,"max_items":100000,"max_pages":1,"min_aesthetic":0.5,)"
                                  R"("probe_weight":0.10000000149011612,"region_weight":0.25,)"
                                  R"("review_band":0.10000000149011612,"vuzaviz_threshold":2.5})"));

    // The variable is read at each start and not once per process: earlier starts in this same
    // test got 10, this one gets 7.
    setenv("DEDUP_HAMMING_BITS", "7", 1);
    auto from_setting = start("dork=cat&classify=0");
    // Cleared before the assertion, because a failing ASSERT_TRUE returns at once and would leave
    // the 7 behind for later tests.
    unsetenv("DEDUP_HAMMING_BITS");
    ASSERT_TRUE(from_setting);
    EXPECT_EQ(from_setting->params.dedup_bits, 7u);
}

// At most one run is active. The cancellation is already visible when the second start has been
// answered, so no waiting is needed before the checks.
TEST_F(CurateStart, ANewStartReplacesAndCancelsTheRunningOne) {
    // A search that never answers keeps the first run going.
    server().up.on("*", "/api/v1/posts", [](const gf::test::RecordedRequest&) {
        FakeReply r;
        // Without the stall the first run could finish on the empty default page, and nothing
        // would be left to cancel.
        r.stall = true;
        return r;
    });
    auto first = start("dork=cat&classify=0");
    auto second = start("dork=dog&classify=0");
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->is_cancelled());
    EXPECT_FALSE(second->is_cancelled());
    // The list is newest first and keeps the replaced run, marked inactive.
    auto jobs = server().get_json("/curate/jobs").at("jobs").as_array();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[0].at("id"), json::value(second->id));
    EXPECT_EQ(jobs[0].at("active"), true);
    EXPECT_EQ(jobs[1].at("id"), json::value(first->id));
    EXPECT_EQ(jobs[1].at("active"), false);
    EXPECT_EQ(server().post_json("/curate/stop", "").at("stopped"), json::value(second->id));
    EXPECT_TRUE(second->is_cancelled());
}

// Builds one post of a search page. For id 2 the title is "cat 2" and the file path "/ab/p2.png",
// which the whole-run test serves under /thumbnail/data; the user and the service are the same for
// each post.
std::string post_json(int id) {
    return R"({"id":")" + std::to_string(id) + R"(","user":"u1","service":"patreon","title":"cat )" +
           std::to_string(id) + R"(","tags":["cat"],"file":{"name":"p.png","path":"/ab/p)" + std::to_string(id) +
           R"(.png"}})";
}

// Follows six posts from search through download and scoring to the decision, first as a live
// subscriber and then as one who arrives after the end.
TEST_F(CurateStart, AWholeRunFollowedOverTheEventStream) {
    constexpr int posts = 6;
    std::string page = "{\"posts\":[";
    for (int i = 1; i <= posts; ++i) page += (i > 1 ? "," : "") + post_json(i);
    page += "]}";
    // The posts come back when `o` is absent or 0, and any other value gets an empty page, so the
    // second page that max_pages=2 allows adds no repeats. The page is captured by value because
    // the handler is kept by the server.
    server().up.on("*", "/api/v1/posts", [page](const gf::test::RecordedRequest& r) {
        auto reply = FakeReply::json(r.param("o").value_or("0") == "0" ? page : R"({"posts":[]})");
        reply.delay = std::chrono::milliseconds(300);  // time to subscribe before the first hit
        return reply;
    });
    for (int i = 1; i <= posts; ++i) {
        std::string path = "/thumbnail/data/ab/p" + std::to_string(i) + ".png";
        server().up.on("*", path, FakeReply::text(gf::test::png_bytes("image " + std::to_string(i)), 200, "image/png"));
    }

    auto r = server().post("/curate/start", "dork=cat&max_pages=2");
    ASSERT_EQ(r.status, 200u) << r.body;
    std::string id(json::parse(r.body).at("id").as_string());
    SseClient reader(server().port(), "/curate/events?job=" + id, {}, 60s);

    // This first status is the snapshot a subscriber gets on connecting. It is read outside the
    // loop, so the check for "status" in `names` further down proves that live updates are sent as
    // well.
    auto snap = reader.next_event();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->event, "status");

    std::map<std::string, std::vector<std::string>> stages;
    std::vector<std::string> names;
    std::optional<json::object> done;
    // Ends at the done event; a stream that closes or falls silent before it fails the assertion
    // instead of looping on.
    while (!done) {
        auto ev = reader.next_event();
        ASSERT_TRUE(ev) << "stream ended before done";
        names.push_back(ev->event);
        auto v = json::parse(ev->data).as_object();
        // The payload repeats its event name, as the first key. Failures are the exception: they
        // travel as job_error while the data says "error".
        if (ev->event != "job_error") { EXPECT_EQ(v.begin()->key(), "event"); }
        EXPECT_EQ(v.at("event"), json::value(ev->event == "job_error" ? std::string("error") : ev->event));
        if (ev->event == "item") stages[std::string(v.at("id").as_string())].push_back(std::string(v.at("stage").as_string()));
        if (ev->event == "job_error") ADD_FAILURE() << ev->data;
        if (ev->event == "done") done = v.at("stats").as_object();
    }
    // Has to be an ASSERT, since stages.begin() is dereferenced below and needs at least one item.
    ASSERT_EQ(stages.size(), static_cast<std::size_t>(posts));
    for (auto& [item, seen] : stages) {
        EXPECT_EQ(seen.back(), "classified") << item;
        // Stages may repeat or be skipped but must not go backwards: matched, downloaded,
        // classified has ranks 0, 1, 2 and passes, while downloaded before matched has 1, 0 and
        // fails.
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end(), [](const std::string& a, const std::string& b) {
            auto rank = [](const std::string& s) { return s == "matched" ? 0 : s == "downloaded" ? 1 : 2; };
            return rank(a) < rank(b);
        })) << item;
    }
    EXPECT_EQ(done->at("finished"), true);
    EXPECT_EQ(done->at("classified"), posts);
    // The two counts add up to all six posts, so no classified item is left undecided.
    EXPECT_EQ(done->at("kept").as_int64() + done->at("rejected").as_int64(), posts);
    // The script gives 0.95 to even posts and 0.05 to odd ones, on either side of the default
    // threshold of 0.7. Its hashes repeat one hex digit 13 times, so two different posts differ in
    // at least 13 bits, more than the default 10 for duplicates.
    EXPECT_GE(done->at("kept").as_int64(), 1);
    EXPECT_GE(done->at("rejected").as_int64(), 1);
    EXPECT_NE(std::find(names.begin(), names.end(), "status"), names.end());

    // After the run: a manual decision still reaches the open stream and moves the counters.
    auto kept_before = done->at("kept").as_int64();
    std::string some_item = stages.begin()->first;
    // The item's present state is looked up first so that the decision below surely reverses it;
    // repeating the same state would leave the counters where they are.
    auto item_keep = server().on_runtime(read_item(job_of(id), some_item))->kept();
    // A decision without keep=1 means reject. A kept item is therefore posted with its id alone
    // and lowers the kept count by one, a rejected one gets keep=1 and raises it.
    ASSERT_EQ(server().post("/curate/decide", "id=" + some_item + (item_keep ? "" : "&keep=1")).status, 200u);
    auto ev = reader.next_event();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->event, "decision");
    auto after = server().get_json("/curate/active").at("stats");
    EXPECT_EQ(after.at("kept").as_int64(), kept_before + (item_keep ? -1 : 1));
    EXPECT_EQ(server().get_json("/curate/active").at("finished"), true);

    // A fresh subscriber gets the finished snapshot: every item once, at its final stage.
    SseClient late(server().port(), "/curate/events?job=" + id);
    auto late_status = late.next_event();
    ASSERT_TRUE(late_status);
    EXPECT_NE(late_status->data.find(R"("finished":true)"), std::string::npos);
    // The run's log comes first, as the live stream had it.
    auto item = late.next_event();
    std::size_t replayed = 0;
    // Leaves `item` holding the first event that is not a log line, which is why the next loop
    // reads a new event only from its second round on.
    for (; item && item->event == "log"; item = late.next_event()) ++replayed;
    EXPECT_GT(replayed, 0u);
    for (int i = 0; i < posts; ++i) {
        if (i > 0) item = late.next_event();
        ASSERT_TRUE(item);
        EXPECT_EQ(item->event, "item");
        // The item reversed by hand is among these and still says classified: a manual decision
        // changes the verdict, not the stage.
        EXPECT_EQ(json::parse(item->data).at("stage"), "classified");
    }
    // With the snapshot used up, the next thing on the stream must be the keep-alive, due after
    // the 300 ms set in SetUp.
    auto quiet = late.next();
    ASSERT_TRUE(quiet);
    EXPECT_TRUE(quiet->keep_alive);
}

}  // namespace
}  // namespace gf::handlers::test
