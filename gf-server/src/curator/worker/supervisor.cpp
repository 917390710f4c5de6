// Starting, stopping and reaping the worker process.
#include "curator/worker/worker_state.hpp"

#include "core/awake_clock.hpp"
#include "core/os_error.hpp"
#include "core/platform.hpp"
#include "gf/async/race.hpp"
#include "gf/base/utf8.hpp"
#include "gf/log/log.hpp"

#include <algorithm>

namespace gf::worker {
namespace {

using Clock = std::chrono::steady_clock;

// Upper limit on waiting for the stderr reader after a failed start; a process that inherited the
// pipe could hold it open long after the worker has gone.
constexpr auto stderr_drain_limit = std::chrono::seconds(3);

// With home "/app", "py/worker.py" becomes "/app/py/worker.py"; absolute paths, and all paths when
// home is empty, come back unchanged.
std::filesystem::path resolve_against(const std::filesystem::path& home, const std::filesystem::path& p) {
    if (p.is_absolute() || home.empty()) return p;
    return home / p;
}

std::filesystem::path resolve_interpreter(const PyWorkerConfig& config) {
    const std::string& text = config.python;
    std::filesystem::path p(text);
    if (text.find('/') != std::string::npos || text.find('\\') != std::string::npos) return resolve_against(config.home, p);
    return p;  // empty, or a bare command name for the PATH search
}

bool regular_file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);  // follows links; errors count as absent
}

std::int64_t whole_seconds(Clock::duration d) {
    return d.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

// Ends with the TimedOut error once the worker has been silent or slow too long;
// the ready signal races it. Measured in awake time: a pause of the server
// while the worker loads is neither silence nor slowness of the worker.
asio::awaitable<WorkerError> ready_watch(std::shared_ptr<LastActivity> activity, Clock::time_point start,
                                         WorkerLimits limits) {
    // The loop has no other way out than the error: when the ready signal comes first, the race
    // abandons it. Limits are looked at once per period, so with the defaults a silence of 180 s
    // is noticed up to about 5 s late.
    for (;;) {
        co_await core::awake_sleep_for(limits.ready_period);
        auto now = core::awake_now();
        Clock::time_point last;
        {
            std::lock_guard lock(activity->mu);
            last = activity->at;
        }
        // Can be slightly negative, because the stderr reader may record new output after now was
        // taken; whole_seconds shows that as 0.
        auto silent = now - last;
        auto total = now - start;
        if (silent >= limits.ready_silence || total >= limits.ready_total) {
            co_return WorkerError{ErrorKind::TimedOut,
                                  "worker did not signal ready (silent for " + std::to_string(whole_seconds(silent)) +
                                      "s, " + std::to_string(whole_seconds(total)) +
                                      "s total) — on a cold HuggingFace cache the first run downloads ~1.7 GB of "
                                      "CLIP weights; check the worker log"};
        }
    }
}

// Owns the child until its exit has been collected. The handle has to live that long, since
// dropping it kills the child.
asio::awaitable<void> reap_task(core::Child child) {
    auto wait = child.wait();
    auto outcome = co_await std::move(wait);
    (void)outcome;
}

asio::awaitable<void> grace_reap_task(core::Child child, Clock::duration grace) {
    auto wait = child.wait();
    auto ended_op = core::with_awake_timeout(std::move(wait), grace);
    auto ended = co_await std::move(ended_op);
    // An empty result means the grace ran out, and a result holding an error means the wait
    // failed. Neither shows an exit, so both go on to the kill and a second wait that collects the
    // child.
    if (ended && *ended) co_return;
    child.terminate();
    auto final_wait = child.wait();
    auto outcome = co_await std::move(final_wait);
    (void)outcome;
}

std::optional<std::string> newest_tail_line(const StderrTail& tail) {
    std::lock_guard lock(tail.mu);
    if (tail.lines.empty()) return std::nullopt;
    return tail.lines.back();
}

// Takes the slot's worker out and closes its request table.
asio::awaitable<std::optional<RunningWorker>> take_worker(PyWorker::Shared& s) {
    std::optional<RunningWorker> taken;
    {
        auto lock = s.slot.lock();
        auto slot = co_await std::move(lock);
        // Emptying the slot under its lock gives the worker to one caller only; a second one finds
        // nothing and returns. A start in progress holds this lock, so the call waits until that
        // start has ended. The stdout reader, which later sees the pipe close, no longer finds its
        // generation here and leaves the status alone.
        taken = std::exchange(*slot, std::nullopt);
    }
    if (taken) {
        auto lock = taken->in_flight->lock();
        auto table = co_await std::move(lock);
        table->clear();  // every waiting reply channel closes unsent
    }
    co_return taken;
}

}  // namespace

