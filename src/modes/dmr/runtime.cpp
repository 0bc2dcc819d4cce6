#include "modes/dmr/runtime.hpp"

#include <openssl/rand.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/text.hpp"
#include "modes/dmr/proto.hpp"
#include "modes/frame/guess_backoff.hpp"
#include "modes/frame/runtime_handle_impl.hpp"
#include "modes/frame/table_runtime.hpp"

namespace corvanta::dmr {

namespace {

using frame::Instant;
using frame::Outbox;
using frame::Traffic;

constexpr std::size_t kReadBuffer = 1024;
constexpr std::chrono::seconds kCleanupEvery{10};
constexpr std::chrono::seconds kSessionExpiry{120};
// How long a login may take from its first RPTL to its key. RPTLs repeated meanwhile get fresh
// salts but do not extend it, so a peer that never sends the key holds its place for this long
// and no longer, however often it asks.
constexpr std::chrono::seconds kLoginWindow{20};

// One peer, keyed by its address text. Challenged after RPTL, authenticated after RPTK,
// configured after RPTC; only configured peers send and receive voice. A peer that has not
// authenticated holds a pending place in the session table (the oldest gives way to a newcomer
// when the table is full).
struct PeerSession : frame::PeerCore {
  std::uint32_t repeater_id = 0;
  Salt challenge{};  // the salt of the latest RPTL
  bool has_challenge = false;
  Instant login_started_at;  // the first RPTL of this login: the key window runs from it
  bool authenticated = false;
  bool configured = false;
  char current_module = 0;  // 0: none
  RPTCMetadata meta;
  std::uint8_t talker_alias_type = 0;
  std::string talker_alias;
  std::string radio_position;
};

struct StreamState : frame::StreamCore {
  char module = 0;
};

// The attributes a parse-error record carries after the common four.
struct LengthRule {
  enum class Kind { none, expected, min, short_long } kind = Kind::none;
  std::size_t a = 0;
  std::size_t b = 0;
  static LengthRule expected(std::size_t n) { return {Kind::expected, n, 0}; }
  static LengthRule min(std::size_t n) { return {Kind::min, n, 0}; }
};

std::string module_text(char m) { return m == 0 ? std::string() : std::string(1, m); }

}  // namespace

// The shared state behind a Runtime handle, held by the handle and by the worker thread.
// Everything below is guarded by mu_ (frame::UdpRuntime): sessions_, streams_, key_backoff_, counters_.
// cfg_ and name_ never change.
class RuntimeState final : public frame::TableRuntime<PeerSession, StreamState> {
 public:
  RuntimeState(logging::Logger logger, Config cfg, const Clock& clock)
      : TableRuntime(std::move(logger), clock,
                   Values{"dmr", cfg.listen_addr, kReadBuffer, kCleanupEvery, frame::StatsKeys::common}),
        cfg_(std::move(cfg)),
        name_(CallsignFromString(cfg_.name)) {}

  const Config& config() const { return cfg_; }
  const std::array<std::uint8_t, 10>& name() const { return name_; }

  std::vector<ClientSnapshot> clients() const {
    std::shared_lock l(mu_);
    std::vector<ClientSnapshot> out;
    out.reserve(sessions_.size());
    for (const auto& [key, s] : sessions_.sorted_by_key()) {
      ClientSnapshot c;
      static_cast<RPTCMetadata&>(c) = s->meta;
      c.callsign = s->callsign;
      c.module = module_text(s->current_module);
      c.remote_addr = *key;
      c.repeater_id = s->repeater_id;
      c.talker_alias_type = s->talker_alias_type;
      c.talker_alias = s->talker_alias;
      c.radio_position = s->radio_position;
      c.connected_at = s->connected_at.wall;
      c.last_seen_at = s->last_seen_at.wall;
      out.push_back(std::move(c));
    }
    return out;
  }

  std::vector<StreamSnapshot> streams() const {
    std::shared_lock l(mu_);
    std::vector<StreamSnapshot> out;
    out.reserve(streams_.size());
    for (const StreamState* s : streams_.sorted_by_id()) {
      out.push_back(StreamSnapshot{s->id, s->sender, s->callsign, module_text(s->module), s->started_at.wall,
                                   s->last_frame_at.wall, s->frames});
    }
    return out;
  }

