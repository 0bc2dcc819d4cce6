#include "modes/qelb/runtime.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "core/text.hpp"
#include "modes/frame/listener_runtime.hpp"
#include "modes/frame/outbox.hpp"
#include "modes/frame/session_table.hpp"
#include "modes/frame/stream_conn.hpp"
#include "modes/frame/stream_table.hpp"
#include "modes/frame/wire.hpp"
#include "net/tcp_listener.hpp"

namespace corvanta::qelb {

namespace {

using frame::Instant;
using frame::Lifecycle;
using frame::Outbox;
using frame::Traffic;

constexpr std::chrono::seconds kCleanupEvery{30};
constexpr std::chrono::seconds kSessionExpiry{120};
constexpr std::string_view kRoom = "room";
constexpr std::size_t kStreamReadBuffer = 2048;

struct PeerSession : frame::PeerCore {  // endpoint: where UDP replies go
  Transport transport = Transport::udp;
  std::string remote_addr;
  std::shared_ptr<Conn> conn;  // stream transports only
  bool authed = false;
};

struct StreamState : frame::StreamCore {};

// Where a reply or a copy goes, copied out of a session under the lock.
struct Target {
  Transport transport = Transport::udp;
  net::Endpoint endpoint;
  std::shared_ptr<Conn> conn;
};

// What one reader thread reuses from packet to packet.
struct Scratch {
  std::string key;
  Outbox outbox;
  std::vector<std::shared_ptr<Conn>> conns;
};

void make_key(std::string& out, Transport t, std::string_view addr) {
  out.assign(TransportName(t));
  out += '|';
  out.append(addr);
}

// A TCP connection as the sessions see it: each packet behind its 2-byte length.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(std::shared_ptr<frame::StreamConn> stream) : stream_(std::move(stream)) {}
  bool send_packet(Bytes packet) override {
    auto prefix = TCPFramePrefix(packet.size());
    if (!prefix) return false;
    const iovec parts[2] = {{prefix->data(), prefix->size()},
                            {const_cast<std::uint8_t*>(packet.data()), packet.size()}};
    return stream_->write_all(parts);
  }
  void close() override { stream_->wake(); }

 private:
  std::shared_ptr<frame::StreamConn> stream_;
};

}  // namespace

std::string_view TransportName(Transport t) {
  switch (t) {
    case Transport::udp: return "udp";
    case Transport::tcp: return "tcp";
    case Transport::tls: return "tls";
    case Transport::dtls: return "dtls";
    case Transport::ws: return "ws";
    case Transport::wss: return "wss";
  }
  return "udp";
}

// The shared state behind a Runtime handle, held by the handle and by every thread of a run.
// mu_ (frame::ListenerRuntime) guards sessions_, streams_ and counters_; udp_mu_ guards the
// socket and bound addresses of the current run. cfg_, name_ and passphrase_ never change.
class Runtime::State final : public frame::ListenerRuntime {
 public:
  State(logging::Logger logger, Config cfg, const Clock& clock, std::size_t max_connections)
      : ListenerRuntime(std::move(logger), clock, Values{"qelb", kCleanupEvery, max_connections}),
        cfg_(std::move(cfg)),
        name_(CallsignFromString(cfg_.name)),
        passphrase_(trim(cfg_.shared_passphrase)) {}

  const Config& config() const { return cfg_; }

  Status start_checked() {
    if (running()) return {};
    if (cfg_.udp_listen_addr.empty() || cfg_.tcp_listen_addr.empty()) {
      return fail("qelb udp and tcp listen addresses are required");
    }
    if ((!cfg_.tls_listen_addr.empty() || !cfg_.dtls_listen_addr.empty() || !cfg_.wss_listen_addr.empty()) &&
        (cfg_.cert_file.empty() || cfg_.key_file.empty())) {
      return fail("qelb cert_file and key_file are required when tls, dtls, or wss listen addresses are configured");
    }
    return start();
  }

  net::Endpoint udp_endpoint() const {
    std::lock_guard l(udp_mu_);
    return udp_bound_;
  }
  net::Endpoint tcp_endpoint() const {
    std::lock_guard l(udp_mu_);
    return tcp_bound_;
  }

