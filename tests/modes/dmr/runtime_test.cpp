// The DMR runtime against real UDP peers on 127.0.0.1, on a ManualClock.

#include "modes/dmr/runtime.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "core/text.hpp"
#include "dmr_peer.hpp"
#include "modes/frame/runtime_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::dmr {
namespace {

using namespace test;
using namespace std::chrono_literals;

constexpr std::string_view kPassword = "s3cret-reflector";
// A group call on any talk group but this one is dropped:
// GroupVoiceIsRelayedToTheOtherPeersOfTheModuleOnly sends one to 9 and nobody hears it.
constexpr std::uint32_t kTG = 7;

// Port 0 lets the system pick a free port, so the peers are pointed at server_ and not at this
// configured address.
Config test_config() { return reflector_config("127.0.0.1:0", "CORKA", kTG, kPassword); }

// Nothing runs until a test calls start(), which leaves room to alter the Config first. Peers are
// made after that, as they send to server_. Time stands still unless a test advances clock_, so
// timestamps can be compared exactly.
class DMRRuntimeTest : public frame::test::RuntimeFixture<Runtime> {
 protected:
  void start(Config c = test_config()) {
    rt_.emplace(log_.logger(), std::move(c), clock_);
    start_runtime();
  }

  std::unique_ptr<TestPeer> peer(std::uint32_t id) { return std::make_unique<TestPeer>(server_, id); }
  std::unique_ptr<TestPeer> logged_in(std::uint32_t id, std::string_view callsign) {
    auto p = peer(id);
    p->login(kPassword, callsign);
    return p;
  }
  std::optional<ClientSnapshot> client(const TestPeer& p) const { return client_at(p.key()); }
  // The parsed record of the first log line with this message and reason.
  std::optional<nlohmann::ordered_json> parse_error_record(std::string_view reason) const {
    for (const std::string& line : log_.lines()) {
      // With exceptions turned off, a line that is not JSON comes back as a discarded value, fails
      // is_object() and is skipped. j is not const, so looking up an absent "reason" gives null,
      // which matches no text.
      auto j = nlohmann::ordered_json::parse(line, nullptr, false);
      if (j.is_object() && j["msg"] == "dmr parse error" && j["reason"] == reason) return j;
    }
    return std::nullopt;
  }
};

TEST_F(DMRRuntimeTest, FullLoginIsAnsweredAndShownInClients) {
  start();
  auto p = peer(0x002F5A01);
  // Login takes three steps that must come in this order: a request answered with a salt, a key
  // derived from salt and password, then the configuration. The helper logged_in() stands for all
  // three.
  Salt salt = p->request_login();
  ASSERT_EQ(p->ask(rptk(p->id(), p->key_for(salt, kPassword))), ack(p->id()));
  ASSERT_EQ(p->ask(rptc(p->id(), "n0call")), ack(p->id()));

  auto clients = rt_->clients();
  ASSERT_EQ(clients.size(), 1u);
  const ClientSnapshot& c = clients[0];
  // The callsign was sent in lower case and is stored in upper case.
  EXPECT_EQ(c.callsign, "N0CALL");
  EXPECT_EQ(c.module, "A");
  EXPECT_EQ(c.remote_addr, p->key());
  EXPECT_EQ(c.repeater_id, 0x002F5A01u);
  EXPECT_EQ(c.rx_freq, "438800000");
  EXPECT_EQ(c.site_name, "Test Site");
  EXPECT_EQ(c.slots, "Simplex / DMO");
  EXPECT_EQ(c.software_id, "TestSoft");
  EXPECT_EQ(c.connected_at, clock_.wall_now());

  // The peer may hold the third answer before the runtime has counted it, so the test polls before
  // it compares. The three are the salt and the two acks.
  ASSERT_TRUE(eventually([&] { return counters().packets_out == 3; }));
  frame::Counters n = counters();
  EXPECT_EQ(n.packets_in, 3u);
  EXPECT_EQ(n.control_in, 3u);
  EXPECT_EQ(n.control_out, 3u);
  EXPECT_EQ(n.packets_out, 3u);
  EXPECT_EQ(n.connects, 1u);
  EXPECT_EQ(rt_->snapshot().client_count, 1u);
}

TEST_F(DMRRuntimeTest, KeysForAnotherIdOrFromAnotherAddressAreRefusedAndChangeNothing) {
  start();
  auto p = peer(1001);
  Salt salt = p->request_login();
  // Right key, wrong repeater id.
  EXPECT_EQ(p->ask(rptk(1002, p->key_for(salt, kPassword))), nak());
  // Still only challenged: the configuration is refused.
  EXPECT_EQ(p->ask(rptc(p->id(), "N0CALL")), nak());
  // A challenged peer is already listed as a client, with a placeholder callsign until its
  // configuration is accepted.
  EXPECT_EQ(client(*p)->callsign, "UNKNOWN");
  // A key from an address that never asked for a challenge.
  auto stranger = peer(1001);
  // The id and the key are both right here; only the source address differs. A challenge belongs
  // to the address that asked for it.
  EXPECT_EQ(stranger->ask(rptk(1001, p->key_for(salt, kPassword))), nak());

  // The right key still works afterwards, and again within the window.
  EXPECT_EQ(p->ask(rptk(p->id(), p->key_for(salt, kPassword))), ack(p->id()));
  EXPECT_EQ(p->ask(rptk(p->id(), p->key_for(salt, kPassword))), ack(p->id()));
  EXPECT_TRUE(eventually([&] { return counters().control_out == 6; }));  // 1 salt, 3 refusals, 2 acks
}

TEST_F(DMRRuntimeTest, AWrongKeyEndsTheUnfinishedLogin) {
  start();
  auto p = peer(1001);
  Salt salt = p->request_login();
  // Unlike a key naming another id, which leaves the challenge standing, a wrong key for the
  // peer's own id removes the session. Even the right key then needs a fresh salt.
  EXPECT_EQ(p->ask(rptk(p->id(), p->key_for(salt, "not-the-password"))), nak());
  EXPECT_FALSE(client(*p));
  EXPECT_EQ(p->ask(rptk(p->id(), p->key_for(salt, kPassword))), nak()) << "the challenge is spent";
  clock_.advance(1s);
  salt = p->request_login();
  EXPECT_EQ(p->ask(rptk(p->id(), p->key_for(salt, kPassword))), ack(p->id()));
}

TEST_F(DMRRuntimeTest, EmptyPasswordRefusesEveryKey) {
  Config c = test_config();
  // An empty password must not mean open access: every key is refused, even the one correctly
  // derived from the empty password.
  c.password.clear();
  start(c);
  auto p = peer(1001);
  Salt salt = p->request_login();
  // The digest of the salt alone is what anyone could compute from the challenge.
  EXPECT_EQ(p->ask(rptk(p->id(), p->key_for(salt, ""))), nak());
  EXPECT_EQ(p->ask(rptk(p->id(), Digest{})), nak());
  EXPECT_EQ(p->ask(rptc(p->id(), "N0CALL")), nak());
}

TEST_F(DMRRuntimeTest, TheSaltIsValidForTwentySeconds) {
  start();
  auto p = peer(1001);
  Salt salt = p->request_login();
  // The limit is inclusive: a key exactly 20 s after the challenge is accepted, one at 21 s is
  // refused.
  clock_.advance(20s);
  EXPECT_EQ(p->ask(rptk(p->id(), p->key_for(salt, kPassword))), ack(p->id()));

  // Asking again from a peer that is already authenticated issues a new salt and starts its 20 s
  // afresh.
  salt = p->request_login();
  clock_.advance(21s);
  EXPECT_EQ(p->ask(rptk(p->id(), p->key_for(salt, kPassword))), nak());
}

TEST_F(DMRRuntimeTest, KeepaliveIsAnsweredInEveryStateOnlyForItsId) {
  start();
  auto p = peer(77);
  EXPECT_EQ(p->ask(ping(77)), nak());  // no session yet
  Salt salt = p->request_login();
  EXPECT_EQ(p->ask(ping(77)), pong(77));  // challenged
  // The wrong id is refused without harm to the session, as the key on the next line is still
  // accepted.
  EXPECT_EQ(p->ask(ping(78)), nak());
  EXPECT_EQ(p->ask(rptk(77, p->key_for(salt, kPassword))), ack(77));
  EXPECT_EQ(p->ask(ping(77)), pong(77));  // authenticated
  // Options need authentication only.
  EXPECT_EQ(p->ask(rpto(77, "Startup=C")), ack(77));
  EXPECT_EQ(client(*p)->module, "C");
  // The refused option must not touch the module either; the check for C two steps down would show
  // D if it had.
  EXPECT_EQ(p->ask(rpto(78, "Startup=D")), nak());
  EXPECT_EQ(p->ask(rpto(77, "TS1=1;TS2=2")), ack(77));  // no module named: unchanged
  EXPECT_EQ(client(*p)->module, "C");
  EXPECT_EQ(p->ask(rptc(77, "N0CALL")), ack(77));
  EXPECT_EQ(client(*p)->module, "C");  // the configuration leaves the module alone
  EXPECT_EQ(p->ask(ping(77)), pong(77));
}

TEST_F(DMRRuntimeTest, ANewLoginResetsAConfiguredPeer) {
  start();
  auto p = logged_in(1001, "N0CALL");
  ASSERT_EQ(p->ask(rpto(1001, "module=B")), ack(1001));
  // The request alone is enough to wipe the session: callsign, module and frequency are back at
  // their initial values before any key is sent.
  p->request_login();
  auto c = client(*p);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->callsign, "UNKNOWN");
  EXPECT_EQ(c->module, "A");
  EXPECT_EQ(c->rx_freq, "");
  EXPECT_EQ(p->ask(rptc(1001, "N0CALL")), nak());  // no longer authenticated
  frame::Counters n = counters();
  // The session is replaced in place, so the second login counts as a connect while no disconnect
  // is recorded for the first.
  EXPECT_EQ(n.connects, 2u);
  EXPECT_EQ(n.disconnects, 0u);
}

