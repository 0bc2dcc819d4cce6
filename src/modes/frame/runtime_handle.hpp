#pragma once
// The public handle of every mode's runtime: a movable owner of the shared state that the
// run's threads hold too, so a handle may be dropped or replaced while a stopped run is still
// finishing. Dropping or overwriting a handle whose runtime runs cancels the run without
// waiting. Every operation may be called from any thread.
//
// A mode's Runtime derives from RuntimeHandle (or, for a state built on UdpRuntime, from
// UdpRuntimeHandle) and states only what its handle has besides: its constructor, its
// settings and names, its own endpoints. The state stays a type of the mode's .cpp, so the
// members here are defined in runtime_handle_impl.hpp, which only that .cpp includes, and it
// instantiates the handle for its state explicitly.

#include <memory>
#include <span>
#include <vector>

#include "core/error.hpp"
#include "modes/frame/read_models.hpp"
#include "net/endpoint.hpp"
#include "net/udp_socket.hpp"

namespace corvanta::frame {

template <class State, class Client, class Stream>
class RuntimeHandle {
 public:
  ~RuntimeHandle();
  RuntimeHandle(RuntimeHandle&&) noexcept;
  RuntimeHandle& operator=(RuntimeHandle&&) noexcept;
  RuntimeHandle(const RuntimeHandle&) = delete;
  RuntimeHandle& operator=(const RuntimeHandle&) = delete;

  // Ends the run and waits for it, at most 5 s ("timeout waiting for <mode> runtime
  // shutdown"); no error when stopped.
  Status stop();

  // Consistent copies under the runtime's read lock.
  RuntimeSnapshot snapshot() const;
  std::vector<Client> clients() const;
  std::vector<Stream> streams() const;

  // The cleanup the run serves on its timer. For tests, fuzzers and benchmarks.
  void run_cleanup();

 protected:
  explicit RuntimeHandle(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// The handle of a runtime that serves one UDP socket (frame::UdpRuntime).
template <class State, class Client, class Stream>
class UdpRuntimeHandle : public RuntimeHandle<State, Client, Stream> {
 public:
  // Opens the socket and starts the run; no error when running. The failure text is
  // "listen <mode> udp \"<addr>\": <cause>".
  Status start();

  // The bound address while running (the kernel's port for port 0); empty while stopped.
  net::Endpoint local_endpoint() const;

  // One datagram exactly as the run handles it, the answers and copies going to `writer`.
  // For tests, fuzzers and benchmarks; safe from any thread, also while the run goes on.
  void handle_datagram(std::span<const std::uint8_t> datagram, const net::Endpoint& from,
                       net::DatagramWriter& writer);

 protected:
  using RuntimeHandle<State, Client, Stream>::RuntimeHandle;

  // The keepalive the timer sends, through `writer`; a mode that sends keepalives makes it
  // public as send_keepalives.
  void send_keepalives(net::DatagramWriter& writer);
};

}  // namespace corvanta::frame
