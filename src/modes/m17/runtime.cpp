/*
 * Runs the M17 reflector on top of the shared table runtime: each datagram is parsed, dispatched
 * by type and turned into session changes, stream changes and outgoing datagrams in the outbox. A
 * peer must send CONN or LSTN first, since the other messages only look up its session by address
 * and never create one. Voice additionally needs a stream admitted for the sender's module, while
 * packet data does not. Handlers, cleanup and listings share the tables and counters under one
 * lock.
 */
#include "modes/m17/runtime.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "core/text.hpp"
#include "modes/frame/runtime_handle_impl.hpp"
#include "modes/frame/table_runtime.hpp"

namespace corvanta::m17 {

namespace {

using frame::Instant;
using frame::Outbox;
using frame::Traffic;

// Above kPacketMaxLen (860), so the longest message the parser accepts fits whole.
constexpr std::size_t kReadBuffer = 1024;
constexpr std::chrono::seconds kCleanupEvery{30};
constexpr std::chrono::seconds kKeepaliveEvery{5};
// Twelve keepalive periods, so a peer can miss several pings before it is dropped. With a cleanup
// every 30 s, a silent peer may stay listed for about 90 s.
constexpr std::chrono::seconds kSessionExpiry{60};

// handle_connect stores a session only after enabled() has accepted the module, so the letter is
// one of the enabled ones.
struct PeerSession : frame::PeerCore {
  char module = 'A';  // a letter A-Z
};

struct StreamState : frame::StreamCore {
  char module = 0;
};

// Changes only ASCII a-z, whatever the locale. EncodeCallsign depends on this step, because it
// would turn lower-case letters into blanks.
std::string upper_trimmed(std::string_view s) {
  std::string out(trim(s));
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

}  // namespace

// Marks letters in a table, which merges duplicates and sorts the result: "c", "A", "C" and "10"
// give "AC".
std::string EnabledModules(const std::vector<std::string>& modules) {
  bool on[26] = {};
  bool any = false;
  for (const std::string& m : modules) {
    const std::string u = upper_trimmed(m);
    if (u.size() == 1 && u[0] >= 'A' && u[0] <= 'Z') on[u[0] - 'A'] = any = true;
  }
  std::string out;
  for (int i = 0; i < 26; ++i)
    if (!any || on[i]) out.push_back(static_cast<char>('A' + i));
  return out;
}

// The state behind the handle. The configuration and what is derived from it do not change after
// construction and are read without the lock; the methods here touch the tables and counters only
// while holding mu_.
class RuntimeState final : public frame::TableRuntime<PeerSession, StreamState> {
 public:
  // The base is initialised first, so it reads cfg.listen_addr before cfg is moved into cfg_. The
  // later initialisers must use cfg_, because cfg has been moved from by then.
  RuntimeState(logging::Logger logger, Config cfg, const Clock& clock)
      : TableRuntime(std::move(logger), clock,
                   Values{"m17", cfg.listen_addr, kReadBuffer, kCleanupEvery, frame::StatsKeys::packet_data,
                          kKeepaliveEvery}),
        cfg_(std::move(cfg)),
        callsign_(EncodeCallsign(upper_trimmed(cfg_.callsign))),
        modules_(EnabledModules(cfg_.modules)) {
    // EnabledModules returns only A-Z, so the index stays within 0-25.
    for (char m : modules_) enabled_[m - 'A'] = true;
  }

  const Config& config() const { return cfg_; }
  const CallsignBytes& callsign() const { return callsign_; }
  const std::string& modules() const { return modules_; }

  // The shared lock lets listings run side by side, but they wait while a handler writes. The
  // table key is the peer's address text and becomes remote_addr.
  std::vector<ClientSnapshot> clients() const {
    std::shared_lock l(mu_);
    std::vector<ClientSnapshot> out;
    out.reserve(sessions_.size());
    for (const auto& [key, s] : sessions_.entries()) {
      out.push_back(ClientSnapshot{s.callsign, key, std::string(1, s.module), s.listen_only, s.connected_at.wall,
                                   s.last_seen_at.wall});
    }
    return out;
  }

  std::vector<StreamSnapshot> streams() const {
    std::shared_lock l(mu_);
    std::vector<StreamSnapshot> out;
    out.reserve(streams_.size());
    for (const auto& [key, s] : streams_.entries()) {
      out.push_back(StreamSnapshot{s.id, s.sender, s.callsign, std::string(1, s.module), s.started_at.wall,
                                   s.last_frame_at.wall, s.frames});
    }
    return out;
  }