  // ---- read models ----

  RuntimeSnapshot snapshot() const {
    std::shared_lock l(mu_);
    RuntimeSnapshot s;
    s.running = running();
    s.listen = {{"udp_listen", cfg_.udp_listen_addr}, {"tcp_listen", cfg_.tcp_listen_addr},
                {"tls_listen", cfg_.tls_listen_addr}, {"dtls_listen", cfg_.dtls_listen_addr},
                {"ws_listen", cfg_.ws_listen_addr},   {"wss_listen", cfg_.wss_listen_addr}};
    s.client_count = sessions_.size();
    s.stats.counters = counters_;
    s.stats.active_streams = streams_.size();
    s.stats.keys = frame::StatsKeys::auth_rejects;
    return s;
  }

  std::vector<ClientSnapshot> clients() const {
    std::vector<ClientSnapshot> out;
    {
      std::shared_lock l(mu_);
      out.reserve(sessions_.size());
      for (const auto& [key, s] : sessions_.entries()) {
        out.push_back(ClientSnapshot{s.callsign, std::string(TransportName(s.transport)), s.remote_addr,
                                     s.connected_at.wall, s.last_seen_at.wall, s.authed});
      }
    }
    // Byte order of the transport names ("dtls" < "tcp" < "tls" < "udp" < "ws" < "wss"), then of
    // the addresses: not the order of the keys, where "wss|" would come before "ws|".
    std::sort(out.begin(), out.end(), [](const ClientSnapshot& a, const ClientSnapshot& b) {
      return a.transport != b.transport ? a.transport < b.transport : a.remote_addr < b.remote_addr;
    });
    return out;
  }

  std::vector<StreamSnapshot> streams() const {
    std::shared_lock l(mu_);
    std::vector<StreamSnapshot> out;
    out.reserve(streams_.size());
    for (const StreamState* s : streams_.sorted_by_id()) {
      out.push_back(
          StreamSnapshot{s->id, s->sender, s->callsign, s->started_at.wall, s->last_frame_at.wall, s->frames});
    }
    return out;
  }

  // ---- the protocol ----

  // One packet from one client. `udp` carries replies and copies to UDP sessions (none while
  // the runtime has no socket).
  void handle(Transport t, const net::Endpoint& from, const std::shared_ptr<Conn>& conn, Bytes bytes,
              net::DatagramWriter* udp) {
    thread_local Scratch sc;
    auto parsed = ParsePacketView(bytes);
    if (!parsed) {
      std::unique_lock l(mu_);
      ++counters_.packets_in;
      ++counters_.parse_errors;
      return;
    }
    const PacketView& p = *parsed;
    const Instant now = Instant::now(clock_);
    const net::AddressText addr(from);
    make_key(sc.key, t, addr.view());
    const std::string_view key = sc.key;
    switch (p.type) {
      case PacketType::Connect: return on_connect(p, t, from, addr.view(), key, conn, now, udp, sc);
      case PacketType::Auth: return on_auth(p, key, now, udp, sc);
      case PacketType::Ping: return on_ping(key, now, udp, sc);
      case PacketType::Voice:
      case PacketType::VoiceEnd: return on_voice(p, bytes, key, now, udp, sc);
      case PacketType::Pong: {
        std::unique_lock l(mu_);
        ++counters_.packets_in;
        ++counters_.control_in;
        if (PeerSession* s = sessions_.find(key)) s->last_seen_at = now;
        return;
      }
      case PacketType::Disconnect: return on_disconnect(key);
      default: {
        std::unique_lock l(mu_);
        ++counters_.packets_in;
        ++counters_.control_in;
        return;
      }
    }
  }

  void end_stream_connection(Transport t, const net::Endpoint& from, const Conn* conn) {
    std::string key;
    make_key(key, t, net::AddressText(from).view());
    std::unique_lock l(mu_);
    PeerSession* s = sessions_.find(key);
    // Only this connection's own session: a later connection from the same address that has
    // sent its Connect meanwhile owns the session now.
    if (s == nullptr || (conn != nullptr && s->conn.get() != conn)) return;
    remove_session_locked(key);
    ++counters_.disconnects;
  }