TEST_F(DMRRuntimeTest, GroupVoiceIsRelayedToTheOtherPeersOfTheModuleOnly) {
  start();
  auto a1 = logged_in(1001, "A1CALL");
  auto a2 = logged_in(1002, "A2CALL");
  auto b = logged_in(1003, "B1CALL");
  ASSERT_EQ(b->ask(rpto(1003, "Startup=B")), ack(1003));
  // A peer without a module listens on the default module.
  auto none = logged_in(1004, "NOMOD");
  none->send(dmrd(1004, 64000, kPrivate));
  // Voice frames get no answer. The sync is a request that does, so once it returns the frame sent
  // before it has been handled and the module can be read.
  none->sync();
  EXPECT_EQ(client(*none)->module, "");
  // Authenticated but not configured: neither sends nor receives.
  auto half = peer(1005);
  // This peer stops after the key and never sends its configuration, which leaves it authenticated
  // but not configured.
  ASSERT_EQ(half->ask(rptk(1005, half->key_for(half->request_login(), kPassword))), ack(1005));

  // The frame carries 0xFFFFFFFF and not the sender's id 1001, yet it is relayed: the sender is
  // known by its address. Each listener receives a copy made out to its own id, 1002 or 1004.
  Packet frame = dmrd(0xFFFFFFFF, kTG, kVoice, 1);
  a1->send(frame);
  EXPECT_EQ(a2->recv(), relayed(frame, kTG, 1002));
  EXPECT_EQ(none->recv(), relayed(frame, kTG, 1004));
  EXPECT_TRUE(b->quiet());
  EXPECT_TRUE(half->quiet(50ms));
  EXPECT_TRUE(a1->quiet(50ms));

  // Not relayed: another talk group, slot 1, a frame from a peer that is not configured.
  a1->send(dmrd(1001, 9, kVoice));
  a1->send(dmrd(1001, kTG, kSlot1));
  half->send(dmrd(1005, kTG, kVoice));
  // Both senders are synced before the silence is checked; otherwise a frame still waiting to be
  // read would look like one that was dropped.
  a1->sync();
  half->sync();
  EXPECT_TRUE(a2->quiet());
  EXPECT_TRUE(none->quiet(50ms));

  frame::Counters n = counters();
  EXPECT_EQ(n.voice_in, 5u);  // the unlink command, the relayed frame and the three dropped ones
  // voice_out counts copies and not frames: the single relayed frame went to two listeners.
  EXPECT_EQ(n.voice_out, 2u);
  EXPECT_EQ(n.stream_starts, 1u);

  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 1u);
  EXPECT_EQ(streams[0].sender_addr, a1->key());
  EXPECT_EQ(streams[0].callsign, "A1CALL");
  EXPECT_EQ(streams[0].module, "A");
  // The two later frames from the same sender were dropped, so they neither add to this count nor
  // open a second stream.
  EXPECT_EQ(streams[0].frames, 1u);
  EXPECT_EQ(rt_->snapshot().stats.active_streams, 1u);
}

