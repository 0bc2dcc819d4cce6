#include "modes/qelb/runtime.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stop_token>
#include <thread>

#include "core/text.hpp"
#include "modes/frame/guess_backoff.hpp"
#include "modes/frame/listener_runtime.hpp"
#include "modes/frame/outbox.hpp"
#include "modes/frame/runtime_handle_impl.hpp"
#include "modes/frame/session_table.hpp"
#include "modes/frame/stream_conn.hpp"
#include "modes/frame/stream_table.hpp"
#include "modes/frame/wire.hpp"
#include "modes/qelb/dtls.hpp"
#include "modes/qelb/tls.hpp"
#include "modes/qelb/websocket.hpp"
#include "net/tcp_listener.hpp"

namespace corvanta::qelb {

namespace {

using frame::Instant;
using frame::Lifecycle;
using frame::Outbox;
using frame::Traffic;

constexpr std::chrono::seconds kCleanupEvery{30};
constexpr std::chrono::seconds kSessionExpiry{120};
// How long a session may wait for its passphrase. A session that has not been admitted is not
// kept alive by anything it sends: it goes at the first cleanup after this window, or sooner
// when the cap is full and a newcomer takes its place (the oldest pending session gives way).
constexpr std::chrono::seconds kAdmissionWindow{20};
constexpr std::string_view kRoom = "room";
constexpr std::size_t kStreamReadBuffer = 2048;

struct PeerSession : frame::PeerCore {  // endpoint: where UDP replies go
  Transport transport = Transport::udp;
  std::string remote_addr;
  std::shared_ptr<Conn> conn;  // stream transports only
  bool authed = false;
};

struct StreamState : frame::StreamCore {};

// An admitted session as the relay sees it; points into the session table.
struct RelayTarget {
  const PeerSession* session;
  net::Endpoint endpoint;
  const std::shared_ptr<Conn>* conn;  // none: a UDP session
};

// Where a reply or a copy goes, copied out of a session under the lock.
struct Target {
  Transport transport = Transport::udp;
  net::Endpoint endpoint;
  std::shared_ptr<Conn> conn;
};

// The packets one reader thread has for stream connections, written when the reader has
// handled what it read (a batch of datagrams, a chunk of a stream): every packet queued for one
// connection then goes out in one gathered write instead of one write each, which is most of
// the cost of a stream copy. A packet relayed to many connections is stored once.
class StreamOutbox {
 public:
  bool empty() const { return used_ == 0; }
  // Stores `packet` and returns its handle for queue().
  std::size_t store(Bytes packet) {
    const std::size_t at = bytes_.size();
    bytes_.insert(bytes_.end(), packet.begin(), packet.end());
    return at;
  }
  void queue(const std::shared_ptr<Conn>& conn, std::size_t at, std::size_t size, Traffic traffic) {
    auto [it, fresh] = slot_.try_emplace(conn.get(), used_);
    if (fresh) {
      if (used_ == queues_.size()) queues_.emplace_back();
      queues_[used_].conn = conn;
      ++used_;
    }
    queues_[it->second].items.push_back(Item{at, size, traffic});
  }
  // Writes every connection's packets and counts what went out under one lock. Call without
  // holding `mu`.
  void flush(std::shared_mutex& mu, frame::Counters& counters) {
    std::uint64_t control = 0, voice = 0;
    for (std::size_t q = 0; q < used_; ++q) {
      Queue& queue = queues_[q];
      packets_.clear();
      for (const Item& i : queue.items) packets_.push_back(Bytes(bytes_.data() + i.at, i.size));
      if (queue.conn->send_packets(packets_)) {
        for (const Item& i : queue.items) (i.traffic == Traffic::voice ? voice : control) += 1;
      }
      queue.conn.reset();
      queue.items.clear();
    }
    used_ = 0;
    slot_.clear();
    bytes_.clear();
    if (control + voice == 0) return;
    std::unique_lock l(mu);
    counters.control_out += control;
    counters.voice_out += voice;
    counters.packets_out += control + voice;
  }