 protected:
  void on_datagram(Bytes d, const net::Endpoint& from, const Instant& now, Outbox& outbox) override {
    if (d.empty()) return;
    const net::AddressText key(from);
    if (d.size() < 4) {
      record_parse_error("packet too short", key.view(), now, d, {});
      return;
    }
    const Tag tag = MatchTag(d);
    if (tag == Tag::unknown) {
      record_parse_error("unknown packet tag", key.view(), now, d, {});
      return;
    }
    if (tag != Tag::DMRD) count_control_in();
    const Sender peer{key.view(), from, now, outbox};
    switch (tag) {
      case Tag::RPTL: handle_rptl(d, peer); break;
      case Tag::RPTK: handle_rptk(d, peer); break;
      case Tag::RPTCL: handle_rptcl(d, peer); break;
      case Tag::RPTC: handle_rptc(d, peer); break;
      case Tag::RPTO: handle_rpto(d, peer); break;
      case Tag::RPTPING: handle_rptping(d, peer); break;
      case Tag::DMRA: handle_dmra(d, peer); break;
      case Tag::DMRG: handle_dmrg(d, peer); break;
      case Tag::DMRD: handle_dmrd(d, peer); break;
      case Tag::unknown: break;
    }
  }

  void on_cleanup(const Instant& now) override {
    std::unique_lock l(mu_);
    auto expired = [&](std::string_view key, const PeerSession&) { expired_locked(key); };
    sessions_.expire_pending([&](const PeerSession& s) { return login_window_over(s, now); }, expired);
    sessions_.expire_silent(now.steady, kSessionExpiry, expired);
    key_backoff_.sweep(now.steady);
    streams_.end_stale(now.steady, counters_);
  }

 private:
  void send_nak(const Sender& p) { reply(p, BuildNAK()); }

  static bool login_window_over(const PeerSession& s, const Instant& now) {
    return now.steady - s.login_started_at.steady > kLoginWindow;
  }

  // A session that ends without closing: silent too long, a login past its window, or a login
  // whose place a newcomer took.
  void expired_locked(std::string_view key) {
    streams_.end_for_sender(key, counters_);
    ++counters_.session_timeouts;
    ++counters_.disconnects;
  }

  // A control datagram of the wrong length: refused, then recorded.
  // Recorded before the refusal goes out, so a peer that has its NAK already finds the count and
  // the log record in place.
  void refuse_length(const Sender& p, Bytes d, std::string_view reason, LengthRule rule) {
    record_parse_error(reason, p.key, p.now, d, rule);
    send_nak(p);
  }

  void record_parse_error(std::string_view reason, std::string_view remote, const Instant& now, Bytes d,
                          LengthRule rule) {
    count_parse_error();
    if (!admit_traffic_record(now)) return;
    Bytes prefix = packetPrefix(d);
    const std::string quoted = quote(std::string_view(reinterpret_cast<const char*>(prefix.data()), prefix.size()));
    const std::size_t len = d.size();
    switch (rule.kind) {
      case LengthRule::Kind::none:
        log_.warn("dmr parse error",
                  {{"reason", reason}, {"remote_addr", remote}, {"packet_len", len}, {"packet_prefix", quoted}});
        break;
      case LengthRule::Kind::expected:
        log_.warn("dmr parse error", {{"reason", reason},
                                      {"remote_addr", remote},
                                      {"packet_len", len},
                                      {"packet_prefix", quoted},
                                      {"expected_len", rule.a}});
        break;
      case LengthRule::Kind::min:
        log_.warn("dmr parse error", {{"reason", reason},
                                      {"remote_addr", remote},
                                      {"packet_len", len},
                                      {"packet_prefix", quoted},
                                      {"min_len", rule.a}});
        break;
      case LengthRule::Kind::short_long:
        log_.warn("dmr parse error", {{"reason", reason},
                                      {"remote_addr", remote},
                                      {"packet_len", len},
                                      {"packet_prefix", quoted},
                                      {"expected_len_short", rule.a},
                                      {"expected_len_long", rule.b}});
        break;
    }
  }

  // A fresh 4-byte login salt from the system's secure random source.
  static std::optional<Salt> nextSeed() {
    Salt salt{};
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1) return std::nullopt;
    return salt;
  }