TEST_F(DMRRuntimeTest, PrivateCallsChangeTheModuleAndAreNeverRelayed) {
  start();
  auto a = logged_in(1001, "ACALL");
  auto b = logged_in(1002, "BCALL");
  ASSERT_EQ(b->ask(rpto(1002, "Startup=B")), ack(1002));

  b->send(dmrd(1002, 64001, kPrivate));  // base + 1: module A
  b->sync();
  EXPECT_EQ(client(*b)->module, "A");
  // Both peers are on module A now, so a would hear the command if private calls were relayed.
  EXPECT_TRUE(a->quiet(50ms));

  b->send(dmrd(1002, 65000, kPrivate));  // status: accepted, no change
  b->sync();
  EXPECT_EQ(client(*b)->module, "A");
  b->send(dmrd(1002, 64003, kPrivate));  // base + 3: module C
  b->sync();
  EXPECT_EQ(client(*b)->module, "C");
  b->send(dmrd(1002, 64000, kPrivate));  // unlink: no module, the default serves
  b->sync();
  EXPECT_EQ(client(*b)->module, "");
  EXPECT_TRUE(a->quiet(50ms));

  Packet frame = dmrd(1001, kTG, kVoice);
  a->send(frame);
  // Having no module of its own, b is served by default module A, which is where a talks.
  EXPECT_EQ(b->recv(), relayed(frame, kTG, 1002));

  EXPECT_TRUE(eventually([&] { return counters().voice_out == 1; }));
  // Four private calls and one group frame came in. Commands count as voice received though they
  // are never sent on.
  EXPECT_EQ(counters().voice_in, 5u);
}

