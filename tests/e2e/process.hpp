#pragma once
// A child process for the end-to-end tests: the server binary started with arguments and extra
// environment, its standard output and error written to files, signalled and waited for.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvanta::testing {

class ChildProcess {
 public:
  // Where the child's standard output goes.
  enum class Stdout {
    file,         // `out_dir`/stdout.txt
    closed_pipe,  // a pipe whose reading end is already closed: every write fails (EPIPE)
  };

  // Starts `binary` with `args`; `env` entries ("NAME=value") are added to the inherited
  // environment. Output goes to `out_dir`/stdout.txt and stderr.txt. The child starts with
  // SIGPIPE at its default action, whatever the test runner set.
  ChildProcess(const std::string& binary, const std::vector<std::string>& args,
               const std::vector<std::string>& env, const std::filesystem::path& out_dir,
               Stdout stdout_to = Stdout::file)
      : stdout_path_(out_dir / "stdout.txt"), stderr_path_(out_dir / "stderr.txt") {
    std::vector<std::string> argv_s{binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e != nullptr; ++e) env_s.emplace_back(*e);
    env_s.insert(env_s.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);

    int pipe_fds[2] = {-1, -1};
    if (stdout_to == Stdout::closed_pipe && ::pipe(pipe_fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::signal(SIGPIPE, SIG_DFL);
      int out = -1;
      if (stdout_to == Stdout::closed_pipe) {
        ::close(pipe_fds[0]);
        out = pipe_fds[1];
      } else {
        out = ::open(stdout_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      }
      int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(out, 1);
      ::dup2(err, 2);
      ::execve(binary.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (stdout_to == Stdout::closed_pipe) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
    }
  }

  ~ChildProcess() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // The exit code once the process has ended within `limit` (a signal death gives 128 + the
  // signal); nothing when it still runs.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (exit_code_) return exit_code_;
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exit_code_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  bool running() { return !wait(std::chrono::milliseconds(0)); }

  std::string out() const { return read(stdout_path_); }
  std::string err() const { return read(stderr_path_); }

 private:
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

}  // namespace corvanta::testing

namespace corvanta::e2e {

// The password of the bootstrap account "admin" on the servers these tests start.
inline constexpr const char* kBootstrapPassword = "e2e-bootstrap-password";

}  // namespace corvanta::e2e