 private:
  struct Item {
    std::size_t at;
    std::size_t size;
    Traffic traffic;
  };
  struct Queue {
    std::shared_ptr<Conn> conn;
    std::vector<Item> items;
  };
  std::vector<std::uint8_t> bytes_;
  std::vector<Queue> queues_;  // [0, used_) in use; the rest keep their storage
  std::size_t used_ = 0;
  std::unordered_map<const Conn*, std::size_t> slot_;
  std::vector<Bytes> packets_;
};

// What one reader thread reuses from packet to packet.
struct Scratch {
  std::string key;
  Outbox outbox;  // for UDP targets
  bool gather_udp = false;  // the UDP reader's: its outbox is written once per read (ServeRead)
  StreamOutbox streams;
};

Scratch& scratch() {
  thread_local Scratch sc;
  return sc;
}

// The configured path trimmed; empty is "/qelb". A path without its leading "/" is served at
// the absolute path.
std::string ws_path(std::string_view configured) {
  std::string p(trim(configured));
  if (p.empty()) return std::string(kDefaultWSPath);
  if (p.front() != '/') p.insert(p.begin(), '/');
  return p;
}

void make_key(std::string& out, Transport t, std::string_view addr) {
  out.assign(TransportName(t));
  out += '|';
  out.append(addr);
}

// A TCP connection as the sessions see it: each packet behind its 2-byte length.
class TcpConn final : public Conn {
 public:
  explicit TcpConn(std::shared_ptr<frame::StreamConn> stream) : stream_(std::move(stream)) {}
  bool send_packet(Bytes packet) override { return send_packets(std::span<const Bytes>(&packet, 1)); }
  bool send_packets(std::span<const Bytes> packets) override {
    // Each packet behind its length, as many as one system call takes (IOV_MAX parts).
    constexpr std::size_t kPerWrite = 512;
    std::array<std::uint8_t, 2 * kPerWrite> prefixes;
    std::array<iovec, 2 * kPerWrite> parts;
    for (std::size_t start = 0; start < packets.size(); start += kPerWrite) {
      const std::size_t n = std::min(kPerWrite, packets.size() - start);
      for (std::size_t k = 0; k < n; ++k) {
        const Bytes p = packets[start + k];
        auto prefix = TCPFramePrefix(p.size());
        if (!prefix) return false;
        prefixes[2 * k] = (*prefix)[0];
        prefixes[2 * k + 1] = (*prefix)[1];
        parts[2 * k] = iovec{&prefixes[2 * k], 2};
        parts[2 * k + 1] = iovec{const_cast<std::uint8_t*>(p.data()), p.size()};
      }
      if (!stream_->write_all(std::span<const iovec>(parts.data(), 2 * n))) return false;
    }
    return true;
  }
  void close() override { stream_->wake(); }

 private:
  std::shared_ptr<frame::StreamConn> stream_;
};

// A TLS connection as the sessions see it: the same length framing inside TLS.
class TlsConn final : public Conn {
 public:
  explicit TlsConn(std::shared_ptr<TlsStream> stream) : stream_(std::move(stream)) {}
  bool send_packet(Bytes packet) override { return send_packets(std::span<const Bytes>(&packet, 1)); }
  bool send_packets(std::span<const Bytes> packets) override {
    thread_local std::vector<std::uint8_t> prefixes;
    thread_local std::vector<iovec> parts;
    prefixes.resize(2 * packets.size());
    parts.clear();
    for (std::size_t k = 0; k < packets.size(); ++k) {
      auto prefix = TCPFramePrefix(packets[k].size());
      if (!prefix) return false;
      prefixes[2 * k] = (*prefix)[0];
      prefixes[2 * k + 1] = (*prefix)[1];
      parts.push_back(iovec{&prefixes[2 * k], 2});
      parts.push_back(iovec{const_cast<std::uint8_t*>(packets[k].data()), packets[k].size()});
    }
    return stream_->write_all(parts, frame::kStreamWriteDeadline);
  }
  void close() override { stream_->wake(); }

 private:
  std::shared_ptr<TlsStream> stream_;
};

// A DTLS connection as the sessions see it: each packet one record.
class DtlsConn final : public Conn {
 public:
  explicit DtlsConn(std::shared_ptr<TlsStream> stream) : stream_(std::move(stream)) {}
  bool send_packet(Bytes packet) override {
    const iovec part{const_cast<std::uint8_t*>(packet.data()), packet.size()};
    return stream_->write_all(std::span<const iovec>(&part, 1), frame::kStreamWriteDeadline);
  }
  void close() override { stream_->wake(); }

 private:
  std::shared_ptr<TlsStream> stream_;
};

// A WebSocket connection as the sessions see it: each packet one binary message.
template <class Stream>
class WsConn final : public Conn {
 public:
  explicit WsConn(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}
  bool send_packet(Bytes packet) override { return send_packets(std::span<const Bytes>(&packet, 1)); }
  bool send_packets(std::span<const Bytes> packets) override {
    thread_local std::vector<FrameHeader> headers;
    thread_local std::vector<iovec> parts;
    headers.resize(packets.size());
    parts.clear();
    for (std::size_t k = 0; k < packets.size(); ++k) {
      headers[k] = BinaryFrameHeader(packets[k].size());
      parts.push_back(iovec{headers[k].bytes.data(), headers[k].size});
      parts.push_back(iovec{const_cast<std::uint8_t*>(packets[k].data()), packets[k].size()});
    }
    return stream_->write_all(parts, frame::kStreamWriteDeadline);
  }
  // Control frames the reader answers go through the same send lock as the packets.
  bool send_raw(Bytes frame) {
    const iovec part{const_cast<std::uint8_t*>(frame.data()), frame.size()};
    return stream_->write_all(std::span<const iovec>(&part, 1), frame::kStreamWriteDeadline);
  }
  void close() override { stream_->wake(); }