TEST_F(DMRRuntimeTest, PrivateCallsAreIgnoredWithoutUserControl) {
  Config c = test_config();
  c.user_control = false;
  start(c);
  auto p = logged_in(1001, "N0CALL");
  // With user control on, 64002 would select module B (base 64000 + 2). Here the peer stays on A,
  // but the frame is still counted as received.
  p->send(dmrd(1001, 64002, kPrivate));
  p->sync();
  EXPECT_EQ(client(*p)->module, "A");
  EXPECT_EQ(counters().voice_in, 1u);
}

TEST_F(DMRRuntimeTest, WithoutADefaultModuleOnlyPeersThatChoseOneTalk) {
  Config c = test_config();
  // Zero stands for no default module, so a peer starts with an empty module and not with A.
  c.default_module = 0;
  start(c);
  auto a = logged_in(1001, "ACALL");
  auto b = logged_in(1002, "BCALL");
  EXPECT_EQ(client(*a)->module, "");

  // No module of its own and none by default: the call goes nowhere and starts no stream.
  a->send(dmrd(1001, kTG, kVoice, 1));
  a->sync();
  EXPECT_TRUE(b->quiet());
  EXPECT_TRUE(rt_->streams().empty());
  EXPECT_EQ(counters().voice_in, 1u);
  EXPECT_EQ(counters().stream_starts, 0u);

  // Once both have picked C (one by options, one by a module command) they hear each other.
  ASSERT_EQ(a->ask(rpto(1001, "module=C")), ack(1001));
  b->send(dmrd(1002, 64003, kPrivate));
  b->sync();
  EXPECT_EQ(client(*b)->module, "C");
  Packet frame = dmrd(1001, kTG, kVoice, 2);
  a->send(frame);
  EXPECT_EQ(b->recv(), relayed(frame, kTG, 1002));
  ASSERT_EQ(rt_->streams().size(), 1u);
  EXPECT_EQ(rt_->streams()[0].module, "C");
}