core::Environment worker_environment(const PyWorkerConfig& config, const std::optional<std::filesystem::path>& probe) {
    core::Environment env = core::python_script_environment(config.dotenv_keys);
    // Later assignments win: extra_env overrides the inherited values, and the lines below
    // override extra_env. Without a chosen probe, a VUZAVIZ_PROBE given in extra_env stays.
    for (const auto& [key, value] : config.extra_env) env[key] = value;
    // Unbuffered output lets the ready line and the log lines arrive when they are printed, which
    // the silence limit relies on. UTF-8 is needed because the stdout reader drops lines in any
    // other encoding.
    env["PYTHONUNBUFFERED"] = "1";
    env["PYTHONIOENCODING"] = "utf-8";
    if (probe) env["VUZAVIZ_PROBE"] = probe->string();
    // The native pixel statistics built with the program; a path set by the
    // user or a test wins. The worker says which one it measures with.
    if (!env.contains(pixel_core_env))
        if (auto core = platform::bundled_library(pixel_core_library)) env[pixel_core_env] = core->string();
    return env;
}

void reap_child(const asio::any_io_executor& ex, core::Child child) {
    asio::co_spawn(ex, reap_task(std::move(child)), asio::detached);
}

void reap_child_after(const asio::any_io_executor& ex, core::Child child, Clock::duration grace) {
    // The timeout race needs a strand on a runtime of several threads.
    asio::co_spawn(asio::make_strand(ex), grace_reap_task(std::move(child), grace), asio::detached);
}

PyWorker::PyWorker(PyWorkerConfig config) : s_(std::make_shared<Shared>()) {
    s_->config = std::move(config);
}

// Readers may still be running at this point. They hold the shared state weakly and share
// ownership only of the tail, the request table and the like, so they do not keep it alive.
PyWorker::~PyWorker() = default;

const std::string& PyWorker::python() const { return s_->config.python; }
const std::filesystem::path& PyWorker::script() const { return s_->config.script; }

std::filesystem::path PyWorker::resolved_python() const { return resolve_interpreter(s_->config); }