 private:
  std::shared_ptr<Stream> stream_;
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
class RuntimeState final : public frame::ListenerRuntime {
 public:
  RuntimeState(logging::Logger logger, Config cfg, const Clock& clock, Limits limits)
      : ListenerRuntime(std::move(logger), clock,
                        Values{.mode_key = "qelb",
                               .cleanup_every = kCleanupEvery,
                               .max_connections = limits.max_connections,
                               .memory_return = limits.memory_return}),
        handshake_deadline_(limits.handshake_deadline),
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
  net::Endpoint tls_endpoint() const {
    std::lock_guard l(udp_mu_);
    return tls_bound_;
  }
  net::Endpoint ws_endpoint() const {
    std::lock_guard l(udp_mu_);
    return ws_bound_;
  }
  net::Endpoint dtls_endpoint() const {
    std::lock_guard l(udp_mu_);
    return dtls_bound_;
  }
  net::Endpoint wss_endpoint() const {
    std::lock_guard l(udp_mu_);
    return wss_bound_;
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
    Scratch& sc = scratch();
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
        if (PeerSession* s = sessions_.find(key)) refresh_if_admitted(*s, now);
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

  // Writes what this thread's handling queued for stream connections.
  void flush_streams() { scratch().streams.flush(mu_, counters_); }

  // Writes what this thread's handling queued for UDP targets, unless the UDP reader gathers
  // its whole read first.
  void send_udp(net::DatagramWriter& udp, Scratch& sc) {
    if (!sc.gather_udp) write_udp(udp, sc);
  }
  void write_udp(net::DatagramWriter& udp, Scratch& sc) { Transmit(sc.outbox, udp, mu_, counters_); }

  // Tells the connection gate, once, that the session of this stream connection is admitted:
  // from then on the connection is no longer ended by its admission window. A reader calls it
  // after handling what it read and before the replies go out, so a client that has read its
  // Ack is known to be admitted. `admitted` is the reader's own note that it was told.
  void note_admission(Transport t, const net::Endpoint& from, const Conn* conn, frame::ConnectionGate::Id id,
                      bool& admitted) {
    if (admitted) return;
    std::string key;
    make_key(key, t, net::AddressText(from).view());
    {
      std::shared_lock l(mu_);
      const PeerSession* s = sessions_.find(key);
      if (s == nullptr || !s->authed || s->conn.get() != conn) return;
    }
    admitted = true;
    connection_admitted(id);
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
    UdpListener(RuntimeState* state, std::shared_ptr<net::UdpSocket> socket) : state_(state), socket_(std::move(socket)) {}
    std::string thread_name() const override { return "qelb-udp"; }
    void wake() override { ::shutdown(socket_->fd(), SHUT_RD); }
    void serve(Lifecycle::Run run) override {
      // A burst from every client at once must fit the socket's queue; what the system grants
      // is what there is.
      (void)socket_->request_receive_buffer(net::kRuntimeReceiveBuffer);
      // Every datagram that is queued in one read: a longer one is cut to 4128 bytes.
      net::ReceiveBatch batch(kMaxPacket);
      Scratch& sc = scratch();
      sc.gather_udp = true;
      for (;;) {
        auto n = socket_->receive_batch(batch);
        if (run.stop_requested()) break;
        if (!n) continue;
        frame::ServeRead(
            batch, *n, sc.outbox,
            [&](Bytes datagram, const net::Endpoint& from) {
              state_->handle(Transport::udp, from, nullptr, datagram, socket_.get());
            },
            [&] { state_->write_udp(*socket_, sc); });
        state_->flush_streams();
      }
    }

   private:
    RuntimeState* state_;  // kept alive by the thread that serves this listener
    std::shared_ptr<net::UdpSocket> socket_;
  };

  // A TCP acceptor: a reader thread per accepted connection that the connection gate lets in.
  class StreamAcceptor final : public frame::Listener {
   public:
    // With an identity the connections speak TLS (handshake first), else plain TCP; "ws" and
    // "wss" carry WebSocket messages upgraded on `ws_path`, the others length-framed packets.
    StreamAcceptor(RuntimeState* state, Transport t, net::TcpListener listener, std::shared_ptr<TlsIdentity> tls = nullptr,
                   std::string ws_path = {})
        : state_(state), transport_(t), listener_(std::move(listener)), tls_(std::move(tls)), ws_path_(std::move(ws_path)) {}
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
        RuntimeState* state = state_;
        const Transport t = transport_;
        // Refused by the gate (or without a thread) the connection is closed at once: `stream`
        // is the last owner of the descriptor when this iteration ends.
        const bool websocket = t == Transport::ws || t == Transport::wss;
        if (websocket && tls_) {
          auto stream = std::make_shared<TlsStream>(accepted->fd, accepted->peer, tls_);
          auto conn = std::make_shared<WsConn<TlsStream>>(stream);
          spawn(run, stream, [state, t, conn, path = ws_path_](const Lifecycle::Run& r, Id id, TlsStream& s) {
            state->read_websocket(r, id, t, s, conn, path);
          });
        } else if (websocket) {
          auto stream = std::make_shared<frame::StreamConn>(accepted->fd, accepted->peer);
          auto conn = std::make_shared<WsConn<frame::StreamConn>>(stream);
          spawn(run, stream, [state, t, conn, path = ws_path_](const Lifecycle::Run& r, Id id, frame::StreamConn& s) {
            state->read_websocket(r, id, t, s, conn, path);
          });
        } else if (tls_) {
          auto stream = std::make_shared<TlsStream>(accepted->fd, accepted->peer, tls_);
          std::shared_ptr<Conn> conn = std::make_shared<TlsConn>(stream);
          spawn(run, stream, [state, t, conn](const Lifecycle::Run& r, Id id, TlsStream& s) {
            state->read_stream(r, id, t, s, conn, true);
          });
        } else {
          auto stream = std::make_shared<frame::StreamConn>(accepted->fd, accepted->peer);
          std::shared_ptr<Conn> conn = std::make_shared<TcpConn>(stream);
          spawn(run, stream, [state, t, conn](const Lifecycle::Run& r, Id id, frame::StreamConn& s) {
            state->read_stream(r, id, t, s, conn, false);
          });
        }
      }
    }