TEST_F(DMRRuntimeTest, ABusyModuleIsTakenOverThreeSecondsAfterItsLastFrame) {
  start();
  auto first = logged_in(1001, "FIRST");
  auto second = logged_in(1002, "SECOND");
  auto listener = logged_in(1003, "LISTEN");

  Packet f1 = dmrd(1001, kTG, kVoice, 1);
  first->send(f1);
  EXPECT_EQ(listener->recv(), relayed(f1, kTG, 1003));
  EXPECT_EQ(second->recv(), relayed(f1, kTG, 1002));

  // One millisecond short of the limit, the module still belongs to the first speaker and the
  // second one's frame is dropped.
  clock_.advance(2999ms);
  second->send(dmrd(1002, kTG, kVoice, 2));
  second->sync();
  EXPECT_TRUE(listener->quiet());
  EXPECT_TRUE(first->quiet(50ms));

  // The total is now exactly 3000 ms since the first speaker's frame, which is enough. The refused
  // frame at 2999 ms did not restart the wait.
  clock_.advance(1ms);
  Packet f3 = dmrd(1002, kTG, kVoice, 3);
  second->send(f3);
  EXPECT_EQ(listener->recv(), relayed(f3, kTG, 1003));
  EXPECT_EQ(first->recv(), relayed(f3, kTG, 1001));

  frame::Counters n = counters();
  EXPECT_EQ(n.stream_starts, 2u);
  // The takeover itself ends the old stream. The new one gets id 2, so the refused attempt used up
  // no number.
  EXPECT_EQ(n.stream_ends, 1u);
  auto streams = rt_->streams();
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(streams[0].id, 2u);
  EXPECT_EQ(streams[0].callsign, "SECOND");
  EXPECT_EQ(streams[0].frames, 1u);
}

TEST_F(DMRRuntimeTest, ATerminatorIsRelayedAndEndsTheStream) {
  start();
  auto a = logged_in(1001, "ACALL");
  auto b = logged_in(1002, "BCALL");
  Packet voice = dmrd(1001, kTG, kVoice, 1);
  Packet end = dmrd(1001, kTG, kTerminator, 2);
  a->send(voice);
  a->send(end);
  EXPECT_EQ(b->recv(), relayed(voice, kTG, 1002));
  EXPECT_EQ(b->recv(), relayed(end, kTG, 1002));
  // The listener can have the terminator before the runtime has closed the stream; the sync makes
  // sure that step is over before the snapshot.
  a->sync();
  auto snap = rt_->snapshot();
  EXPECT_EQ(snap.stats.active_streams, 0u);
  EXPECT_EQ(snap.stats.counters.stream_starts, 1u);
  EXPECT_EQ(snap.stats.counters.stream_ends, 1u);
  EXPECT_TRUE(rt_->streams().empty());

  // Another peer can start at once.
  Packet next = dmrd(1002, kTG, kVoice, 3);
  // The clock has not moved since the last frame. A terminator frees the module at once, without
  // the three-second wait.
  b->send(next);
  EXPECT_EQ(a->recv(), relayed(next, kTG, 1001));
}

TEST_F(DMRRuntimeTest, TalkerAliasAndPositionOfConfiguredPeers) {
  start();
  auto p = logged_in(1001, "N0CALL");
  // The explicit length keeps the NUL bytes: 4 of tag, 3 zeros, 1 type and 7 of alias make 15. The
  // literal is split after \x01 because the A of ALIAS would otherwise be read as another hex
  // digit.
  p->send(bytes(std::string("DMRA\0\0\0\x01" "ALIAS\0\0", 15)));
  p->send(bytes(std::string("DMRG\0\0\0" "\x01\x02\x03\x04\x05\x06\x07", 14)));
  p->sync();
  auto c = client(*p);
  EXPECT_EQ(c->talker_alias_type, 1);
  // The readable text loses its trailing NULs, while the hex in brackets shows all seven bytes: 41
  // 4C 49 41 53 00 00.
  EXPECT_EQ(c->talker_alias, "ALIAS (414C4941530000)");
  EXPECT_EQ(c->radio_position, "01020304050607");

  // Ignored from a peer that is only challenged; no answer in any case.
  auto q = peer(1002);
  q->request_login();
  q->send(bytes(std::string("DMRA\0\0\0\x01" "OTHER\0\0", 15)));
  q->sync();
  EXPECT_EQ(client(*q)->talker_alias, "");
  EXPECT_EQ(counters().control_in, 3u + 2u + 1u + 1u + 1u + 1u);  // login, alias+pos, ping, rptl, alias, ping
}

