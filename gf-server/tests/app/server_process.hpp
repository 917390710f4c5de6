#pragma once
// The built gleanfold program started as a child with its own environment,
// its standard streams captured, for tests of the whole process.
#include "support/program.hpp"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace gf::test {

using namespace std::chrono_literals;

class ServerProcess {
public:
    // `env` is the whole environment of the child; `cwd` its working folder.
    ServerProcess(std::map<std::string, std::string> env, const std::filesystem::path& cwd,
                  const std::filesystem::path& program = gleanfold_binary());
    ~ServerProcess();  // kills a child still running
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Generous guards: a loaded CI machine is slow, a failure shows as false.
    bool wait_stdout(const std::string& text, std::chrono::milliseconds limit = 30s);
    bool wait_stderr(const std::string& text, std::chrono::milliseconds limit = 30s);
    // The exit status, or -(signal) when a signal ended it; nullopt when still running after `limit`.
    std::optional<int> wait_exit(std::chrono::milliseconds limit = 30s);

    void signal(int sig);
    void write_stdin(const std::string& text);
    void close_stdin();

    std::string out();
    std::string err();

private:
    bool wait_for(const std::string& (ServerProcess::*buffer)() const, const std::string& text,
                  std::chrono::milliseconds limit);
    const std::string& out_ref() const { return out_; }
    const std::string& err_ref() const { return err_; }
    void read_loop(int fd, std::string* target);

    pid_t pid_ = -1;
    int stdin_fd_ = -1;
    std::mutex mu_;
    std::condition_variable changed_;
    std::string out_, err_;
    bool out_closed_ = false, err_closed_ = false;
    std::optional<int> status_;
    std::thread out_reader_, err_reader_;
};

}  // namespace gf::test