   private:
    using Id = frame::ConnectionGate::Id;

    // Hands the connection to the gate, with its reader `read` (run, id, stream) for when it is
    // let in.
    template <class Stream, class Read>
    void spawn(const Lifecycle::Run& run, const std::shared_ptr<Stream>& stream, Read read) {
      state_->spawn_connection(
          run, "qelb-" + std::string(TransportName(transport_)) + "-conn", stream->peer(), [stream] { stream->wake(); },
          [stream, read = std::move(read)](const Lifecycle::Run& r, Id id) { read(r, id, *stream); });
    }

    RuntimeState* state_;
    Transport transport_;
    net::TcpListener listener_;
    std::shared_ptr<TlsIdentity> tls_;
    std::string ws_path_;
  };

  // The DTLS listener: clients past the cookie exchange get a reader thread each, which
  // completes their handshake before anything they send is handled.
  class DtlsAcceptor final : public frame::Listener {
   public:
    DtlsAcceptor(RuntimeState* state, std::unique_ptr<DtlsListener> listener, std::shared_ptr<TlsIdentity> tls)
        : state_(state), listener_(std::move(listener)), tls_(std::move(tls)) {}
    std::string thread_name() const override { return "qelb-dtls-accept"; }
    void wake() override { listener_->wake(); }
    void serve(Lifecycle::Run run) override {
      for (;;) {
        auto accepted = listener_->accept();
        if (!accepted) {
          if (run.stop_requested() || accepted.error() == std::errc::invalid_argument) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          continue;
        }
        auto stream = std::make_shared<TlsStream>(accepted->fd, accepted->peer, tls_, accepted->ssl);
        auto conn = std::make_shared<DtlsConn>(stream);
        RuntimeState* state = state_;
        state_->spawn_connection(run, "qelb-dtls-conn", accepted->peer, [stream] { stream->wake(); },
                                 [state, stream, conn](const Lifecycle::Run& r, frame::ConnectionGate::Id id) {
                                   state->read_dtls(r, id, *stream, conn);
                                 });
        if (run.stop_requested()) break;
      }
    }

   private:
    RuntimeState* state_;
    std::unique_ptr<DtlsListener> listener_;
    std::shared_ptr<TlsIdentity> tls_;
  };