namespace {

// A refusal to start now: shutting down, or down and still backing off.
asio::awaitable<std::optional<WorkerError>> start_refused(PyWorker::Shared& s) {
    // shutdown_worker sets this flag before it asks for the slot, so a start that was queued
    // behind it for the slot lock is refused here.
    if (s.shutting_down.load()) co_return WorkerError{ErrorKind::WouldBlock, "server is shutting down"};
    auto lock = s.status.lock();
    auto status = co_await std::move(lock);
    if (status->state != WorkerState::Down) co_return std::nullopt;
    // After three failed starts in a row time alone no longer allows another. This also keeps the
    // shift below small: with a base of 5 s the wait is 5, 10 or 20 s for 0, 1 or 2 failures.
    // Refusals bypass start_failed, so asking again neither lengthens the wait nor replaces the
    // last error.
    if (status->failures >= 3) co_return WorkerError{ErrorKind::WouldBlock, "worker down (backoff)"};
    auto wait = s.config.limits.backoff_base * (1u << status->failures);
    if (Clock::now() - status->since < wait) co_return WorkerError{ErrorKind::WouldBlock, "worker down (backoff)"};
    co_return std::nullopt;
}

// A failed start: kept as the last error, counted towards the backoff.
asio::awaitable<std::expected<void, WorkerError>> start_failed(PyWorker::Shared& s, WorkerError e) {
    {
        std::lock_guard lock(s.last_error_mu);
        s.last_error = e.message;
    }
    auto lock = s.status.lock();
    auto status = co_await std::move(lock);
    // Zero failures with Down means that a running worker was lost, so the first failed start
    // after that counts as 1, just as from Idle. With 2 already counted this gives 3, and
    // start_refused then stops retrying.
    std::uint32_t failures = status->state == WorkerState::Down ? status->failures + 1 : 1;
    *status = WorkerStatus{WorkerState::Down, failures, Clock::now()};
    if (failures >= 3)
        log::error(log_target, "Python worker failed to start " + std::to_string(failures) +
                                   " times — staying in no-score mode until you fix it and hit restart");
    co_return std::unexpected(std::move(e));
}

// The detection model the worker is told to load, if one was chosen.
asio::awaitable<std::optional<std::filesystem::path>> chosen_probe(PyWorker::Shared& s) {
    std::optional<std::string> probe_text;
    {
        auto lock = s.probe_path.lock();
        auto probe = co_await std::move(lock);
        probe_text = *probe;
    }
    if (!probe_text) co_return std::nullopt;
    log::info(log_target, "worker will load this detection model", {log::display("probe", *probe_text)});
    co_return resolve_against(s.config.home, *probe_text);
}

// The readers of one spawn, and the ends its start waits on.
struct Wiring {
    core::Pipe stdin_pipe;
    // Shared by the stdout reader, which looks up the request for each result, and the running
    // worker in the slot. Both must hold the same table, or replies would find no receiver.
    std::shared_ptr<InFlight> in_flight = std::make_shared<InFlight>();
    std::shared_ptr<LastActivity> activity = std::make_shared<LastActivity>();
    // Carries true for the ready line and false when stdout ends before it; it closes without a
    // value if the sender is dropped.
    async::OneshotReceiver<bool> ready;
    async::OneshotReceiver<bool> stderr_done;
};

std::expected<Wiring, WorkerError> wire_child(const std::shared_ptr<PyWorker::Shared>& sp, core::Child& child,
                                              const std::shared_ptr<Generation>& generation,
                                              const asio::any_io_executor& ex) {
    auto in_pipe = child.take_stdin();
    auto out_pipe = child.take_stdout();
    auto err_pipe = child.take_stderr();
    if (!in_pipe) return std::unexpected(WorkerError{ErrorKind::Other, "no stdin on child"});
    if (!out_pipe) return std::unexpected(WorkerError{ErrorKind::Other, "no stdout on child"});
    Wiring w{std::move(*in_pipe)};
    // Silence is counted from the spawn until the first output on stderr moves this time forward.
    w.activity->at = core::awake_now();
    auto stderr_channel = async::oneshot<bool>();
    w.stderr_done = std::move(stderr_channel.second);
    // Without a stderr pipe the sender is dropped at once, so a later wait on stderr_done ends
    // immediately instead of running into the drain limit.
    if (err_pipe)
        asio::co_spawn(ex, worker_stderr_reader(std::move(*err_pipe), sp->tail, w.activity, std::move(stderr_channel.first)),
                       asio::detached);
    else
        stderr_channel.first = {};
    auto ready_channel = async::oneshot<bool>();
    w.ready = std::move(ready_channel.second);
    // The reader takes sp as a weak pointer, so a worker that keeps running does not keep the
    // supervisor's state alive.
    asio::co_spawn(ex, worker_stdout_reader(std::move(*out_pipe), sp, w.in_flight, std::move(ready_channel.first), generation),
                   asio::detached);
    return w;
}

// Nothing when the worker signalled ready; else why not.
asio::awaitable<std::optional<WorkerError>> ready_or_why(PyWorker::Shared& s, Wiring& w) {
    auto start = core::awake_now();
    auto receive = w.ready.receive();
    auto watch = ready_watch(w.activity, start, s.config.limits);
    auto outcome_op = async::race(std::move(receive), std::move(watch));
    auto outcome = co_await std::move(outcome_op);
    // Index 1 is the watch, which finishes only with an error. Otherwise the signal decides: no
    // value means a closed channel, true means ready, and false means that the worker's output
    // ended first.
    if (outcome.index() == 1) co_return std::get<1>(std::move(outcome));
    const std::optional<bool>& signal = std::get<0>(outcome);
    if (!signal) co_return WorkerError{ErrorKind::Other, "ready signal channel closed"};
    if (*signal) co_return std::nullopt;
    // The two pipes end together, but their readers run apart: let the
    // stderr reader file the last words before quoting them.
    auto last_words = w.stderr_done.receive();
    auto drained = core::with_awake_timeout(std::move(last_words), stderr_drain_limit);
    co_await std::move(drained);
    // worker_fix_hint recognises this failure by these opening words, so the quoted message has to
    // come after them.
    std::string message = "worker exited before signaling ready";
    if (auto last = newest_tail_line(*s.tail)) message += " — last message: " + *last;
    co_return WorkerError{ErrorKind::Other, std::move(message)};
}

}  // namespace