  void handle_rptl(Bytes d, const Sender& p) {
    if (d.size() != kRPTLLen) return refuse_length(p, d, "invalid RPTL length", LengthRule::expected(kRPTLLen));
    const std::uint32_t id = ReadU32BE(d, kPeerIDOffset);
    const std::optional<Salt> salt = nextSeed();
    if (!salt) {
      // Without a secure salt no login can be offered.
      send_nak(p);
      return;
    }
    {
      std::unique_lock l(mu_);
      if (!sessions_.admits(p.key)) return;
      if (!key_backoff_.allows(frame::GuessBackoff::host_of(p.key), p.now.steady)) {
        // This host sent a wrong key a moment ago: no fresh challenge yet.
        l.unlock();
        send_nak(p);
        return;
      }
      // A newcomer to a full table takes the place of the oldest login still waiting for its key.
      sessions_.make_room(p.key, [&](std::string_view key, const PeerSession&) { expired_locked(key); });
      // An RPTL repeated while this login still waits for its key gets a fresh salt and keeps the
      // login's window and its place among the pending ones; any other starts a new login.
      const PeerSession* old = sessions_.find(p.key);
      const bool same_login = old != nullptr && !old->authenticated && !login_window_over(*old, p.now);
      ++counters_.connects;
      PeerSession s;
      s.endpoint = p.endpoint;
      s.callsign = "UNKNOWN";
      s.connected_at = p.now;
      s.last_seen_at = p.now;
      s.repeater_id = id;
      s.challenge = *salt;
      s.has_challenge = true;
      s.login_started_at = same_login ? old->login_started_at : p.now;
      s.current_module = cfg_.default_module;
      sessions_.put(p.key, std::move(s));
      if (!same_login) sessions_.begin_pending(p.key);
    }
    reply(p, BuildACKWithSeed(*salt));
  }

  void handle_rptk(Bytes d, const Sender& p) {
    if (d.size() != kRPTKLen) return refuse_length(p, d, "invalid RPTK length", LengthRule::expected(kRPTKLen));
    const std::uint32_t id = ReadU32BE(d, kPeerIDOffset);
    const std::span<const std::uint8_t, 32> key_bytes(d.data() + kDigestOffset, 32);
    bool accepted = false;
    {
      std::unique_lock l(mu_);
      PeerSession* s = sessions_.find(p.key);
      // An empty password would make the expected key the digest of the salt alone, which
      // anyone can compute from the login answer: such an instance accepts no login at all.
      if (s != nullptr && s->repeater_id == id && s->has_challenge && !login_window_over(*s, p.now) &&
          !cfg_.password.empty()) {
        const std::optional<Digest> want = AuthDigest(cfg_.password, s->challenge);
        if (want && ConstantTimeEqual(*want, key_bytes)) {
          if (!s->authenticated) sessions_.mark_admitted(p.key);
          s->authenticated = true;
          s->last_seen_at = p.now;
          accepted = true;
        } else if (want) {
          // A wrong key spends the challenge: guessing needs a fresh login each time, and the
          // host's next challenge waits out the back-off.
          key_backoff_.record_failure(frame::GuessBackoff::host_of(p.key), p.now.steady);
          if (!s->authenticated) {
            sessions_.erase(p.key);
            ++counters_.disconnects;
          }
        }
      }
    }
    if (accepted) return reply(p, BuildACKWithPeerID(PeerIDAt(d, kPeerIDOffset)));
    send_nak(p);
  }

  void handle_rptc(Bytes d, const Sender& p) {
    if (d.size() != kRPTCLen) return refuse_length(p, d, "invalid RPTC length", LengthRule::expected(kRPTCLen));
    const std::uint32_t id = ReadU32BE(d, kPeerIDOffset);
    std::string callsign = ParseRPTCCallsignField(d);
    RPTCMetadata meta = ParseRPTCMetadata(d);
    bool accepted = false;
    {
      std::unique_lock l(mu_);
      PeerSession* s = sessions_.find(p.key);
      if (s != nullptr && s->authenticated && s->repeater_id == id) {
        s->configured = true;
        s->callsign = std::move(callsign);
        s->meta = std::move(meta);
        s->last_seen_at = p.now;
        accepted = true;
      }
    }
    if (accepted) return reply(p, BuildACKWithPeerID(PeerIDAt(d, kPeerIDOffset)));
    send_nak(p);
  }