  // The reader of one DTLS client: the handshake within its deadline, then one packet per
  // record; a record over 4128 bytes ends the connection.
  void read_dtls(const Lifecycle::Run& run, frame::ConnectionGate::Id id, TlsStream& stream,
                 const std::shared_ptr<DtlsConn>& conn) {
    {
      std::stop_callback wake(run.stop_token(), [&stream] { stream.wake(); });
      std::vector<std::uint8_t> buffer(kMaxPacket + 1);
      bool end = !stream.handshake(handshake_deadline_);
      bool admitted = false;
      while (!end) {
        auto n = stream.read(buffer);
        if (!n || *n == 0 || *n > kMaxPacket) break;
        auto udp = current_udp();
        handle(Transport::dtls, stream.peer(), conn, Bytes(buffer.data(), *n), udp.get());
        note_admission(Transport::dtls, stream.peer(), conn.get(), id, admitted);
        flush_streams();
        if (run.stop_requested()) end = true;
      }
    }
    end_stream_connection(Transport::dtls, stream.peer(), conn.get());
    stream.close();
  }

  // The reader of one WebSocket connection: the TLS handshake (wss) and the HTTP upgrade
  // within the handshake deadline, then one packet per binary message until the peer closes,
  // sends text, breaks the protocol or exceeds 4128 bytes, or the run ends. The peer's address
  // is the TCP peer's, never one named in a header.
  template <class Stream>
  void read_websocket(const Lifecycle::Run& run, frame::ConnectionGate::Id id, Transport t, Stream& stream,
                      const std::shared_ptr<WsConn<Stream>>& conn, const std::string& path) {
    {
      std::stop_callback wake(run.stop_token(), [&stream] { stream.wake(); });
      std::uint8_t buffer[kStreamReadBuffer];
      WebSocketReader reader;
      bool end = false;
      bool admitted = false;
      if constexpr (requires { stream.handshake(); }) end = !stream.handshake(handshake_deadline_);
      // The upgrade.
      const auto until = std::chrono::steady_clock::now() + handshake_deadline_;
      std::vector<std::uint8_t> request;
      while (!end) {
        auto n = stream.read(buffer, until);
        if (!n || *n == 0) {
          end = true;
          break;
        }
        request.insert(request.end(), buffer, buffer + *n);
        UpgradeAnswer a = AnswerUpgrade(request, path);
        if (a.outcome == UpgradeAnswer::Outcome::incomplete) continue;
        const iovec part{a.response.data(), a.response.size()};
        const bool written = stream.write_all(std::span<const iovec>(&part, 1), frame::kStreamWriteDeadline);
        if (a.outcome != UpgradeAnswer::Outcome::upgrade || !written) end = true;
        reader.append(Bytes(request).subspan(a.consumed));
        break;
      }
      // The messages.
      bool more = true;
      while (!end) {
        if (!more) {
          auto n = stream.read(buffer);
          if (!n || *n == 0) break;
          reader.append(Bytes(buffer, *n));
        }
        more = false;
        while (auto ev = reader.next()) {
          if (ev->kind == WebSocketReader::Kind::end) {
            end = true;
            break;
          }
          if (ev->kind == WebSocketReader::Kind::ping) {
            conn->send_raw(PongFrame(ev->payload));
          } else if (ev->kind == WebSocketReader::Kind::binary) {
            auto udp = current_udp();
            handle(t, stream.peer(), conn, ev->payload, udp.get());
          }
        }
        note_admission(t, stream.peer(), conn.get(), id, admitted);
        flush_streams();
        if (run.stop_requested()) end = true;
      }
    }
    end_stream_connection(t, stream.peer(), conn.get());
    stream.close();
  }

  // The reader of one TCP or TLS connection: the TLS handshake first (bounded: a client that
  // never finishes it is cut off), then frames in, packets handled in order, until the peer
  // leaves, breaks the framing or the run ends.
  template <class Stream>
  void read_stream(const Lifecycle::Run& run, frame::ConnectionGate::Id id, Transport t, Stream& stream,
                   const std::shared_ptr<Conn>& conn, bool handshake) {
    {
      std::stop_callback wake(run.stop_token(), [&stream] { stream.wake(); });
      std::uint8_t buffer[kStreamReadBuffer];
      TCPDeframer deframer;
      bool end = false;
      bool admitted = false;
      if constexpr (requires { stream.handshake(); }) {
        if (handshake) end = !stream.handshake(handshake_deadline_);
      }
      while (!end) {
        auto n = stream.read(buffer);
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
          handle(t, stream.peer(), conn, **frame, udp.get());
        }
        note_admission(t, stream.peer(), conn.get(), id, admitted);
        flush_streams();
        if (run.stop_requested()) end = true;
      }
    }
    end_stream_connection(t, stream.peer(), conn.get());
    stream.close();
  }