// Starts one worker and waits until it is ready. The caller holds the slot lock throughout, which
// keeps starts from overlapping, and it must check for itself whether the slot is already filled.
// On failure the slot is left untouched; every failure past the refusal check is recorded through
// start_failed.
asio::awaitable<std::expected<void, WorkerError>> ensure_worker(const std::shared_ptr<PyWorker::Shared>& sp,
                                                                 SlotGuard& slot) {
    PyWorker::Shared& s = *sp;
    auto refusal = start_refused(s);
    if (auto refused = co_await std::move(refusal)) co_return std::unexpected(std::move(*refused));

    std::filesystem::path python = resolve_interpreter(s.config);
    std::filesystem::path script = resolve_against(s.config.home, s.config.script);
    log::info(log_target, "spawning Python worker",
              {log::display("python", base::lossy_utf8(python.native())), log::display("script", base::lossy_utf8(script.native()))});
    // Checked before spawning, because an interpreter given an absent script would start and exit,
    // and the error would then blame the loading instead of the path.
    if (!regular_file_exists(script)) {
        auto f = start_failed(s, WorkerError{ErrorKind::NotFound, "worker script not found: " + base::lossy_utf8(script.native())});
        co_return co_await std::move(f);
    }
    auto probe_op = chosen_probe(s);
    std::optional<std::filesystem::path> probe = co_await std::move(probe_op);

    core::ChildOptions options;
    options.program = python;
    options.args = {"-u", script.string()};
    options.env = worker_environment(s.config, probe);
    if (!s.config.home.empty()) options.working_dir = s.config.home;
    auto ex = co_await asio::this_coro::executor;
    auto spawning = core::spawn_child_async(ex, options);
    auto spawned = co_await std::move(spawning);
    if (!spawned) {
        auto f = start_failed(s, WorkerError{error_kind(spawned.error()), "could not start `" + base::lossy_utf8(python.native()) +
                                                                          "`: " + core::os_error_text(spawned.error())});
        co_return co_await std::move(f);
    }
    core::Child child = std::move(*spawned);
    auto generation = std::make_shared<Generation>();
    // Taken before the readers start, since the stdout reader compares it with the slot when its
    // pipe ends and must not clear a successor. Failed starts use up a number too.
    generation->number = s.next_generation.fetch_add(1);
    auto wired = wire_child(sp, child, generation, ex);
    if (!wired) {
        auto f = start_failed(s, std::move(wired.error()));
        co_return co_await std::move(f);
    }
    auto ready = ready_or_why(s, *wired);
    if (auto why = co_await std::move(ready)) {
        auto f = start_failed(s, std::move(*why));
        co_return co_await std::move(f);  // the child dies with its handle
    }

    log::info(log_target, "Python worker ready");
    *slot = RunningWorker{std::move(child), std::move(wired->stdin_pipe), std::move(wired->in_flight), std::move(generation)};
    {
        // The slot lock is still held here, so the order is slot, then status, as in the stdout
        // reader's final step. Code that holds the status must release it before asking for the
        // slot, or the two could wait on each other forever.
        auto lock = s.status.lock();
        auto status = co_await std::move(lock);
        *status = WorkerStatus{WorkerState::Up, 0, {}};
    }
    s.classify_timeouts.store(0);
    {
        std::lock_guard lock(s.last_error_mu);
        s.last_error.reset();
    }
    co_return std::expected<void, WorkerError>{};
}

// Kills without grace and returns before the exit is collected, which happens in a detached task.
// The status is left as it was, so a caller that wants the worker to count as down sets that
// first.
asio::awaitable<void> PyWorker::stop_worker() {
    auto take = take_worker(*s_);
    auto taken = co_await std::move(take);
    if (!taken) co_return;
    if (!taken->child.exited()) taken->child.terminate();
    auto ex = co_await asio::this_coro::executor;
    reap_child(ex, std::move(taken->child));
}

asio::awaitable<void> PyWorker::kill_wedged() {
    {
        auto lock = s_->status.lock();
        auto status = co_await std::move(lock);
        // Set before stop_worker clears the request table, so requests that wake up already find
        // the worker down. Zero failures gives the shortest backoff; a worker that is already down
        // keeps its count and time, so a repeated call does not restart the wait.
        if (status->state != WorkerState::Down) *status = WorkerStatus{WorkerState::Down, 0, Clock::now()};
    }
    auto stop = stop_worker();
    co_await std::move(stop);
}

asio::awaitable<void> PyWorker::shutdown_worker() {
    // Has to come before the slot is emptied: otherwise a waiting request could start a new worker
    // in between, and nothing would stop that one.
    s_->shutting_down.store(true);
    auto take = take_worker(*s_);
    auto taken = co_await std::move(take);
    if (!taken) co_return;
    {
        // The end of its input is the worker's cue to exit, so the pipe must be closed before the
        // wait; left open, it would let the whole grace pass.
        core::Pipe closing = std::move(taken->stdin_pipe);
        boost::system::error_code ignored;
        closing.close(ignored);
    }
    core::Child& child = taken->child;
    auto wait = child.wait();
    auto ended_op = core::with_awake_timeout(std::move(wait), s_->config.limits.exit_grace);
    auto ended = co_await std::move(ended_op);
    if (ended && *ended) {
        log::info(log_target, "Python worker exited");
        co_return;
    }
    if (ended) {
        // The wait itself failed: no exit was seen, so the child must not outlive us.
        log::warn(log_target, "could not wait for the Python worker — killing it",
                  {log::display("error", ended->error().message())});
        child.terminate();
        co_return;
    }
    log::info(log_target, "Python worker did not exit in time — killing it");
    if (!child.terminate()) {
        auto final_wait = child.wait();
        auto outcome = co_await std::move(final_wait);
        (void)outcome;
    }
}

}  // namespace gf::worker