  // Closes the connection of every stream session; the readers then remove the sessions.
  void close_all_stream_sessions() {
    std::vector<std::shared_ptr<Conn>> conns;
    {
      std::shared_lock l(mu_);
      for (const auto& [k, s] : sessions_.entries()) {
        if (s.conn) conns.push_back(s.conn);
      }
    }
    for (const auto& c : conns) c->close();
  }

  // ---- transports ----

  // The UDP socket: its reader thread, and the writer every other reader uses for UDP targets.
  class UdpListener final : public frame::Listener {
   public:
    UdpListener(State* state, std::shared_ptr<net::UdpSocket> socket) : state_(state), socket_(std::move(socket)) {}
    std::string thread_name() const override { return "qelb-udp"; }
    void wake() override { ::shutdown(socket_->fd(), SHUT_RD); }
    void serve(Lifecycle::Run run) override {
      std::vector<std::uint8_t> buffer(kMaxPacket);
      net::Endpoint from;
      for (;;) {
        auto n = socket_->receive(buffer, from);
        if (run.stop_requested()) break;
        if (n) state_->handle(Transport::udp, from, nullptr, Bytes(buffer.data(), *n), socket_.get());
      }
    }

   private:
    State* state_;  // kept alive by the thread that serves this listener
    std::shared_ptr<net::UdpSocket> socket_;
  };

  // A TCP acceptor: a reader thread per accepted connection, within the connection bound.
  class StreamAcceptor final : public frame::Listener {
   public:
    StreamAcceptor(State* state, Transport t, net::TcpListener listener)
        : state_(state), transport_(t), listener_(std::move(listener)) {}
    std::string thread_name() const override { return "qelb-" + std::string(TransportName(transport_)) + "-accept"; }
    void wake() override { listener_.wake(); }
    void serve(Lifecycle::Run run) override {
      for (;;) {
        auto accepted = listener_.accept();
        if (run.stop_requested()) {
          if (accepted) ::close(accepted->fd);
          break;
        }
        if (!accepted) {
          // Out of descriptors or memory: give the readers a moment to release some instead of
          // spinning on the same failure.
          if (accepted.error() != std::errc::invalid_argument) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        auto stream = std::make_shared<frame::StreamConn>(accepted->fd, accepted->peer);
        std::shared_ptr<Conn> conn = std::make_shared<TcpConn>(stream);
        State* state = state_;
        const Transport t = transport_;
        // Beyond the bound (or without a thread) the connection is closed at once: `stream`
        // is the last owner of the descriptor when this iteration ends.
        state_->spawn_connection(run, "qelb-" + std::string(TransportName(t)) + "-conn",
                                 [state, t, stream, conn](const Lifecycle::Run& r) {
                                   state->read_stream(r, t, stream, conn);
                                 });
      }
    }

   private:
    State* state_;
    Transport transport_;
    net::TcpListener listener_;
  };

  // The reader of one TCP connection: frames in, packets handled in order, until the peer
  // leaves, breaks the framing or the run ends.
  void read_stream(const Lifecycle::Run& run, Transport t, const std::shared_ptr<frame::StreamConn>& stream,
                   const std::shared_ptr<Conn>& conn) {
    {
      std::stop_callback wake(run.stop_token(), [&stream] { stream->wake(); });
      std::uint8_t buffer[kStreamReadBuffer];
      TCPDeframer deframer;
      bool end = false;
      while (!end) {
        auto n = stream->read(buffer);
        if (!n || *n == 0) break;
        deframer.append(Bytes(buffer, *n));
        for (;;) {
          auto frame = deframer.next();
          if (!frame) {
            std::unique_lock l(mu_);
            ++counters_.parse_errors;
            end = true;
            break;
          }
          if (!*frame) break;
          auto udp = current_udp();
          handle(t, stream->peer(), conn, **frame, udp.get());
        }
        if (run.stop_requested()) end = true;
      }
    }
    end_stream_connection(t, stream->peer(), conn.get());
    stream->close();
  }