 protected:
  Status open_listeners(std::vector<std::shared_ptr<frame::Listener>>& opened) override {
    std::shared_ptr<TlsIdentity> tls;
    if (!cfg_.tls_listen_addr.empty() || !cfg_.dtls_listen_addr.empty() || !cfg_.wss_listen_addr.empty()) {
      auto loaded = TlsIdentity::Load(cfg_.cert_file, cfg_.key_file);
      if (!loaded) return fail(loaded.error().wrap("load qelb tls certificate"));
      tls = std::move(*loaded);
    }

    auto udp = net::UdpSocket::bind(cfg_.udp_listen_addr);
    if (!udp) return fail("listen qelb udp " + quote(cfg_.udp_listen_addr) + ": " + udp.error().message());
    auto socket = std::make_shared<net::UdpSocket>(std::move(*udp));
    opened.push_back(std::make_shared<UdpListener>(this, socket));

    auto tcp = net::TcpListener::listen(cfg_.tcp_listen_addr);
    if (!tcp) return fail("listen qelb tcp " + quote(cfg_.tcp_listen_addr) + ": " + tcp.error().message());
    const net::Endpoint tcp_bound = tcp->local_endpoint();
    opened.push_back(std::make_shared<StreamAcceptor>(this, Transport::tcp, std::move(*tcp)));

    net::Endpoint tls_bound;
    if (!cfg_.tls_listen_addr.empty()) {
      auto l = net::TcpListener::listen(cfg_.tls_listen_addr);
      if (!l) return fail("listen qelb tls " + quote(cfg_.tls_listen_addr) + ": " + l.error().message());
      tls_bound = l->local_endpoint();
      opened.push_back(std::make_shared<StreamAcceptor>(this, Transport::tls, std::move(*l), tls));
    }

    net::Endpoint dtls_bound;
    if (!cfg_.dtls_listen_addr.empty()) {
      if (auto r = net::resolve_udp(cfg_.dtls_listen_addr); !r) {
        return fail("resolve qelb dtls " + quote(cfg_.dtls_listen_addr) + ": " + r.error().message());
      }
      auto l = DtlsListener::Open(cfg_.dtls_listen_addr, tls);
      if (!l) return fail("listen qelb dtls " + quote(cfg_.dtls_listen_addr) + ": " + l.error().message());
      dtls_bound = (*l)->local_endpoint();
      opened.push_back(std::make_shared<DtlsAcceptor>(this, std::move(*l), tls));
    }

    net::Endpoint ws_bound, wss_bound;
    if (!cfg_.ws_listen_addr.empty()) {
      auto l = net::TcpListener::listen(cfg_.ws_listen_addr);
      if (!l) return fail("listen qelb ws " + quote(cfg_.ws_listen_addr) + ": " + l.error().message());
      ws_bound = l->local_endpoint();
      opened.push_back(
          std::make_shared<StreamAcceptor>(this, Transport::ws, std::move(*l), nullptr, ws_path(cfg_.ws_path)));
    }
    if (!cfg_.wss_listen_addr.empty()) {
      auto l = net::TcpListener::listen(cfg_.wss_listen_addr);
      if (!l) return fail("listen qelb wss " + quote(cfg_.wss_listen_addr) + ": " + l.error().message());
      wss_bound = l->local_endpoint();
      opened.push_back(
          std::make_shared<StreamAcceptor>(this, Transport::wss, std::move(*l), tls, ws_path(cfg_.wss_path)));
    }

    std::lock_guard l(udp_mu_);
    udp_ = socket;
    udp_bound_ = socket->local_endpoint();
    tcp_bound_ = tcp_bound;
    tls_bound_ = tls_bound;
    dtls_bound_ = dtls_bound;
    ws_bound_ = ws_bound;
    wss_bound_ = wss_bound;
    tls_ = std::move(tls);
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
    sessions_.expire_pending(
        [&](const PeerSession& s) { return s.connected_at.at_least_before(now.steady, kAdmissionWindow); },
        [&](std::string_view key, PeerSession& s) { expired_locked(key, s); });
    sessions_.expire_silent(now.steady, kSessionExpiry, [&](std::string_view key, PeerSession& s) {
      expired_locked(key, s);
    });
    guess_backoff_.sweep(now.steady);
    streams_.end_stale(now.steady, counters_);
  }

  void on_run_end() override {
    close_all_stream_sessions();
    std::lock_guard l(udp_mu_);
    udp_.reset();
    udp_bound_ = net::Endpoint();
    tcp_bound_ = net::Endpoint();
    tls_bound_ = net::Endpoint();
    dtls_bound_ = net::Endpoint();
    ws_bound_ = net::Endpoint();
    wss_bound_ = net::Endpoint();
  }

 private:
  std::shared_ptr<net::UdpSocket> current_udp() const {
    std::lock_guard l(udp_mu_);
    return udp_;
  }

