// The process entry: the one option, the bootstrap configuration, the root logger, the stop
// signals, the application object, and the exit code.
//
// Exit codes: 0 after an orderly stop (also when the shutdown overran its deadline) and after
// "-h"/"-help"; 1 when the configuration cannot be loaded, the application cannot be built,
// or its run fails; 2 for a command line that cannot be parsed.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <stop_token>
#include <thread>

#include "app/app.hpp"
#include "config/options.hpp"
#include "core/allocator.hpp"
#include "logging/logger.hpp"

#ifndef CORVANTA_VERSION
#define CORVANTA_VERSION "dev"
#endif

namespace {

using namespace corvanta;

// SIGINT and SIGTERM, taken by one thread with sigwait. The first one requests the stop;
// later ones are taken and dropped, so they neither hasten nor abort a shutdown in progress.
// Construct it before any other thread starts: the signals are blocked in the constructing
// thread, and every thread started afterwards inherits that mask, so no thread is ever
// interrupted by them.
class StopSignals {
 public:
  StopSignals() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    watcher_ = std::thread([this] { watch(); });
  }

  // Ends the watch: the watcher is woken with a signal addressed to it alone.
  ~StopSignals() {
    released_.store(true);
    pthread_kill(watcher_.native_handle(), SIGTERM);
    watcher_.join();
  }

  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  std::stop_token token() const { return stop_.get_token(); }

 private:
  void watch() {
    for (;;) {
      int sig = 0;
      if (sigwait(&set_, &sig) != 0) continue;
      if (released_.load()) return;
      stop_.request_stop();  // no effect after the first time
    }
  }

  sigset_t set_;
  std::stop_source stop_;
  std::atomic<bool> released_{false};
  std::thread watcher_;
};

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists: connections come and go on threads of their own, and what they
  // free must gather where it can be given back (core/allocator.hpp, core/memory_return.hpp).
  ArrangeAllocator();
  // A write to a peer or log reader that has gone must fail with EPIPE where it happens, not end
  // the process: sockets already send with MSG_NOSIGNAL, but standard output is a plain write.
  ::signal(SIGPIPE, SIG_IGN);
  auto command_line = config::ParseCommandLine(argc, argv);
  if (!command_line) {
    std::fputs(command_line.error().message.c_str(), stderr);
    return command_line.error().code;
  }
  auto cfg = config::LoadStartupConfig(*command_line);
  if (!cfg) {
    std::fputs(cfg.error().message.c_str(), stderr);
    return cfg.error().code;
  }

  const logging::Logger root = logging::Logger::New(cfg->logging.level, cfg->logging.format);
  StopSignals signals;

  auto application = app::App::New(root, CORVANTA_VERSION, *cfg);
  if (!application) {
    root.error("failed to initialize application", {logging::err(application.error())});
    return 1;
  }
  if (auto st = (*application)->Run(signals.token()); !st) {
    root.error("application exited with error", {logging::err(st.error())});
    return 1;
  }
  return 0;
}