 protected:
  // CONN and LSTN share a handler that tells them apart by the packet type. The packet may hold
  // views into d, so whatever is sent on later has to be copied before this returns.
  void on_datagram(Bytes d, const net::Endpoint& from, const Instant& now, Outbox& outbox) override {
    const std::optional<Packet> packet = ParsePacket(d);
    if (!packet) return count_parse_error();
    const net::AddressText key(from);
    const Sender p{key.view(), from, now, outbox};
    switch (packet->type) {
      case PacketType::conn:
      case PacketType::lstn: return handle_connect(*packet, p);
      case PacketType::disc: return handle_disc(p);
      case PacketType::ping: return handle_ping(*packet, p);
      case PacketType::pong:
      case PacketType::ackn:
      case PacketType::nack: return handle_control(*packet, p);
      case PacketType::stream: return handle_stream(*packet, p);
      case PacketType::packet: return handle_packet_data(*packet, p);
      case PacketType::none: return;
    }
  }

  // Expiry counts the timeout alone: an M17 peer that falls silent has not said goodbye.
  void on_cleanup(const Instant& now) override {
    std::unique_lock l(mu_);
    // Silence is measured in steady time, so setting the wall clock expires nobody. Each expired
    // session takes its streams along under the same lock, so no listing shows a stream whose peer
    // has just expired.
    sessions_.expire_silent(now.steady, kSessionExpiry, [&](std::string_view key, const PeerSession&) {
      ++counters_.session_timeouts;
      streams_.end_for_sender(key, counters_);
    });
    streams_.end_stale(now.steady, counters_);
  }

  // The PONG that a peer sends back refreshes its session in handle_control, which keeps a peer
  // that only listens from expiring.
  void on_keepalive(const Instant&, Outbox& outbox) override {
    send_to_all(BuildCtrlReply(kMagicPING, callsign_), outbox);
  }

 private:
  // Takes the byte as received, so the range test must come before the lookup: 'a' (97) would give
  // index 32 in a table of 26.
  bool enabled(std::uint8_t module) const { return module >= 'A' && module <= 'Z' && enabled_[module - 'A']; }

  void handle_connect(const Packet& packet, const Sender& p) {
    if (!enabled(packet.module)) {
      {
        std::unique_lock l(mu_);
        ++counters_.control_in;
      }
      // A refused module leaves any session the peer already has as it was.
      return reply(p, BuildMagic(kMagicNACK));
    }
    std::string callsign = DecodeCallsign(packet.callsign_bytes);
    {
      std::unique_lock l(mu_);
      ++counters_.control_in;
      // When the table does not admit the address, the peer gets neither ACKN nor NACK, and only
      // the control counter moves.
      if (!sessions_.admits(p.key)) return;
      ++counters_.connects;
      // A peer already connected is written anew (new module, new connect time); its running
      // stream stays until it ends or goes stale.
      PeerSession s;
      s.endpoint = p.endpoint;
      s.callsign = std::move(callsign);
      s.module = static_cast<char>(packet.module);
      s.listen_only = packet.type == PacketType::lstn;
      s.connected_at = p.now;
      s.last_seen_at = p.now;
      sessions_.put(p.key, std::move(s));
    }
    reply(p, BuildMagic(kMagicACKN));
  }

  // Counted as a disconnect and answered whether or not the address had a session.
  void handle_disc(const Sender& p) {
    {
      std::unique_lock l(mu_);
      ++counters_.control_in;
      ++counters_.disconnects;
      sessions_.erase(p.key);
      // Frees the module at once instead of after the stream's 3 s of silence.
      streams_.end_for_sender(p.key, counters_);
    }
    reply(p, BuildCtrlReply(kMagicDISC, callsign_));
  }

  // Answered with the callsign bytes as received, also to an address without a session.
  void handle_ping(const Packet& packet, const Sender& p) {
    {
      std::unique_lock l(mu_);
      ++counters_.control_in;
      // A ping refreshes a session but does not create one: an expired peer still gets its PONG,
      // yet must connect again to receive traffic.
      if (PeerSession* s = sessions_.find(p.key)) s->last_seen_at = p.now;
    }
    reply(p, BuildCtrlReply(kMagicPONG, packet.callsign_bytes));
  }

