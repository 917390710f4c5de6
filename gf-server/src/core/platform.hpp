#pragma once
// Everything that depends on the operating system (Linux here): console
// control signals, opening the browser, the executable path, the interpreter
// layout of a Python install, descriptor flags.
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gf::platform {

// The path of the running program as it was at start-up (prepare_process
// asks), when the system tells it.
std::optional<std::filesystem::path> executable_path();
// The same, or the system's error text.
std::expected<std::filesystem::path, std::string> locate_executable();

// The shared library `name` as the build installs it beside the program
// (lib/ next to the program's bin/ folder), when the program's path is known.
std::optional<std::filesystem::path> bundled_library(std::string_view name);

// The arguments the running program was started with, its name left out,
// each exactly as it arrived (empty ones and ones with blanks included).
std::vector<std::string> running_arguments();

// The signals that stand for the console control events: Ctrl+C (SIGINT),
// Ctrl+Break (SIGQUIT), window closed (SIGHUP), logoff or shutdown (SIGTERM).
std::vector<int> console_signals();

// Gives the console signals back to their default action, so that a second
// Ctrl+C after the shutdown began ends the process at once.
void restore_default_console_signals();

// Once at start: a write to a closed pipe or socket must give EPIPE rather
// than end the process, and the program's own path is noted.
void prepare_process();

// A child that is started and then left to run on its own: it outlives the
// server, keeps only the standard streams (never a socket or the catalog), and
// is reaped in the background while the server still runs.
struct DetachedStart {
    std::filesystem::path program;  // a bare name is looked up on PATH
    std::vector<std::string> args;
    std::optional<std::map<std::string, std::string>> env;  // none: the server's own
    std::optional<std::filesystem::path> working_dir;
    bool null_stdin = false;  // keeps the console's input for the server
};

// The error is the text of a failed start (a program that cannot be executed
// counts as failed).
std::expected<void, std::string> start_detached(const DetachedStart& start);

// Hands a URL, a folder or a file to the desktop's opener (xdg-open, with an
// argument vector) without waiting for it.
std::expected<void, std::string> open_in_desktop(const std::string& target);
inline std::expected<void, std::string> open_browser(const std::string& url) { return open_in_desktop(url); }

// Replaces the opener program (tests record the openings instead of starting
// a desktop program).
void set_desktop_opener(std::filesystem::path program);

// The interpreter inside a virtual environment, and inside an embedded Python
// folder, of the app folder.
std::filesystem::path venv_python(const std::filesystem::path& home);
std::filesystem::path embedded_python(const std::filesystem::path& home);
// The command name the program search resolves when nothing else was found.
std::string system_python_command();

// Makes the server the parent of last resort of its descendants: a process
// that a child started and then left (even in a session of its own) stays
// within the server's reach instead of passing to the system, so it can be
// found and ended with the step that made it. Idempotent.
void become_child_subreaper();

// Sets FD_CLOEXEC on a descriptor created without it.
void set_close_on_exec(int fd);

}  // namespace gf::platform