  void handle_rpto(Bytes d, const Sender& p) {
    if (d.size() < kRPTOMinLen) return refuse_length(p, d, "invalid RPTO length", LengthRule::min(kRPTOMinLen));
    const std::uint32_t id = ReadU32BE(d, kPeerIDOffset);
    const std::optional<char> module = ParseRPTOStartupModule(d.subspan(kOptionsOffset), cfg_.module_command_base);
    bool accepted = false;
    {
      std::unique_lock l(mu_);
      PeerSession* s = sessions_.find(p.key);
      if (s != nullptr && s->authenticated && s->repeater_id == id) {
        if (module) s->current_module = *module;
        s->last_seen_at = p.now;
        accepted = true;
      }
    }
    if (accepted) return reply(p, BuildACKWithPeerID(PeerIDAt(d, kPeerIDOffset)));
    send_nak(p);
  }

  void handle_rptping(Bytes d, const Sender& p) {
    if (d.size() != kRPTPINGLen) {
      return refuse_length(p, d, "invalid RPTPING length", LengthRule::expected(kRPTPINGLen));
    }
    const std::uint32_t id = ReadU32BE(d, kRPTPINGPeerIDOffset);
    bool accepted = false;
    {
      std::unique_lock l(mu_);
      PeerSession* s = sessions_.find(p.key);
      if (s != nullptr && s->repeater_id == id) {
        // A login still waiting for its key is answered but not kept alive: it ends with its
        // key window, so unfinished logins cannot hold the peer cap.
        if (s->authenticated) s->last_seen_at = p.now;
        accepted = true;
      }
    }
    if (accepted) return reply(p, BuildPongWithPeerID(PeerIDAt(d, kRPTPINGPeerIDOffset)));
    send_nak(p);
  }

  void handle_rptcl(Bytes d, const Sender& p) {
    if (d.size() != kRPTCLShortLen && d.size() != kRPTCLLongLen) {
      return refuse_length(p, d, "invalid RPTCL length",
                           LengthRule{LengthRule::Kind::short_long, kRPTCLShortLen, kRPTCLLongLen});
    }
    const std::uint32_t id = ReadU32BE(d, kRPTCLPeerIDOffset);
    bool accepted = false;
    {
      std::unique_lock l(mu_);
      const PeerSession* s = sessions_.find(p.key);
      if (s != nullptr && s->repeater_id == id) {
        sessions_.erase(p.key);
        streams_.end_for_sender(p.key, counters_);
        ++counters_.disconnects;
        accepted = true;
      }
    }
    if (accepted) return reply(p, BuildACKWithPeerID(PeerIDAt(d, kRPTCLPeerIDOffset)));
    send_nak(p);
  }

  void handle_dmra(Bytes d, const Sender& p) {
    if (d.size() != kDMRALen) return record_parse_error("invalid DMRA length", p.key, p.now, d, LengthRule::expected(kDMRALen));
    TalkerAlias alias = ParseDMRATalkerAlias(d);
    std::unique_lock l(mu_);
    PeerSession* s = sessions_.find(p.key);
    if (s == nullptr || !s->authenticated || !s->configured) return;
    s->talker_alias_type = alias.type;
    s->talker_alias = std::move(alias.text);
    s->last_seen_at = p.now;
  }

  void handle_dmrg(Bytes d, const Sender& p) {
    if (d.size() != kDMRGLen) return record_parse_error("invalid DMRG length", p.key, p.now, d, LengthRule::expected(kDMRGLen));
    std::string position = ParseDMRGPosition(d);
    std::unique_lock l(mu_);
    PeerSession* s = sessions_.find(p.key);
    if (s == nullptr || !s->authenticated || !s->configured) return;
    s->radio_position = std::move(position);
    s->last_seen_at = p.now;
  }

