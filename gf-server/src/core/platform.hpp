#pragma once
// Everything that depends on the operating system (Linux here): console
// control signals, opening the browser, the executable path, the interpreter
// layout of a Python install, descriptor flags.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace gf::platform {

// The path of the running program, when the system tells it.
std::optional<std::filesystem::path> executable_path();

// The signals that stand for the console control events: Ctrl+C (SIGINT),
// Ctrl+Break (SIGQUIT), window closed (SIGHUP), logoff or shutdown (SIGTERM).
std::vector<int> console_signals();

// Gives the console signals back to their default action, so that a second
// Ctrl+C after the shutdown began ends the process at once.
void restore_default_console_signals();

// Once at start: a write to a closed pipe or socket must give EPIPE rather
// than end the process.
void prepare_process();

// Starts the desktop's URL opener (xdg-open) with an argument vector and does
// not wait for it; the child is reaped in the background. The error is the
// text of a failed start.
std::expected<void, std::string> open_browser(const std::string& url);

// The interpreter inside a virtual environment, and inside an embedded Python
// folder, of the app folder.
std::filesystem::path venv_python(const std::filesystem::path& home);
std::filesystem::path embedded_python(const std::filesystem::path& home);
// The command name the program search resolves when nothing else was found.
std::string system_python_command();

// Sets FD_CLOEXEC on a descriptor created without it.
void set_close_on_exec(int fd);

}  // namespace gf::platform
