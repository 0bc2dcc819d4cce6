/*
 * Runs a callable on a new detached pthread by passing a heap-allocated Start through the thread
 * argument. SpawnDetached owns the Start until pthread_create succeeds; from then on trampoline
 * owns it and frees it when the body returns.
 */
#include "modes/frame/threads.hpp"

#include <pthread.h>

#include <memory>
#include <string>

namespace corvanta::frame {

namespace {

struct Start {
  std::string name;
  std::function<void()> body;
};

void* trampoline(void* arg) {
  std::unique_ptr<Start> start(static_cast<Start*>(arg));
  pthread_setname_np(pthread_self(), start->name.c_str());
  start->body();
  return nullptr;
}

}  // namespace

std::size_t SmallThreadStack() {
#if defined(__SANITIZE_ADDRESS__)
  return 1024 * 1024;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return 1024 * 1024;
#else
  return 256 * 1024;
#endif
#else
  return 256 * 1024;
#endif
}

bool SpawnDetached(std::string_view name, std::function<void()> body) {
  // Linux limits a thread name to 16 bytes including the terminator, and pthread_setname_np
  // rejects a longer one, hence the cut to 15.
  auto start = std::make_unique<Start>(Start{std::string(name.substr(0, 15)), std::move(body)});
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, SmallThreadStack());
  pthread_t t;
  const int rc = pthread_create(&t, &attr, trampoline, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  // The new thread may already have freed the Start, so the pointer is only dropped here, not
  // read.
  start.release();  // the thread owns it now
  return true;
}

}  // namespace corvanta::frame