  static Target target_of(const PeerSession& s) { return Target{s.transport, s.endpoint, s.conn}; }

  // Only an admitted session is kept alive by what it sends; one still waiting for its
  // passphrase is answered but ends with its admission window.
  static void refresh_if_admitted(PeerSession& s, const Instant& now) {
    if (s.authed) s.last_seen_at = now;
  }

  // A session that expires, or whose pending place a newcomer takes: its connection is ended (a
  // wake, not a write: fine under the lock), and the room with it when it held it.
  void expired_locked(std::string_view key, PeerSession& s) {
    if (s.authed) targets_stale_ = true;
    if (s.conn) s.conn->close();
    end_room_if_held_locked(key);
    ++counters_.session_timeouts;
  }

  // Sends one reply and counts it when it went out. Call without mu_.
  void reply(const Target& to, Bytes packet, net::DatagramWriter* udp, Scratch& sc) {
    if (to.transport == Transport::udp) {
      if (udp == nullptr) return;
      sc.outbox.add_copy(to.endpoint, packet, Traffic::control);
      send_udp(*udp, sc);
      return;
    }
    if (to.conn) sc.streams.queue(to.conn, sc.streams.store(packet), packet.size(), Traffic::control);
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
        if (!callsign.empty()) s->callsign = std::move(callsign);
        s->conn = conn;
        s->endpoint = from;
        if (passphrase_.empty()) s->authed = true;
        refresh_if_admitted(*s, now);
        // Only admitted sessions are relay targets; a pending one repeating its Connect (it keeps
        // its first window) changes nothing the relay sees.
        if (s->authed) targets_stale_ = true;
        to = target_of(*s);
      } else {
        if (!sessions_.admits(key)) return;
        // A newcomer to a full table takes the place of the oldest session still waiting for
        // the passphrase; admitted sessions keep theirs.
        sessions_.make_room(key, [&](std::string_view k, PeerSession& s) { expired_locked(k, s); });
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
        if (passphrase_.empty()) {
          targets_stale_ = true;
        } else {
          sessions_.begin_pending(key);
        }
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
      const std::string_view host = frame::GuessBackoff::host_of(s->remote_addr);
      if (passphrase_.empty()) {
        accepted = true;
      } else if (guess_backoff_.allows(host, now.steady)) {
        const Bytes want(reinterpret_cast<const std::uint8_t*>(passphrase_.data()), passphrase_.size());
        // Compared in constant time: how long a refusal takes tells nothing about how much of
        // a guess was right. The payload is taken as it is, not trimmed.
        accepted = frame::ConstantTimeEqual(p.payload, want);
        if (!accepted) guess_backoff_.record_failure(host, now.steady);
      }
      // Otherwise this host guessed wrong a moment ago: refused without a comparison, so
      // guessing runs at about one try per second per host whatever the number of sockets.
      if (accepted) {
        if (!s->authed) {
          targets_stale_ = true;
          sessions_.mark_admitted(key);
        }
        s->authed = true;
      } else {
        ++counters_.auth_rejects;
      }
      refresh_if_admitted(*s, now);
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
      refresh_if_admitted(*s, now);  // answered all the same
      to = target_of(*s);
    }
    reply(to, BuildPingAnswer(name_), udp, sc);
  }

