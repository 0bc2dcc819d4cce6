#include "modes/dstar/runtime.hpp"

#include <chrono>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "core/text.hpp"
#include "modes/frame/runtime_handle_impl.hpp"
#include "modes/frame/table_runtime.hpp"

namespace corvanta::dstar {

namespace {

using frame::Instant;
using frame::Outbox;
using frame::Traffic;

constexpr std::size_t kReadBuffer = 4096;
constexpr std::chrono::seconds kCleanupEvery{10};
constexpr std::chrono::seconds kKeepaliveEvery{3};
constexpr std::chrono::seconds kSessionExpiry{30};
constexpr Protocol kProtocol = Protocol::dextra;

struct PeerSession : frame::PeerCore {
  Protocol protocol = kProtocol;
  std::uint8_t module = 'A';  // always a letter or digit
};

// Keyed by the sender's session key; `sender` holds the sender's address text.
struct StreamState : frame::StreamCore {
  Protocol protocol = kProtocol;
  std::uint8_t module = 0;
  std::uint32_t header_sig = 0;
};

// "dextra:" and the address text, built on the stack.
class SessionKey {
 public:
  SessionKey(Protocol p, const net::Endpoint& from) {
    const std::string_view proto = protocolName(p);
    const net::AddressText addr(from);
    std::memcpy(buf_, proto.data(), proto.size());
    buf_[proto.size()] = ':';
    std::memcpy(buf_ + proto.size() + 1, addr.view().data(), addr.view().size());
    len_ = proto.size() + 1 + addr.view().size();
  }
  std::string_view view() const { return {buf_, len_}; }

 private:
  char buf_[96];
  std::size_t len_ = 0;
};

// A key split at its first ':' into protocol and address; without ':' the protocol is
// "dextra" and the whole key the address.
std::string_view addressOfKey(std::string_view key) {
  const auto colon = key.find(':');
  return colon == std::string_view::npos ? key : key.substr(colon + 1);
}

std::string module_text(std::uint8_t m) { return m == 0 ? std::string() : std::string(1, static_cast<char>(m)); }

}  // namespace

class RuntimeState final : public frame::TableRuntime<PeerSession, StreamState> {
 public:
  RuntimeState(logging::Logger logger, ListenerConfig cfg, const Clock& clock)
      : TableRuntime(std::move(logger), clock, values_for(cfg)), cfg_(std::move(cfg)), name_(CallsignFromString(cfg_.name)) {}

  const ListenerConfig& config() const { return cfg_; }
  const Callsign& name() const { return name_; }

  std::vector<ClientSnapshot> clients() const {
    std::shared_lock l(mu_);
    std::vector<ClientSnapshot> out;
    out.reserve(sessions_.size());
    // Every key is "<protocol>:<address>", so the key order is protocol, then address.
    for (const auto& [key, s] : sessions_.sorted_by_key()) {
      out.push_back(ClientSnapshot{s->callsign, std::string(protocolName(s->protocol)), module_text(s->module),
                                   std::string(addressOfKey(*key)), s->connected_at.wall, s->last_seen_at.wall});
    }
    return out;
  }

  std::vector<StreamSnapshot> streams() const {
    std::shared_lock l(mu_);
    std::vector<StreamSnapshot> out;
    out.reserve(streams_.size());
    for (const StreamState* s : streams_.sorted_by_id()) {
      out.push_back(StreamSnapshot{s->id, std::string(protocolName(s->protocol)), module_text(s->module),
                                   s->header_sig, s->sender, s->callsign, s->started_at.wall, s->last_frame_at.wall,
                                   s->frames});
    }
    return out;
  }

 protected:
  void on_datagram(Bytes d, const net::Endpoint& from, const Instant& now, Outbox& outbox) override {
    const SessionKey key(kProtocol, from);
    const Sender p{key.view(), from, now, outbox};
    if (handle_protocol_control(d, p)) return;

    const std::optional<Packet> packet = ParsePacket(kProtocol, d);
    if (!packet) return count_parse_error();
    switch (packet->type) {
      case PacketType::poll: return handle_poll(*packet, p);
      case PacketType::unlink: return handle_unlink(*packet, p);
      case PacketType::data: return handle_data(*packet, p);
      case PacketType::none: return;
    }
  }

