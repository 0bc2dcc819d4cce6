// The DMR runtime's datagram handler on arbitrary traffic from four peers, without a socket.
//
// The input is a list of records: one op byte, one length byte, then that many bytes. The low
// two bits of the op pick the sender; the next two what happens:
//   0: the bytes as one datagram;
//   1: a full login (challenge, key computed from the salt the runtime answered, configuration
//      carrying the bytes), so voice and metadata paths are reachable;
//   2: the clock moves on by length x 100 ms and the cleanup runs;
//   3: the bytes laid over a 55-byte voice frame to the talk group (group or private, either
//      slot, any end flag).
// After every record the read models must stay consistent with the counters.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/clock.hpp"
#include "modes/dmr/proto.hpp"
#include "modes/dmr/runtime.hpp"
#include "records.hpp"

using namespace corvanta;
using fuzzing::check;
using namespace corvanta::dmr;

namespace {

// Keeps the last answer, as a peer would read it.
class LastReply : public net::DatagramWriter {
 public:
  std::vector<std::uint8_t> last;
  std::size_t send_each(std::span<net::OutDatagram> batch) override {
    for (auto& d : batch) {
      d.sent = true;
      last.assign(d.data, d.data + d.size);
    }
    return batch.size();
  }
};

constexpr char kPassword[] = "fuzz-password";

Config fuzz_config() {
  Config c;
  c.listen_addr = "127.0.0.1:0";
  c.name = "FUZZ";
  c.talk_tg = 9;
  c.module_command_base = 64000;
  c.unlink_command = 64000;
  c.status_command = 65000;
  c.user_control = true;
  c.password = kPassword;
  c.default_module = 'A';
  return c;
}

std::vector<std::uint8_t> with_id(const char* tag, std::uint32_t id) {
  std::vector<std::uint8_t> p(tag, tag + std::strlen(tag));
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(id >> s));
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ManualClock clock;
  Runtime rt(logging::Logger(), fuzz_config(), clock);
  LastReply out;
  auto login = [&](std::uint8_t op, Bytes body, const net::Endpoint& from) {
    const std::size_t len = body.size();
    const std::uint32_t id = 1000u + (op & 3);
    out.last.clear();
    rt.handle_datagram(with_id("RPTL", id), from, out);
    if (out.last.size() != 10) return;
    Salt salt;
    std::memcpy(salt.data(), out.last.data() + 6, 4);
    auto key = with_id("RPTK", id);
    auto digest = AuthDigest(kPassword, salt);
    check(digest.has_value());
    key.insert(key.end(), digest->begin(), digest->end());
    rt.handle_datagram(key, from, out);
    auto cfg = with_id("RPTC", id);
    cfg.resize(kRPTCLen, ' ');
    std::memcpy(cfg.data() + 8, body.data(), len < kRPTCLen - 8 ? len : kRPTCLen - 8);
    rt.handle_datagram(cfg, from, out);
  };
  auto send_frame = [&](std::uint8_t, Bytes body, const net::Endpoint& from) {
    const std::size_t len = body.size();
    std::uint8_t frame[kDMRDLen] = {'D', 'M', 'R', 'D'};
    std::memcpy(frame + 4, body.data(), len < kDMRDLen - 4 ? len : kDMRDLen - 4);
    if (len < 5) WriteU24BE(frame, kDMRDDstOffset, 9);
    rt.handle_datagram(Bytes(frame, kDMRDLen), from, out);
  };
  fuzzing::RunRecords(data, size, 62031, clock, rt, out, login, send_frame, [&] {
    const auto [snap, clients, streams] = fuzzing::ReadChecked(rt, 26);
    const auto& c = snap.stats.counters;
    check(c.packets_out == c.control_out + c.voice_out);
    check(c.stream_starts == c.stream_ends + streams.size());  // every stream ends counted or is active
    check(c.connects >= c.disconnects);
    for (const auto& s : streams) check(s.module.size() == 1 && s.module[0] >= 'A' && s.module[0] <= 'Z');
    for (const auto& cl : clients) check(cl.module.size() <= 1);
  });
  return 0;
}