  // The relay path: every voice packet comes through here. The copies are the received bytes
  // themselves: a packet that parsed is exactly what BuildPacket makes of its fields.
  void on_voice(const PacketView& p, Bytes bytes, std::string_view key, const Instant& now,
                net::DatagramWriter* udp, Scratch& sc) {
    constexpr std::size_t kNotStored = SIZE_MAX;
    std::size_t stored = kNotStored;
    Target refused;
    bool refuse = false;
    {
      std::unique_lock l(mu_);
      ++counters_.packets_in;
      ++counters_.voice_in;
      PeerSession* sender = sessions_.find(key);
      if (sender == nullptr) return;
      refresh_if_admitted(*sender, now);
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
        for (const RelayTarget& peer : relay_targets_locked()) {
          if (peer.session == sender) continue;
          if (peer.conn == nullptr) {
            if (udp != nullptr) sc.outbox.add_copy(peer.endpoint, bytes, Traffic::voice);
          } else {
            if (stored == kNotStored) stored = sc.streams.store(bytes);
            sc.streams.queue(*peer.conn, stored, bytes.size(), Traffic::voice);
          }
        }
        // Freed before the end goes out: a listener who hears it may answer at once, and its
        // first frame must find the room free.
        if (IsStreamEnd(p)) end_room_if_held_locked(key);
      }
    }
    if (refuse) return reply(refused, BuildAuthRequired(), udp, sc);
    if (udp != nullptr) send_udp(*udp, sc);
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
    if (conn) {
      // What this reader queued for the connection before the Disconnect still goes out.
      flush_streams();
      conn->close();
    }
  }

  // Every admitted session, where its copies go: rebuilt only after the sessions changed, so
  // the relay walks one compact list instead of the session map. Call with mu_ held for
  // writing.
  const std::vector<RelayTarget>& relay_targets_locked() {
    if (targets_stale_) {
      relay_targets_.clear();
      for (const auto& [k, s] : sessions_.entries()) {
        if (!s.authed) continue;
        if (s.transport == Transport::udp) {
          relay_targets_.push_back(RelayTarget{&s, s.endpoint, nullptr});
        } else if (s.conn) {
          relay_targets_.push_back(RelayTarget{&s, s.endpoint, &s.conn});
        }
      }
      targets_stale_ = false;
    }
    return relay_targets_;
  }

  void remove_session_locked(std::string_view key) {
    const std::string k(key);  // the key may live in the entry being erased
    sessions_.erase(k);
    targets_stale_ = true;
    end_room_if_held_locked(k);
  }

  void end_room_if_held_locked(std::string_view key) {
    StreamState* room = streams_.find(kRoom);
    if (room != nullptr && room->sender == key) streams_.end(kRoom, counters_);
  }

  const std::chrono::nanoseconds handshake_deadline_;
  const Config cfg_;
  const Callsign name_;
  const std::string passphrase_;  // trimmed; never logged
  frame::SessionTable<PeerSession> sessions_;
  frame::StreamTable<StreamState> streams_;
  frame::GuessBackoff guess_backoff_;  // hosts that sent a wrong passphrase
  // Derived from sessions_ (pointers into it): valid while targets_stale_ is false, which every
  // change of a session's existence, admission or connection sets.
  std::vector<RelayTarget> relay_targets_;
  bool targets_stale_ = true;

  mutable std::mutex udp_mu_;
  std::shared_ptr<net::UdpSocket> udp_;  // the current run's socket; none while stopped
  net::Endpoint udp_bound_;
  net::Endpoint tcp_bound_;
  net::Endpoint tls_bound_;
  net::Endpoint dtls_bound_;
  net::Endpoint ws_bound_;
  net::Endpoint wss_bound_;
  std::shared_ptr<TlsIdentity> tls_;  // loaded at the last start that needed it; kept after a stop
};

nlohmann::ordered_json ClientSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["callsign"] = callsign;
  j["transport"] = transport;
  j["remote_addr"] = remote_addr;
  frame::PutSessionTimes(j, connected_at, last_seen_at);
  j["authed"] = authed;
  return j;
}

nlohmann::ordered_json StreamSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["sender_key"] = sender_key;
  j["callsign"] = callsign;
  frame::PutStreamProgress(j, started_at, last_frame_at, frames);
  return j;
}

Runtime::Runtime(logging::Logger logger, Config config, const Clock& clock, Limits limits)
    : RuntimeHandle(std::make_shared<RuntimeState>(std::move(logger), std::move(config), clock, limits)) {}

Status Runtime::start() { return state_->start_checked(); }
const Config& Runtime::config() const { return state_->config(); }
net::Endpoint Runtime::udp_endpoint() const { return state_->udp_endpoint(); }
net::Endpoint Runtime::tcp_endpoint() const { return state_->tcp_endpoint(); }
net::Endpoint Runtime::tls_endpoint() const { return state_->tls_endpoint(); }
net::Endpoint Runtime::ws_endpoint() const { return state_->ws_endpoint(); }
net::Endpoint Runtime::dtls_endpoint() const { return state_->dtls_endpoint(); }
net::Endpoint Runtime::wss_endpoint() const { return state_->wss_endpoint(); }
std::size_t Runtime::open_connections() const { return state_->open_connections(); }
std::size_t Runtime::pending_connections() const { return state_->pending_connections(); }

void Runtime::handle_packet(Transport transport, const net::Endpoint& from, const std::shared_ptr<Conn>& conn,
                            Bytes packet, net::DatagramWriter& udp) {
  state_->handle(transport, from, conn, packet, &udp);
  state_->flush_streams();
}

void Runtime::end_stream_connection(Transport transport, const net::Endpoint& from, const Conn* conn) {
  state_->end_stream_connection(transport, from, conn);
}


}  // namespace corvanta::qelb

// The handle's members for this mode's state (frame/runtime_handle.hpp).
template class corvanta::frame::RuntimeHandle<corvanta::qelb::RuntimeState, corvanta::qelb::ClientSnapshot,
                                         corvanta::qelb::StreamSnapshot>;