 protected:
  Status open_listeners(std::vector<std::shared_ptr<frame::Listener>>& opened) override {
    auto udp = net::UdpSocket::bind(cfg_.udp_listen_addr);
    if (!udp) return fail("listen qelb udp " + quote(cfg_.udp_listen_addr) + ": " + udp.error().message());
    auto socket = std::make_shared<net::UdpSocket>(std::move(*udp));
    opened.push_back(std::make_shared<UdpListener>(this, socket));

    auto tcp = net::TcpListener::listen(cfg_.tcp_listen_addr);
    if (!tcp) return fail("listen qelb tcp " + quote(cfg_.tcp_listen_addr) + ": " + tcp.error().message());
    const net::Endpoint tcp_bound = tcp->local_endpoint();
    opened.push_back(std::make_shared<StreamAcceptor>(this, Transport::tcp, std::move(*tcp)));

    // The encrypted and WebSocket transports are not served by this build: an instance
    // configured with one fails to start instead of running without it.
    struct Optional {
      const char* name;
      const std::string& addr;
    };
    for (const Optional& o : {Optional{"tls", cfg_.tls_listen_addr}, Optional{"dtls", cfg_.dtls_listen_addr},
                              Optional{"ws", cfg_.ws_listen_addr}, Optional{"wss", cfg_.wss_listen_addr}}) {
      if (!o.addr.empty()) {
        return fail("listen qelb " + std::string(o.name) + " " + quote(o.addr) + ": transport not supported yet");
      }
    }

    std::lock_guard l(udp_mu_);
    udp_ = socket;
    udp_bound_ = socket->local_endpoint();
    tcp_bound_ = tcp_bound;
    return {};
  }

  void on_started() override {
    log_.info("qelb runtime started", {{"udp_listen", cfg_.udp_listen_addr},
                                        {"tcp_listen", cfg_.tcp_listen_addr},
                                        {"tls_listen", cfg_.tls_listen_addr},
                                        {"dtls_listen", cfg_.dtls_listen_addr},
                                        {"ws_listen", cfg_.ws_listen_addr},
                                        {"wss_listen", cfg_.wss_listen_addr}});
  }

  void on_cleanup(const Instant& now) override {
    std::unique_lock l(mu_);
    sessions_.expire_silent(now.steady, kSessionExpiry, [&](std::string_view key, PeerSession& s) {
      if (s.conn) s.conn->close();  // a wake, not a write: fine under the lock
      end_room_if_held_locked(key);
      ++counters_.session_timeouts;
    });
    streams_.end_stale(now.steady, counters_);
  }

  void on_run_end() override {
    close_all_stream_sessions();
    std::lock_guard l(udp_mu_);
    udp_.reset();
    udp_bound_ = net::Endpoint();
    tcp_bound_ = net::Endpoint();
  }

 private:
  std::shared_ptr<net::UdpSocket> current_udp() const {
    std::lock_guard l(udp_mu_);
    return udp_;
  }

  static Target target_of(const PeerSession& s) { return Target{s.transport, s.endpoint, s.conn}; }

  // Sends one reply and counts it when it went out. Call without mu_.
  void reply(const Target& to, Bytes packet, net::DatagramWriter* udp, Scratch& sc) {
    if (to.transport == Transport::udp) {
      if (udp == nullptr) return;
      sc.outbox.add_copy(to.endpoint, packet, Traffic::control);
      Transmit(sc.outbox, *udp, mu_, counters_);
      return;
    }
    if (to.conn && to.conn->send_packet(packet)) {
      std::unique_lock l(mu_);
      counters_.count_sent(Traffic::control);
    }
  }