  void handle_control(const Packet& packet, const Sender& p) {
    std::unique_lock l(mu_);
    ++counters_.control_in;
    // ACKN and NACK are counted but are no sign of life; only a PONG refreshes the session.
    if (packet.type != PacketType::pong) return;
    if (PeerSession* s = sessions_.find(p.key)) s->last_seen_at = p.now;
  }

  // Copies `bytes` to every other session on `module`, listen-only ones included. Caller holds
  // the lock.
  void fan_out_locked(const PeerSession* sender, char module, Bytes bytes, Traffic traffic, Outbox& outbox) {
    for (const auto& [key, peer] : sessions_.entries()) {
      // The sender is recognised by its address in memory, so `sender` must point to the entry
      // inside sessions_, as find returns it. With a copy, the peer would be sent its own frames.
      if (&peer != sender && peer.module == module) outbox.add_copy(peer.endpoint, bytes, traffic);
    }
  }

  // The relay path: every frame of a transmission comes through here. Admission, the refresh
  // of the sender's session and the choice of targets happen under one write lock, so readers
  // never see the sender's last-seen time change outside it.
  void handle_stream(const Packet& packet, const Sender& p) {
    {
      std::unique_lock l(mu_);
      ++counters_.voice_in;
      PeerSession* sender = sessions_.find(p.key);
      // The frame is already counted in voice_in, but the session is not refreshed, so voice does
      // not keep a listen-only peer alive.
      if (sender == nullptr || sender->listen_only) return;
      const char module = sender->module;
      StreamState* stream = streams_.admit(std::string_view(&module, 1), p.key, p.now, counters_);
      // Returning here also skips the end step below, so the last-frame bit of a frame that was
      // not admitted ends nothing.
      if (stream == nullptr) return;
      // Only the opening frame fills these in, so the listing keeps the callsign and module the
      // transmission began with, even if the peer connects anew meanwhile.
      if (stream->frames == 1) {
        stream->callsign = sender->callsign;
        stream->module = module;
      }
      sender->last_seen_at = p.now;
      fan_out_locked(sender, module, packet.voice, Traffic::voice, p.outbox);
    }
    // The last frame is relayed like the others before the stream ends, so listeners receive the
    // end mark and the module is free for the next speaker without the 3 s wait.
    if (IsStreamEnd(packet)) {
      std::unique_lock l(mu_);
      streams_.end_for_sender(p.key, counters_);
    }
  }

  // Packet data passes beside any voice stream: no admission, no stream touched.
  void handle_packet_data(const Packet& packet, const Sender& p) {
    {
      std::unique_lock l(mu_);
      ++counters_.packet_data_in;
      PeerSession* sender = sessions_.find(p.key);
      if (sender == nullptr || sender->listen_only) return;
      // Packet data counts as a sign of life just as admitted voice does.
      sender->last_seen_at = p.now;
      fan_out_locked(sender, sender->module, packet.raw, Traffic::packet_data, p.outbox);
    }
  }

  // Must stay declared before callsign_ and modules_, which are computed from it: members are
  // initialised in declaration order, not in the order of the constructor's list.
  const Config cfg_;
  const CallsignBytes callsign_;
  const std::string modules_;
  bool enabled_[26] = {};
};

// ordered_json keeps insertion order, so the order of these statements is the order of the fields
// in the output.
nlohmann::ordered_json ClientSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["callsign"] = callsign;
  j["remote_addr"] = remote_addr;
  j["module"] = module;
  j["listen_only"] = listen_only;
  frame::PutSessionTimes(j, connected_at, last_seen_at);
  return j;
}

Runtime::Runtime(logging::Logger logger, Config config, const Clock& clock)
    : UdpRuntimeHandle(std::make_shared<RuntimeState>(std::move(logger), std::move(config), clock)) {}

// The references returned here and below point into the shared state and last only as long as it
// does.
const Config& Runtime::config() const { return state_->config(); }
const CallsignBytes& Runtime::callsign() const { return state_->callsign(); }
const std::string& Runtime::modules() const { return state_->modules(); }

}  // namespace corvanta::m17

// The handle's members for this mode's state (frame/runtime_handle.hpp).
template class corvanta::frame::RuntimeHandle<corvanta::m17::RuntimeState, corvanta::m17::ClientSnapshot,
                                         corvanta::m17::StreamSnapshot>;
// Instantiated here because RuntimeState is complete only in this file; users of the header see
// just its declaration.
template class corvanta::frame::UdpRuntimeHandle<corvanta::m17::RuntimeState, corvanta::m17::ClientSnapshot,
                                         corvanta::m17::StreamSnapshot>;
