#include "modes/frame/udp_runtime.hpp"

#include <pthread.h>
#include <sys/socket.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "core/text.hpp"
#include "modes/frame/ticker.hpp"

namespace corvanta::frame {

UdpRuntime::UdpRuntime(logging::Logger logger, const Clock& clock, Values values)
    : log_(std::move(logger)), clock_(clock), values_(std::move(values)), lifecycle_(values_.mode_key) {}

UdpRuntime::~UdpRuntime() {
  // Reached on the worker itself when it let go last (nothing to wait for), or on another thread
  // after the worker has left its function (only the thread's own teardown is left).
  std::thread t;
  {
    std::lock_guard l(worker_mu_);
    t = std::move(worker_);
  }
  reap(std::move(t));
}

void UdpRuntime::reap(std::thread t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}

Status UdpRuntime::start() {
  std::optional<net::UdpSocket> socket;
  auto open = [&]() -> Status {
    auto s = net::UdpSocket::bind(values_.listen_addr, kReadDeadline);
    if (!s) {
      return fail("listen " + values_.mode_key + " " + values_.listen_what + " " + quote(values_.listen_addr) + ": " +
                  s.error().message());
    }
    socket.emplace(std::move(*s));
    ensure_receive_buffer(*socket);
    std::lock_guard l(bound_mu_);
    bound_ = socket->local_endpoint();
    return {};
  };
  auto launch = [&](Lifecycle::Run run) -> Status {
    log_.info(values_.mode_key + " runtime started", {{values_.log_listen_key, values_.listen_addr}});
    std::shared_ptr<UdpRuntime> self = shared_from_this();
    try {
      std::thread previous;
      {
        std::lock_guard l(worker_mu_);
        previous = std::move(worker_);
      }
      // A worker of an earlier run has ended its run already (else we would not be starting).
      reap(std::move(previous));
      std::thread t([self, run = std::move(run), sock = std::move(*socket)]() mutable {
        self->work(std::move(run), std::move(sock));
      });
      std::lock_guard l(worker_mu_);
      worker_ = std::move(t);
      return {};
    } catch (const std::system_error& e) {
      // No thread: the run token died with the lambda, which ended the run (and closed the socket).
      return fail("start " + values_.mode_key + " runtime worker: " + e.what());
    }
  };
  return lifecycle_.start(open, launch);
}

Status UdpRuntime::stop() {
  auto st = lifecycle_.stop(kStopWait);
  if (st) {
    // The run is over; joining waits only for the thread's own teardown (its thread-local
    // state), so nothing of the worker outlives a successful stop. A start may have come in
    // since: its worker is then the one stored, and it is not ours to wait for (that start
    // reaps the old thread itself). While no run is current, the stored thread has finished
    // its run; start stores a new one only while its run is current.
    std::thread t;
    {
      std::lock_guard l(worker_mu_);
      if (!lifecycle_.running()) t = std::move(worker_);
    }
    reap(std::move(t));
  }
  return st;
}

void UdpRuntime::ensure_receive_buffer(net::UdpSocket& socket) const {
  auto granted = socket.request_receive_buffer(net::kRuntimeReceiveBuffer);
  // Linux reports twice what it books for data; half of it is what a burst can fill.
  if (!granted || *granted / 2 < net::kRuntimeReceiveBuffer) {
    log_.warn(values_.mode_key + " receive buffer capped",
              {{"requested_bytes", net::kRuntimeReceiveBuffer}, {"granted_bytes", granted ? *granted / 2 : 0}});
  }
}

net::Endpoint UdpRuntime::local_endpoint() const {
  std::lock_guard l(bound_mu_);
  return bound_;
}

void UdpRuntime::handle(std::span<const std::uint8_t> datagram, const net::Endpoint& from, Outbox& outbox) {
  {
    std::unique_lock l(mu_);
    ++counters_.packets_in;
  }
  on_datagram(datagram, from, Instant::now(clock_), outbox);
}

void UdpRuntime::dispatch(std::span<const std::uint8_t> datagram, const net::Endpoint& from,
                          net::DatagramWriter& writer) {
  // Each calling thread reuses its own outbox, as the worker does.
  thread_local Outbox outbox;
  handle(datagram, from, outbox);
  transmit(outbox, writer);
}

void UdpRuntime::reply(const Sender& s, std::span<const std::uint8_t> bytes) {
  s.outbox.add_copy(s.endpoint, bytes, Traffic::control);
}

void UdpRuntime::count_control_in() {
  std::unique_lock l(mu_);
  ++counters_.control_in;
}

void UdpRuntime::count_parse_error() {
  std::unique_lock l(mu_);
  ++counters_.parse_errors;
}

bool UdpRuntime::admit_traffic_record(const Instant& now) {
  const RecordLimiter::Verdict v = traffic_records_.admit(now.steady);
  report_left_out(v.left_out);
  return v.write;
}

void UdpRuntime::report_left_out(std::uint64_t count) const {
  if (count == 0) return;
  log_.warn(values_.mode_key + " log records left out", {{"count", count}});
}

void UdpRuntime::run_keepalive(net::DatagramWriter& writer) {
  thread_local Outbox outbox;
  keepalive_tick(writer, outbox);
}

void UdpRuntime::keepalive_tick(net::DatagramWriter& writer, Outbox& outbox) {
  on_keepalive(Instant::now(clock_), outbox);
  transmit(outbox, writer);
}

RuntimeSnapshot UdpRuntime::snapshot_locked(std::size_t client_count, std::size_t active_streams) const {
  RuntimeSnapshot s;
  s.running = lifecycle_.running();
  s.listen.push_back(ListenAddress{values_.listen_key, values_.listen_addr});
  s.client_count = client_count;
  s.stats.counters = counters_;
  s.stats.active_streams = active_streams;
  s.stats.keys = values_.stats_keys;
  return s;
}

void UdpRuntime::work(Lifecycle::Run run, net::UdpSocket socket) {
  // Named so that profilers (and the relay load driver) can find the worker.
  std::string name = (values_.mode_key + (values_.timer_thread ? "-timer" : "-worker")).substr(0, 15);
  pthread_setname_np(pthread_self(), name.c_str());

  if (values_.timer_thread) {
    serve_timers(run, socket);
  } else {
    read_loop(run, socket);
  }
  log_.info(values_.mode_key + " runtime stopping");
  socket.close();
  {
    std::lock_guard l(bound_mu_);
    bound_ = net::Endpoint();
  }
  // Dropping `run` (the caller's copy goes with this frame) ends the run; the state itself may
  // be released right after, on this thread.
}

void UdpRuntime::read_loop(const Lifecycle::Run& run, net::UdpSocket& socket) {
  // Datagrams are read in batches but handled one by one, whole and in arrival order, exactly as
  // single reads would hand them over; what they produce is written after the last of them (see
  // the header). Batching only saves the system calls.
  net::ReceiveBatch batch(values_.read_buffer);
  Outbox outbox;
  // Without a timer thread the reader serves the timers between reads.
  std::optional<Ticker> cleanup;
  std::optional<Ticker> keepalive;
  if (!values_.timer_thread) {
    cleanup.emplace(clock_, values_.cleanup_every);
    if (values_.keepalive_every > std::chrono::nanoseconds::zero()) keepalive.emplace(clock_, values_.keepalive_every);
  }
  // Stop need not wait out the read deadline: shutting the socket's reading side down wakes
  // the read at once (it then returns nothing, which is not a datagram). The writing side
  // stays open, so the datagram in hand when the stop comes still gets its answers and
  // relayed copies out.
  std::stop_callback wake(run.stop_token(), [&socket] { ::shutdown(socket.fd(), SHUT_RD); });
  for (;;) {
    auto n = socket.receive_batch(batch);
    if (run.stop_requested()) break;
    if (n) {
      ServeRead(
          batch, *n, outbox,
          [&](std::span<const std::uint8_t> datagram, const net::Endpoint& from) { handle(datagram, from, outbox); },
          [&] { transmit(outbox, socket); });
    }
    if (keepalive && keepalive->due()) keepalive_tick(socket, outbox);
    if (cleanup && cleanup->due()) run_cleanup_tick();
  }
}

void UdpRuntime::run_cleanup_tick() {
  on_cleanup(Instant::now(clock_));
  report_left_out(traffic_records_.take_left_out(clock_.steady_now()));
}

void UdpRuntime::serve_timers(const Lifecycle::Run& run, net::UdpSocket& socket) {
  // The timers count from before the first datagram can be read: a session that links at
  // once gets its first keepalive one period after the run began, however late this thread
  // comes to its loop.
  Outbox outbox;
  Ticker cleanup(clock_, values_.cleanup_every);
  std::optional<Ticker> keepalive;
  if (values_.keepalive_every > std::chrono::nanoseconds::zero()) keepalive.emplace(clock_, values_.keepalive_every);
  std::thread reader;
  try {
    reader = std::thread([this, &run, &socket] {
      std::string name = (values_.mode_key + "-reader").substr(0, 15);
      pthread_setname_np(pthread_self(), name.c_str());
      read_loop(run, socket);
    });
  } catch (const std::system_error& e) {
    // Without its reader the run is useless: end it at once.
    log_.error(values_.mode_key + " runtime reader failed to start", {logging::err(e.what())});
    return;
  }
  std::mutex mu;
  std::condition_variable_any cv;
  const std::stop_token token = run.stop_token();
  while (!token.stop_requested()) {
    // Sleep until the next tick is due on the runtime's clock, but at most one read deadline:
    // a manual clock moves without waking anyone, and this keeps its ticks as prompt as the
    // reader's.
    SteadyTime next = cleanup.next_due();
    if (keepalive) next = std::min(next, keepalive->next_due());
    const auto wait = std::clamp<std::chrono::nanoseconds>(next - clock_.steady_now(), std::chrono::nanoseconds::zero(),
                                                           kReadDeadline);
    {
      std::unique_lock l(mu);
      cv.wait_for(l, token, wait, [] { return false; });
    }
    if (token.stop_requested()) break;
    if (keepalive && keepalive->due()) keepalive_tick(socket, outbox);
    if (cleanup.due()) run_cleanup_tick();
  }
  reader.join();
}

}  // namespace corvanta::frame