  void on_connect(const PacketView& p, Transport t, const net::Endpoint& from, std::string_view addr,
                  std::string_view key, const std::shared_ptr<Conn>& conn, const Instant& now,
                  net::DatagramWriter* udp, Scratch& sc) {
    std::string callsign = CallsignToString(p.callsign);
    Target to;
    {
      std::unique_lock l(mu_);
      ++counters_.packets_in;
      ++counters_.control_in;
      if (PeerSession* s = sessions_.find(key)) {
        s->last_seen_at = now;
        if (!callsign.empty()) s->callsign = std::move(callsign);
        s->conn = conn;
        s->endpoint = from;
        if (passphrase_.empty()) s->authed = true;
        to = target_of(*s);
      } else {
        if (!sessions_.admits(key)) return;
        ++counters_.connects;
        PeerSession n;
        n.endpoint = from;
        n.callsign = std::move(callsign);
        n.connected_at = now;
        n.last_seen_at = now;
        n.transport = t;
        n.remote_addr = std::string(addr);
        n.conn = conn;
        n.authed = passphrase_.empty();
        to = target_of(sessions_.put(key, std::move(n)));
      }
    }
    reply(to, BuildAck(name_), udp, sc);
  }

  void on_auth(const PacketView& p, std::string_view key, const Instant& now, net::DatagramWriter* udp, Scratch& sc) {
    Target to;
    bool accepted = false;
    {
      std::unique_lock l(mu_);
      ++counters_.packets_in;
      ++counters_.control_in;
      PeerSession* s = sessions_.find(key);
      if (s == nullptr) return;
      s->last_seen_at = now;
      const Bytes want(reinterpret_cast<const std::uint8_t*>(passphrase_.data()), passphrase_.size());
      // Compared in constant time: how long a refusal takes tells nothing about how much of a
      // guess was right. The payload is taken as it is, not trimmed.
      accepted = passphrase_.empty() || frame::ConstantTimeEqual(p.payload, want);
      if (accepted) {
        s->authed = true;
      } else {
        ++counters_.auth_rejects;
      }
      to = target_of(*s);
    }
    if (accepted) {
      reply(to, BuildAck(name_), udp, sc);
    } else {
      reply(to, BuildAuthFailed(), udp, sc);
    }
  }

  void on_ping(std::string_view key, const Instant& now, net::DatagramWriter* udp, Scratch& sc) {
    Target to;
    {
      std::unique_lock l(mu_);
      ++counters_.packets_in;
      ++counters_.control_in;
      PeerSession* s = sessions_.find(key);
      if (s == nullptr) return;  // an answer can only go to a session
      s->last_seen_at = now;
      to = target_of(*s);
    }
    reply(to, BuildPingAnswer(name_), udp, sc);
  }

  // The relay path: every voice packet comes through here. The copies are the received bytes
  // themselves: a packet that parsed is exactly what BuildPacket makes of its fields.
  void on_voice(const PacketView& p, Bytes bytes, std::string_view key, const Instant& now,
                net::DatagramWriter* udp, Scratch& sc) {
    Target refused;
    bool refuse = false;
    {
      std::unique_lock l(mu_);
      ++counters_.packets_in;
      ++counters_.voice_in;
      PeerSession* sender = sessions_.find(key);
      if (sender == nullptr) return;
      sender->last_seen_at = now;
      if (!sender->authed) {
        ++counters_.auth_rejects;
        refused = target_of(*sender);
        refuse = true;
      } else {
        StreamState* room = streams_.find(kRoom);
        if (room != nullptr) {
          // The room belongs to its sender however long it has been silent: only the cleanup
          // (or the sender's end) frees it.
          if (room->sender != key) return;
          room->last_frame_at = now;
          ++room->frames;
          if (!sender->callsign.empty() && room->callsign != sender->callsign) room->callsign = sender->callsign;
        } else {
          room = streams_.admit(kRoom, key, now, counters_);
          room->callsign = sender->callsign;
        }
        for (const auto& [k, peer] : sessions_.entries()) {
          if (&peer == sender || !peer.authed) continue;
          if (peer.transport == Transport::udp) {
            if (udp != nullptr) sc.outbox.add_copy(peer.endpoint, bytes, Traffic::voice);
          } else if (peer.conn) {
            sc.conns.push_back(peer.conn);
          }
        }
      }
    }
    if (refuse) return reply(refused, BuildAuthRequired(), udp, sc);
    if (udp != nullptr && !sc.outbox.empty()) Transmit(sc.outbox, *udp, mu_, counters_);
    sc.outbox.clear();
    if (!sc.conns.empty()) {
      std::uint64_t sent = 0;
      for (const auto& c : sc.conns) sent += c->send_packet(bytes) ? 1 : 0;
      sc.conns.clear();
      if (sent > 0) {
        std::unique_lock l(mu_);
        counters_.voice_out += sent;
        counters_.packets_out += sent;
      }
    }
    if (IsStreamEnd(p)) {
      std::unique_lock l(mu_);
      end_room_if_held_locked(key);
    }
  }

