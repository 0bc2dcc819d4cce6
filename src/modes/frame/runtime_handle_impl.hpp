/*
 * Forwards the handle's operations to the state it shares with the run, and requests a stop when a
 * handle is destroyed or overwritten. The handle holds one shared reference, so dropping it does
 * not destroy a state that others still hold. A moved-from handle holds no state: it may be
 * destroyed or assigned to, but the forwarding calls dereference state_ unchecked and must not be
 * made on it.
 */
#pragma once
// The members of RuntimeHandle and UdpRuntimeHandle, for the .cpp of a mode, where its state
// type is complete. That .cpp instantiates the handle for its state explicitly, outside the
// mode's namespace:
//   template class corvanta::frame::RuntimeHandle<corvanta::m17::RuntimeState, ...>;

#include "modes/frame/runtime_handle.hpp"

namespace corvanta::frame {

template <class State, class Client, class Stream>
RuntimeHandle<State, Client, Stream>::RuntimeHandle(std::shared_ptr<State> state) : state_(std::move(state)) {}

template <class State, class Client, class Stream>
RuntimeHandle<State, Client, Stream>::~RuntimeHandle() {
  // Null after a move. The request does not wait for the run to finish; stop() is the call that
  // does.
  if (state_) state_->request_stop();
}

// Moving empties the source's pointer, so destroying the source later does not stop the run the
// new handle now owns.
template <class State, class Client, class Stream>
RuntimeHandle<State, Client, Stream>::RuntimeHandle(RuntimeHandle&&) noexcept = default;

template <class State, class Client, class Stream>
RuntimeHandle<State, Client, Stream>& RuntimeHandle<State, Client, Stream>::operator=(RuntimeHandle&& o) noexcept {
  // Without this test, moving a handle onto itself would stop its own run.
  if (this != &o) {
    // The request has to come before the assignment, after which this handle can no longer reach
    // the old state.
    if (state_) state_->request_stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

template <class State, class Client, class Stream>
Status RuntimeHandle<State, Client, Stream>::stop() {
  return state_->stop();
}

template <class State, class Client, class Stream>
RuntimeSnapshot RuntimeHandle<State, Client, Stream>::snapshot() const {
  return state_->snapshot();
}

template <class State, class Client, class Stream>
std::vector<Client> RuntimeHandle<State, Client, Stream>::clients() const {
  return state_->clients();
}

template <class State, class Client, class Stream>
std::vector<Stream> RuntimeHandle<State, Client, Stream>::streams() const {
  return state_->streams();
}

template <class State, class Client, class Stream>
void RuntimeHandle<State, Client, Stream>::run_cleanup() {
  state_->run_cleanup();
}

template <class State, class Client, class Stream>
Status UdpRuntimeHandle<State, Client, Stream>::start() {
  // The base class depends on the template parameters, so state_ is found only through this->.
  return this->state_->start();
}

template <class State, class Client, class Stream>
net::Endpoint UdpRuntimeHandle<State, Client, Stream>::local_endpoint() const {
  return this->state_->local_endpoint();
}

template <class State, class Client, class Stream>
void UdpRuntimeHandle<State, Client, Stream>::handle_datagram(std::span<const std::uint8_t> datagram,
                                                              const net::Endpoint& from,
                                                              net::DatagramWriter& writer) {
  this->state_->dispatch(datagram, from, writer);
}

template <class State, class Client, class Stream>
void UdpRuntimeHandle<State, Client, Stream>::send_keepalives(net::DatagramWriter& writer) {
  this->state_->run_keepalive(writer);
}

}  // namespace corvanta::frame