  // The relay path: every datagram of a transmission comes through here.
  void handle_dmrd(Bytes d, const Sender& p) {
    if (d.size() != kDMRDLen) return record_parse_error("invalid DMRD length", p.key, p.now, d, LengthRule::expected(kDMRDLen));
    const std::uint8_t flags = d[kDMRDFlagsOffset];
    char stream_key[1] = {0};
    bool ends_stream = false;
    {
      std::unique_lock l(mu_);
      ++counters_.voice_in;
      PeerSession* sender = sessions_.find(p.key);
      if (sender == nullptr || !sender->authenticated || !sender->configured) return;
      sender->last_seen_at = p.now;

      const DMRFlags f = ParseDMRFlags(flags);
      if (!f.slot2) return;
      const std::uint32_t dst = ReadU24BE(d, kDMRDDstOffset);

      if (f.private_call) {
        // Module commands: unlink first, then module selection, then the status number
        // (accepted, no effect). Never relayed, never answered.
        if (!cfg_.user_control) return;
        if (dst == cfg_.unlink_command) {
          sender->current_module = 0;
        } else if (auto m = ModuleForCommand(dst, cfg_.module_command_base)) {
          sender->current_module = *m;
        }
        return;
      }

      if (dst != cfg_.talk_tg) return;
      const char module = sender->current_module != 0 ? sender->current_module : cfg_.default_module;
      if (module == 0) return;
      stream_key[0] = module;

      StreamState* stream = streams_.admit(std::string_view(stream_key, 1), p.key, p.now, counters_);
      if (stream == nullptr) return;
      if (stream->callsign != sender->callsign) stream->callsign = sender->callsign;
      stream->module = module;
      ends_stream = isDMRStreamEnd(flags);

      for (const auto& [key, peer] : sessions_.entries()) {
        if (&peer == sender || !peer.configured) continue;
        const char peer_module = peer.current_module != 0 ? peer.current_module : cfg_.default_module;
        if (peer_module != module) continue;
        BuildRelayedDMRD(d, cfg_.talk_tg, peer.repeater_id, p.outbox.add(peer.endpoint, kDMRDLen, Traffic::voice));
      }
    }
    if (ends_stream) {
      std::unique_lock l(mu_);
      streams_.end(std::string_view(stream_key, 1), counters_);
    }
  }

  const Config cfg_;
  const std::array<std::uint8_t, 10> name_;
  frame::GuessBackoff key_backoff_;  // hosts that sent a wrong login key
};

nlohmann::ordered_json ClientSnapshot::to_json() const {
  // A linked hotspot's record is part of every large answer: its members are added in order
  // without a search for each key.
  nlohmann::ordered_json j = frame::JsonObject(21);
  frame::PutMember(j, "callsign", callsign);
  frame::PutMember(j, "module", module);
  frame::PutMember(j, "remote_addr", remote_addr);
  frame::PutMember(j, "repeater_id", repeater_id);
  frame::PutMember(j, "rx_freq", rx_freq);
  frame::PutMember(j, "tx_freq", tx_freq);
  frame::PutMember(j, "power", power);
  frame::PutMember(j, "color_code", color_code);
  frame::PutMember(j, "latitude", latitude);
  frame::PutMember(j, "longitude", longitude);
  frame::PutMember(j, "site_name", site_name);
  frame::PutMember(j, "description", description);
  frame::PutMember(j, "slots", slots);
  frame::PutMember(j, "url", url);
  frame::PutMember(j, "software_id", software_id);
  frame::PutMember(j, "package_id", package_id);
  frame::PutMember(j, "talker_alias_type", talker_alias_type);
  frame::PutMember(j, "talker_alias", talker_alias);
  frame::PutMember(j, "radio_position", radio_position);
  frame::PutSessionTimes(j, connected_at, last_seen_at);
  return j;
}

Runtime::Runtime(logging::Logger logger, Config config, const Clock& clock)
    : UdpRuntimeHandle(std::make_shared<RuntimeState>(std::move(logger), std::move(config), clock)) {}

const Config& Runtime::config() const { return state_->config(); }
const std::array<std::uint8_t, 10>& Runtime::name() const { return state_->name(); }

}  // namespace corvanta::dmr

// The handle's members for this mode's state (frame/runtime_handle.hpp).
template class corvanta::frame::RuntimeHandle<corvanta::dmr::RuntimeState, corvanta::dmr::ClientSnapshot,
                                         corvanta::dmr::StreamSnapshot>;
template class corvanta::frame::UdpRuntimeHandle<corvanta::dmr::RuntimeState, corvanta::dmr::ClientSnapshot,
                                         corvanta::dmr::StreamSnapshot>;