  void on_cleanup(const Instant& now) override {
    std::unique_lock l(mu_);
    sessions_.expire_silent(now.steady, kSessionExpiry, [&](std::string_view key, const PeerSession&) {
      streams_.end(key, counters_);
      ++counters_.session_timeouts;
      ++counters_.disconnects;
    });
    streams_.end_stale(now.steady, counters_);
  }

  // Every session gets the same 9 bytes, whatever its module.
  void on_keepalive(const Instant&, Outbox& outbox) override {
    send_to_all(BuildDExtraKeepalive(name_), outbox);
  }

 private:
  static Values values_for(const ListenerConfig& cfg) {
    Values v{"dstar", cfg.dextra_listen, kReadBuffer, kCleanupEvery, frame::StatsKeys::common, kKeepaliveEvery,
             std::string(kListenKey)};
    v.listen_what = "dextra udp";
    v.log_listen_key = std::string(kListenKey);
    v.timer_thread = true;
    return v;
  }

  // A session for a link request or poll: an existing one gets the new callsign and module; a
  // new key is refused at the peer cap (false) or created and counted as a connect.
  bool link_locked(const Sender& p, std::string callsign, std::uint8_t module) {
    if (PeerSession* s = sessions_.find(p.key)) {
      s->callsign = std::move(callsign);
      s->module = module;
      s->last_seen_at = p.now;
      return true;
    }
    if (!sessions_.admits(p.key)) return false;
    ++counters_.connects;
    PeerSession s;
    s.endpoint = p.endpoint;
    s.callsign = std::move(callsign);
    s.module = module;
    s.connected_at = p.now;
    s.last_seen_at = p.now;
    sessions_.put(p.key, std::move(s));
    return true;
  }

  // Removes the session and its stream (not counted as a stream end: the station left with it).
  void unlink_locked(const Sender& p) {
    if (!sessions_.erase(p.key)) return;
    if (auto it = streams_.entries().find(p.key); it != streams_.entries().end()) streams_.entries().erase(it);
    ++counters_.disconnects;
  }

  // DExtra link control; true when the datagram was one.
  bool handle_protocol_control(Bytes d, const Sender& p) {
    if (const auto link = ParseDExtraConnect(d)) {
      std::string callsign = CallsignToString(callsignFrom8(d.first(8)));
      {
        std::unique_lock l(mu_);
        ++counters_.control_in;
        if (!link_locked(p, std::move(callsign), link->reflector_module)) return true;
      }
      if (link->revision == 2) {
        reply(p, BuildDExtraConnectAckV2(name_, link->station_module, link->reflector_module));
      } else {
        reply(p, BuildDExtraConnectAck(d));
      }
      return true;
    }
    if (IsDExtraKeepalive(d)) {
      std::unique_lock l(mu_);
      if (PeerSession* s = sessions_.find(p.key)) s->last_seen_at = p.now;
      return true;
    }
    if (IsDExtraDisconnect(d)) {
      std::unique_lock l(mu_);
      ++counters_.control_in;
      unlink_locked(p);
      return true;
    }
    return false;
  }

  void handle_poll(const Packet& packet, const Sender& p) {
    {
      std::unique_lock l(mu_);
      ++counters_.control_in;
      if (!link_locked(p, CallsignToString(packet.callsign), packet.module)) return;
    }
    reply(p, BuildPollAck(kProtocol, packet.module, name_));
  }

  void handle_unlink(const Packet& packet, const Sender& p) {
    {
      std::unique_lock l(mu_);
      ++counters_.control_in;
      unlink_locked(p);
    }
    reply(p, BuildDisconnectAck(kProtocol, packet.module, name_));
  }