  void on_disconnect(std::string_view key) {
    std::shared_ptr<Conn> conn;
    {
      std::unique_lock l(mu_);
      ++counters_.packets_in;
      ++counters_.control_in;
      PeerSession* s = sessions_.find(key);
      if (s == nullptr) return;
      conn = std::move(s->conn);
      remove_session_locked(key);
      ++counters_.disconnects;
    }
    if (conn) conn->close();
  }

  void remove_session_locked(std::string_view key) {
    const std::string k(key);  // the key may live in the entry being erased
    sessions_.erase(k);
    end_room_if_held_locked(k);
  }

  void end_room_if_held_locked(std::string_view key) {
    StreamState* room = streams_.find(kRoom);
    if (room != nullptr && room->sender == key) streams_.end(kRoom, counters_);
  }

  const Config cfg_;
  const Callsign name_;
  const std::string passphrase_;  // trimmed; never logged
  frame::SessionTable<PeerSession> sessions_;
  frame::StreamTable<StreamState> streams_;

  mutable std::mutex udp_mu_;
  std::shared_ptr<net::UdpSocket> udp_;  // the current run's socket; none while stopped
  net::Endpoint udp_bound_;
  net::Endpoint tcp_bound_;
};

nlohmann::ordered_json ClientSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["callsign"] = callsign;
  j["transport"] = transport;
  j["remote_addr"] = remote_addr;
  j["connected_at"] = format_local_time(connected_at);
  j["last_seen_at"] = format_local_time(last_seen_at);
  j["authed"] = authed;
  return j;
}

nlohmann::ordered_json StreamSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["sender_key"] = sender_key;
  j["callsign"] = callsign;
  j["started_at"] = format_local_time(started_at);
  j["last_frame_at"] = format_local_time(last_frame_at);
  j["frames"] = frames;
  return j;
}

Runtime::Runtime(logging::Logger logger, Config config, const Clock& clock, std::size_t max_connections)
    : state_(std::make_shared<State>(std::move(logger), std::move(config), clock, max_connections)) {}

Runtime::~Runtime() {
  if (state_) state_->request_stop();
}

Runtime::Runtime(Runtime&&) noexcept = default;

Runtime& Runtime::operator=(Runtime&& o) noexcept {
  if (this != &o) {
    if (state_) state_->request_stop();
    state_ = std::move(o.state_);
  }
  return *this;
}

Status Runtime::start() { return state_->start_checked(); }
Status Runtime::stop() { return state_->stop(); }
RuntimeSnapshot Runtime::snapshot() const { return state_->snapshot(); }
std::vector<ClientSnapshot> Runtime::clients() const { return state_->clients(); }
std::vector<StreamSnapshot> Runtime::streams() const { return state_->streams(); }
const Config& Runtime::config() const { return state_->config(); }
net::Endpoint Runtime::udp_endpoint() const { return state_->udp_endpoint(); }
net::Endpoint Runtime::tcp_endpoint() const { return state_->tcp_endpoint(); }
std::size_t Runtime::open_connections() const { return state_->open_connections(); }

void Runtime::handle_packet(Transport transport, const net::Endpoint& from, const std::shared_ptr<Conn>& conn,
                            Bytes packet, net::DatagramWriter& udp) {
  state_->handle(transport, from, conn, packet, &udp);
}

void Runtime::end_stream_connection(Transport transport, const net::Endpoint& from, const Conn* conn) {
  state_->end_stream_connection(transport, from, conn);
}

void Runtime::run_cleanup() { state_->run_cleanup(); }

}  // namespace corvanta::qelb
