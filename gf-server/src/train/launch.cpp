/*
 * Starts a training step as a Python child process and hands its output to background tasks.
 * launch_training holds the status write lock from the running check until the child is in its
 * slot, so two launches cannot both pass the check. A refusal returns before the status is
 * changed. After a successful spawn the per-step state is reset, the start event is sent, and
 * start_tasks begins the readers and the waiter that later empties the slot.
 */
#include "train/launch.hpp"

#include "core/os_error.hpp"
#include "core/paths.hpp"
#include "core/platform.hpp"
#include "core/process_tree.hpp"
#include "gf/base/utf8.hpp"
#include "train/child_env.hpp"
#include "train/child_waiter.hpp"
#include "train/stream_reader.hpp"

#include <cerrno>

namespace gf::train {

namespace {

constexpr std::string_view step_mark_name = "GF_TRAIN_STEP";

constexpr const char* busy_message = "A training step is already running. Wait for it to finish or press Stop.";

std::string path_text(const std::filesystem::path& p) { return base::lossy_utf8(p.native()); }

// The error_code form does not throw; a path that cannot be examined counts as missing.
bool regular_file_exists(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::is_regular_file(p, ec);
}

void start_tasks(const asio::any_io_executor& ex, std::shared_ptr<TrainState> state, std::optional<core::Pipe> out,
                 std::optional<core::Pipe> err) {
    std::vector<std::shared_ptr<async::LatchedNotifier>> readers;
    auto start_reader = [&](std::optional<core::Pipe>& pipe, const char* name) {
        auto finished = std::make_shared<async::LatchedNotifier>();
        // A missing pipe sets its notifier at once, or the waiter would sit out its drain limit
        // for a reader that never ran.
        if (pipe) asio::co_spawn(asio::make_strand(ex), train_stream_reader(state, std::move(*pipe), name, finished),
                                 asio::detached);
        else finished->set();
        readers.push_back(std::move(finished));
    };
    start_reader(out, "stdout");
    start_reader(err, "stderr");
    asio::co_spawn(asio::make_strand(ex), train_child_waiter(std::move(state), std::move(readers)), asio::detached);
}

}  // namespace

// Meant for display: nothing is quoted, so a script named "a b.py" shows as "python -u a b.py".
// The child receives its arguments as a list instead.
std::string command_text(const std::string& python, const std::string& script, const std::vector<std::string>& args) {
    std::string text = python + " -u " + script;
    for (const auto& a : args) text += " " + a;
    return text;
}

asio::awaitable<std::expected<void, LaunchRefusal>> launch_training(std::shared_ptr<TrainState> state,
                                                                    TrainLaunch launch) {
    const TrainKindInfo& info = train_kind_info(launch.kind);
    const TrainConfig& config = state->config();
    auto ex = co_await asio::this_coro::executor;

    std::optional<core::Pipe> out, err;
    {
        auto op = state->status.write();
        auto status = co_await std::move(op);
        // The waiter clears running only after helpers have ended and output has drained, so a
        // launch can still be refused shortly after the child itself has exited.
        if (status->running) co_return std::unexpected(LaunchRefusal{busy_message});

        std::filesystem::path script = config.scripts_dir / std::string(info.script);
        std::string script_text = path_text(script);
        if (!regular_file_exists(script))
            co_return std::unexpected(LaunchRefusal{"The training script is missing: " + script_text +
                                                    ". Reinstall the app or check PY_DIR in config.env."});

        if (writes_summary(launch.kind)) {
            std::error_code ec;
            // The waiter reads this path when the step ends. A file left from an earlier step
            // would pass for this step's results if the script ended without writing its own.
            std::filesystem::remove(state->summary_path(), ec);
            launch.args.push_back("--json-out");
            launch.args.push_back(path_text(state->summary_path()));
        }
        // Built after the --json-out pair is added, so the command shown includes it.
        std::string command = command_text(state->python(), script_text, launch.args);

        core::ChildOptions options;
        options.program = core::resolve_python(state->python(), config.home);
        options.args = {"-u", script.string()};
        options.args.insert(options.args.end(), launch.args.begin(), launch.args.end());
        options.env = training_environment(config.hidden_env);
        // Helpers the script starts inherit the mark, whatever group or
        // session they move to, and pass to the server when left behind.
        platform::become_child_subreaper();
        const std::string mark = core::new_process_mark(step_mark_name);
        // The mark is a single name=value text: X=7 would give the key X and the value 7. The step
        // record keeps it whole.
        const auto eq = mark.find('=');
        options.env[mark.substr(0, eq)] = mark.substr(eq + 1);
        if (!config.home.empty()) options.working_dir = config.home;
        options.in = core::Stdio::null;
        auto spawning = core::spawn_child_async(ex, options);
        auto spawned = co_await std::move(spawning);
        if (!spawned) {
            // The script was found above, so ENOENT is taken to mean the interpreter is missing.
            if (spawned.error() == std::error_code(ENOENT, std::system_category()))
                co_return std::unexpected(LaunchRefusal{"Python was not found (`" + state->python() +
                                                        "`). Install Python and the app's requirements, or set "
                                                        "PY_WORKER in config.env."});
            co_return std::unexpected(
                LaunchRefusal{"Could not start " + script_text + ": " + core::os_error_text(spawned.error())});
        }
        {
            std::lock_guard lock(state->step_mutex);
            state->step = StepProcesses{spawned->pid(), mark};
        }
        // The pipes leave the child before it moves into the slot, so the readers own them
        // independently of its lifetime.
        out = spawned->take_stdout();
        err = spawned->take_stderr();
        // A stop request left over from before would make the waiter report this step as stopped.
        state->stop_requested.store(false);

        state->log.clear();
        // The new step's results are its own: an earlier step's summary is
        // not shown under it.
        *status = TrainStatus{};
        status->running = true;
        status->kind = std::string(info.key);
        status->label = std::string(info.label);
        status->started = unix_now();
        status->command = std::move(command);

        // The slot must be filled before start_tasks runs, because the waiter gives
        // no_child_process for an empty one. The child lock is taken here with status already
        // held, so code needing both must keep that order.
        auto cop = state->child.lock();
        auto slot = co_await std::move(cop);
        *slot = std::move(*spawned);
    }
    // Every line of the new step follows its `start`: the readers begin only now.
    state->events.send(TrainStart{std::string(info.label)});
    start_tasks(ex, std::move(state), std::move(out), std::move(err));
    co_return std::expected<void, LaunchRefusal>{};
}

}  // namespace gf::train