TEST_F(DMRRuntimeTest, CloseRemovesThePeerAndItsStream) {
  start();
  auto a = logged_in(1001, "ACALL");
  auto b = logged_in(1002, "BCALL");
  a->send(dmrd(1001, kTG, kVoice));
  ASSERT_TRUE(b->recv());

  EXPECT_EQ(a->ask(rptcl(1002)), nak());  // another id
  // Dropping one byte from the 13-byte long form gives 12, which fits neither accepted length. The
  // peer is refused and logged, but its session survives for the valid close below.
  Packet twelve = rptcl(1001, true);
  twelve.pop_back();
  EXPECT_EQ(a->ask(twelve), nak());
  auto rec = parse_error_record("invalid RPTCL length");
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["packet_len"], 12);
  EXPECT_EQ((*rec)["expected_len_short"], 9);
  EXPECT_EQ((*rec)["expected_len_long"], 13);

  // The long form is answered with the id at bytes 5-8.
  EXPECT_EQ(a->ask(rptcl(1001, true)), ack(1001));
  EXPECT_FALSE(client(*a));
  frame::Counters n = counters();
  EXPECT_EQ(n.disconnects, 1u);
  // Closing the session of the current speaker also ends its stream, without a terminator or a
  // timeout.
  EXPECT_EQ(n.stream_ends, 1u);
  EXPECT_EQ(rt_->snapshot().stats.active_streams, 0u);
  EXPECT_EQ(b->ask(rptcl(1002)), ack(1002));
  EXPECT_EQ(rt_->snapshot().client_count, 0u);
}

TEST_F(DMRRuntimeTest, SilentPeersAndStreamsExpire) {
  start();
  auto a = logged_in(1001, "ACALL");
  auto b = logged_in(1002, "BCALL");
  a->send(dmrd(1001, kTG, kVoice));
  ASSERT_TRUE(b->recv());

  clock_.advance(60s);
  // Any answered request renews the peer's last-seen time. Only b sends one, so after the next
  // step a alone has reached 120 s.
  b->sync();  // b stays alive
  clock_.advance(60s);  // a silent for 120 s, b for 60 s
  // The worker runs the cleanup after its next read deadline.
  for (int i = 0; i < 60 && rt_->snapshot().client_count != 1; ++i) std::this_thread::sleep_for(50ms);

  auto snap = rt_->snapshot();
  EXPECT_EQ(snap.client_count, 1u);
  EXPECT_EQ(snap.stats.active_streams, 0u);
  EXPECT_EQ(snap.stats.counters.session_timeouts, 1u);
  EXPECT_EQ(snap.stats.counters.disconnects, 1u);
  // Both the stream and its sender have fallen silent, yet the stream is ended and counted only
  // once.
  EXPECT_EQ(snap.stats.counters.stream_ends, 1u);
  EXPECT_FALSE(client(*a));
  ASSERT_TRUE(client(*b));

  // The expired peer is refused until it logs in again.
  EXPECT_EQ(a->ask(ping(1001)), nak());
}

