#pragma once
// The processes a child started, found and ended together with it. A child
// (a training script) may start helpers that fork again, leave its process
// group or even start a session of their own; all of them count as its
// descendants when they are in its group, below it in the process tree, or
// carry the mark the child's environment was given.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace gf::core {

// "NAME=VALUE": the environment entry that marks a child's descendants.
std::string new_process_mark(std::string_view name);

// Every live process of this user (the server itself never) that descends
// from `root`: in its process group, below it in the tree, or carrying
// `mark` in its environment.
std::vector<pid_t> find_descendants(pid_t root, std::string_view mark);

// SIGTERM to every descendant, SIGKILL to those still there after `grace`,
// polling meanwhile; the ones that passed to this process (as a subreaper)
// are reaped. Blocking. The number found.
std::size_t end_descendants(pid_t root, std::string_view mark, std::chrono::milliseconds grace);

}  // namespace gf::core