  // Admission of module `m` for the sender: a live stream of another session there refuses;
  // stale ones of other sessions met on the way are ended.
  bool admit_module_stream_locked(std::string_view sender_key, std::uint8_t m, const Instant& now) {
    auto& map = streams_.entries();
    for (auto it = map.begin(); it != map.end();) {
      if (it->first == sender_key || it->second.module != m) {
        ++it;
        continue;
      }
      if (!frame::StreamTable<StreamState>::stale(it->second, now.steady)) return false;
      it = map.erase(it);
      ++counters_.stream_ends;
    }
    return true;
  }

  // The relay path: every header, voice and data frame comes through here.
  void handle_data(const Packet& packet, const Sender& p) {
    const std::string_view key = p.key;
    std::uint8_t m = 0;
    {
      std::unique_lock l(mu_);
      ++counters_.voice_in;
      PeerSession* sender = sessions_.find(key);
      if (sender == nullptr) {
        ++counters_.parse_errors;
        return;
      }
      sender->last_seen_at = p.now;
      // The frame's module moves the sender there before admission is decided.
      if (packet.module != 0) sender->module = packet.module;
      m = sender->module;
      if (!admit_module_stream_locked(key, m, p.now)) return;

      // The sender's own stream continues, however long it was silent (only the cleanup ends
      // it); none yet starts one.
      StreamState* stream = streams_.find(key);
      if (stream == nullptr) {
        stream = &streams_.open(key, p.now, counters_);
        stream->sender.assign(addressOfKey(key));
        stream->callsign = sender->callsign;
      }
      stream->protocol = kProtocol;
      stream->module = m;
      stream->header_sig = frameHeaderSignature(packet.raw);
      stream->last_frame_at = p.now;
      ++stream->frames;

      // "DEXD" goes out re-framed with the admitted module; "DSVT" byte for byte.
      const bool synthetic = isSyntheticDataFrame(packet.raw);
      const Bytes payload = synthetic ? ExtractDataPayload(packet.raw) : Bytes();
      for (const auto& [peer_key, peer] : sessions_.entries()) {
        if (&peer == sender || peer.module != m) continue;
        if (synthetic) {
          WriteDataFrame(kProtocol, m, payload, p.outbox.add(peer.endpoint, DataFrameSize(payload), Traffic::voice));
        } else {
          p.outbox.add_copy(peer.endpoint, packet.raw, Traffic::voice);
        }
      }
    }
    if (isDStarStreamEnd(packet)) {
      std::unique_lock l(mu_);
      streams_.end(key, counters_);
    }
  }

  const ListenerConfig cfg_;
  const Callsign name_;
};

nlohmann::ordered_json ClientSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["callsign"] = callsign;
  j["protocol"] = protocol;
  j["module"] = module;
  j["remote_addr"] = remote_addr;
  frame::PutSessionTimes(j, connected_at, last_seen_at);
  return j;
}

nlohmann::ordered_json StreamSnapshot::to_json() const {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["protocol"] = protocol;
  j["module"] = module;
  j["header_sig"] = header_sig;
  j["sender_addr"] = sender_addr;
  j["callsign"] = callsign;
  frame::PutStreamProgress(j, started_at, last_frame_at, frames);
  return j;
}

Runtime::Runtime(logging::Logger logger, ListenerConfig config, const Clock& clock)
    : UdpRuntimeHandle(std::make_shared<RuntimeState>(std::move(logger), std::move(config), clock)) {}

const ListenerConfig& Runtime::config() const { return state_->config(); }
const Callsign& Runtime::name() const { return state_->name(); }

}  // namespace corvanta::dstar

// The handle's members for this mode's state (frame/runtime_handle.hpp).
template class corvanta::frame::RuntimeHandle<corvanta::dstar::RuntimeState, corvanta::dstar::ClientSnapshot,
                                         corvanta::dstar::StreamSnapshot>;
template class corvanta::frame::UdpRuntimeHandle<corvanta::dstar::RuntimeState, corvanta::dstar::ClientSnapshot,
                                         corvanta::dstar::StreamSnapshot>;