TEST_F(DMRRuntimeTest, MalformedDatagramsAreCountedAndLogged) {
  start();
  auto p = peer(1001);
  // An empty datagram counts as a packet but not as a parse error, which is why seven packets
  // below give six errors.
  p->send(Packet{});
  p->send(bytes("RPT"));
  p->send(bytes("HELLO WORLD"));
  // The quote, backslash, newline and control byte are there to test how the logged prefix is
  // escaped.
  p->send(bytes(std::string("DMRD\"\\\n\x01", 8)));  // a voice frame of the wrong length
  p->send(bytes("DMRA"));
  EXPECT_TRUE(p->quiet());
  // Malformed login and option packets are refused with an answer, while the five datagrams before
  // them are met with silence.
  EXPECT_EQ(p->ask(bytes("RPTL")), nak());
  EXPECT_EQ(p->ask(bytes("RPTO123")), nak());

  ASSERT_TRUE(eventually([&] { return counters().parse_errors == 6 && counters().control_out == 2; }));
  frame::Counters n = counters();
  EXPECT_EQ(n.packets_in, 7u);
  EXPECT_EQ(n.parse_errors, 6u);
  EXPECT_EQ(n.control_in, 3u);  // DMRA, RPTL, RPTO
  // The short DMRD is not counted as voice, whereas the control packets of wrong length do count
  // in control_in.
  EXPECT_EQ(n.voice_in, 0u);
  EXPECT_EQ(n.control_out, 2u);
  EXPECT_EQ(rt_->snapshot().client_count, 0u);

  auto rec = parse_error_record("packet too short");
  ASSERT_TRUE(rec);
  std::vector<std::string> keys;
  for (auto it = rec->begin(); it != rec->end(); ++it) keys.push_back(it.key());
  // The ordered JSON type keeps keys as written, so this fixes their order in the log line as well
  // as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"time", "level", "msg", "reason", "remote_addr", "packet_len",
                                            "packet_prefix"}));
  EXPECT_EQ((*rec)["level"], "WARN");
  EXPECT_EQ((*rec)["remote_addr"], p->key());
  EXPECT_EQ((*rec)["packet_len"], 3);
  // The prefix is a quoted string within the JSON string, so the quotes remain after parsing.
  EXPECT_EQ((*rec)["packet_prefix"], "\"RPT\"");

  auto voice = parse_error_record("invalid DMRD length");
  ASSERT_TRUE(voice);
  EXPECT_EQ((*voice)["packet_prefix"], "\"DMRD\\\"\\\\\\n\\x01\"");
  EXPECT_EQ((*voice)["expected_len"], 55);
  EXPECT_TRUE(parse_error_record("unknown packet tag"));
  // Options vary in length, so this record gives a minimum where the fixed-size packets give one
  // expected length. "RPTO123" has 7 bytes, one too few.
  EXPECT_EQ((*parse_error_record("invalid RPTO length"))["min_len"], 8);
  EXPECT_EQ((*parse_error_record("invalid RPTL length"))["expected_len"], 8);
  EXPECT_EQ((*parse_error_record("invalid DMRA length"))["expected_len"], 15);
}

TEST_F(DMRRuntimeTest, SnapshotsAsJson) {
  start();
  // With nobody connected the lists are empty arrays and not null.
  EXPECT_EQ(nlohmann::ordered_json(frame::list_json(rt_->clients())).dump(), "[]");
  EXPECT_EQ(frame::list_json(rt_->streams()).dump(), "[]");
  auto a = logged_in(1001, "ACALL");
  auto b = logged_in(1002, "BCALL");
  a->send(dmrd(1001, kTG, kVoice));
  ASSERT_TRUE(b->recv());
  ASSERT_TRUE(eventually([&] { return counters().voice_out == 1; }));

  auto cj = rt_->clients()[0].to_json();
  std::vector<std::string> keys;
  for (auto it = cj.begin(); it != cj.end(); ++it) keys.push_back(it.key());
  // Clients of the JSON see the fields in this order, so adding, renaming or moving one in
  // to_json() must be matched here.
  EXPECT_EQ(keys, (std::vector<std::string>{"callsign", "module", "remote_addr", "repeater_id", "rx_freq", "tx_freq",
                                            "power", "color_code", "latitude", "longitude", "site_name",
                                            "description", "slots", "url", "software_id", "package_id",
                                            "talker_alias_type", "talker_alias", "radio_position", "connected_at",
                                            "last_seen_at"}));
  EXPECT_EQ(cj["connected_at"], format_local_time(clock_.wall_now()));

  auto sj = rt_->streams()[0].to_json();
  // Comparing the dumped text checks key order as well as values. Start and last frame share one
  // time because the clock never moved.
  EXPECT_EQ(sj.dump(), nlohmann::ordered_json({{"id", 1},
                                               {"sender_addr", a->key()},
                                               {"callsign", "ACALL"},
                                               {"module", "A"},
                                               {"started_at", format_local_time(clock_.wall_now())},
                                               {"last_frame_at", format_local_time(clock_.wall_now())},
                                               {"frames", 1}})
                           .dump());
  auto rj = rt_->snapshot().to_json();
  EXPECT_EQ(rj["running"], true);
  // This is the address as configured, with port 0, and not the port actually bound.
  EXPECT_EQ(rj["listen_addr"], "127.0.0.1:0");
  EXPECT_EQ(rj["client_count"], 2);
  EXPECT_EQ(rj["stats"]["voice_out"], 1);
}

}  // namespace
}  // namespace corvanta::dmr
