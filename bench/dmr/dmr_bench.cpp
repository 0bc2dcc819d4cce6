// Parse/build costs of the DMR wire format, and the cost of one relayed frame inside the
// runtime (admission, recipient collection, per-recipient copies, counting) for 1 to 4096
// peers, with a writer that accepts every datagram without a syscall. `allocs_per_frame`
// counts heap allocations made while handling one frame.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/clock.hpp"
#include "modes/dmr/proto.hpp"
#include "modes/dmr/runtime.hpp"

namespace {
// Times DMR packet parsing and building, then a whole relayed frame, while replaced global
// allocation functions count heap use across the process. The packet helpers feed both the small
// benchmarks and the relay one. The relay benchmark logs its peers in through the same
// handle_datagram call it later measures, reading each challenge from a writer that keeps the last
// reply. It then switches to a writer that discards the output, so the timed loop holds only
// runtime work.
std::atomic<std::uint64_t> g_allocs{0};
}

// Counting replacements of the global allocation functions (malloc-backed on both sides).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  // Relaxed order is enough because only the total matters. The default array form of new forwards
  // here, so arrays are counted too.
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so a zero-size request asks
  // for one byte.
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace corvanta::dmr {
namespace {

std::vector<std::uint8_t> with_id(const char* tag, std::uint32_t id) {
  std::vector<std::uint8_t> p(tag, tag + std::strlen(tag));
  // Most significant byte first: 1001 is appended as 00 00 03 E9.
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<std::uint8_t>(id >> s));
  return p;
}

std::vector<std::uint8_t> rptc_packet() {
  std::vector<std::uint8_t> p = with_id("RPTC", 1001);
  // Tag and id fill bytes 0 to 7 and spaces pad the rest. The resize must precede the copies
  // below, which write at fixed offsets into existing storage.
  p.resize(kRPTCLen, ' ');
  std::memcpy(p.data() + 8, "N0CALL", 6);
  std::memcpy(p.data() + 16, "438800000431200000", 18);
  std::memcpy(p.data() + 58, "Somewhere", 9);
  p[97] = '3';
  return p;
}

std::vector<std::uint8_t> voice_frame(std::uint32_t tg) {
  std::vector<std::uint8_t> f = {'D', 'M', 'R', 'D', 1, 0x31, 0x41, 0x59};
  // The low 24 bits of the talkgroup, high byte first, at offsets 8 to 10; 7 becomes 00 00 07.
  f.push_back(static_cast<std::uint8_t>(tg >> 16));
  f.push_back(static_cast<std::uint8_t>(tg >> 8));
  f.push_back(static_cast<std::uint8_t>(tg));
  for (int i = 0; i < 4; ++i) f.push_back(0);
  // Offset 15: slot 2, group call, voice.
  f.push_back(0x81);
  while (f.size() < kDMRDLen) f.push_back(static_cast<std::uint8_t>(f.size()));
  return f;
}

void BM_MatchTag(benchmark::State& state) {
  auto frame = voice_frame(7);
  for (auto _ : state) benchmark::DoNotOptimize(MatchTag(frame));
}
BENCHMARK(BM_MatchTag);

void BM_ParseRPTC(benchmark::State& state) {
  auto p = rptc_packet();
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseRPTCCallsignField(p));
    benchmark::DoNotOptimize(ParseRPTCMetadata(p));
  }
}
BENCHMARK(BM_ParseRPTC);

void BM_ParseRPTOStartupModule(benchmark::State& state) {
  std::string opts = "TS1=1;TS2=2;Startup=64003";
  // The span only borrows the bytes of opts, which must therefore outlive the loop.
  std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(opts.data()), opts.size());
  for (auto _ : state) benchmark::DoNotOptimize(ParseRPTOStartupModule(b, 64000));
}
BENCHMARK(BM_ParseRPTOStartupModule);

void BM_ParseDMRATalkerAlias(benchmark::State& state) {
  std::vector<std::uint8_t> p = {'D', 'M', 'R', 'A', 0, 0, 0, 1, 'A', 'L', 'I', 'A', 'S', 0, 0};
  for (auto _ : state) benchmark::DoNotOptimize(ParseDMRATalkerAlias(p));
}
BENCHMARK(BM_ParseDMRATalkerAlias);

void BM_BuildRelayedDMRD(benchmark::State& state) {
  auto frame = voice_frame(7);
  std::uint8_t out[kDMRDLen];
  std::uint32_t id = 0;
  for (auto _ : state) {
    // The changing id gives every call a different input, so the result cannot be computed once
    // and reused.
    BuildRelayedDMRD(frame, 7, ++id, out);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_BuildRelayedDMRD);

void BM_AuthDigest(benchmark::State& state) {
  Salt salt = {1, 2, 3, 4};
  for (auto _ : state) benchmark::DoNotOptimize(AuthDigest("a-reasonably-long-password", salt));
}
BENCHMARK(BM_AuthDigest);

// Accepts everything, like a kernel that never refuses, without the syscall.
class NullWriter : public net::DatagramWriter {
 public:
  std::size_t send_each(std::span<net::OutDatagram> batch) override {
    for (auto& d : batch) d.sent = true;
    return batch.size();
  }
};

class LastReply : public net::DatagramWriter {
 public:
  std::vector<std::uint8_t> last;
  std::size_t send_each(std::span<net::OutDatagram> batch) override {
    for (auto& d : batch) {
      d.sent = true;
      // Copies the bytes, so the reply stays readable after the call that sent it; a later
      // datagram overwrites it.
      last.assign(d.data, d.data + d.size);
    }
    return batch.size();
  }
};

// One frame from peer 0 relayed to the other peers of the module: the whole handler (counting,
// session lookup, admission, recipient collection, per-recipient copies, batch counting).
void BM_RelayFrame(benchmark::State& state) {
  const auto peers = static_cast<std::uint32_t>(state.range(0));
  // Nothing here advances this clock, so the runtime sees no time pass however long the run takes.
  ManualClock clock;
  Config cfg;
  cfg.listen_addr = "127.0.0.1:0";
  cfg.name = "BENCH";
  cfg.talk_tg = 7;
  cfg.module_command_base = 64000;
  cfg.unlink_command = 64000;
  cfg.status_command = 65000;
  cfg.user_control = true;
  cfg.password = "bench-password";
  cfg.default_module = 'A';
  Runtime rt(logging::Logger(), cfg, clock);

  LastReply replies;
  for (std::uint32_t i = 0; i < peers; ++i) {
    const net::Endpoint from = net::Endpoint::ipv4(0x0A000000 + (i >> 8), static_cast<std::uint16_t>(40000 + i));
    const std::uint32_t id = 2000 + i;
    rt.handle_datagram(with_id("RPTL", id), from, replies);
    Salt salt;
    // The salt sits at offset 6 of the reply just captured, so it must be read before the next
    // datagram replaces that reply.
    std::memcpy(salt.data(), replies.last.data() + 6, 4);
    auto key = with_id("RPTK", id);
    auto digest = AuthDigest(cfg.password, salt);
    // The digest answers this peer's own salt, so the key packet cannot be prepared before the
    // challenge arrives.
    key.insert(key.end(), digest->begin(), digest->end());
    rt.handle_datagram(key, from, replies);
    auto conf = rptc_packet();
    // rptc_packet carries id 1001; bytes 4 to 7 are overwritten with this peer's id, already
    // encoded in the key packet.
    std::memcpy(conf.data() + 4, key.data() + 4, 4);
    rt.handle_datagram(conf, from, replies);
  }
  // Must equal the endpoint peer 0 logged in from, which the loop above computes for i = 0.
  const net::Endpoint sender = net::Endpoint::ipv4(0x0A000000, 40000);
  const auto frame = voice_frame(7);
  NullWriter sink;
  // The first frame starts the stream and sizes the reusable buffers.
  rt.handle_datagram(frame, sender, sink);

  // Read after the logins and the first frame, so their allocations stay out of the average.
  const std::uint64_t allocs_before = g_allocs.load();
  std::uint64_t frames = 0;
  for (auto _ : state) {
    rt.handle_datagram(frame, sender, sink);
    ++frames;
  }
  state.counters["allocs_per_frame"] =
      benchmark::Counter(static_cast<double>(g_allocs.load() - allocs_before) / static_cast<double>(frames));
  state.counters["copies_per_frame"] = peers - 1;
  // An item is one relayed copy: 100 frames among 16 peers count as 1500. A lone peer has no
  // recipients, so its frames are counted instead of reporting zero.
  state.SetItemsProcessed(static_cast<std::int64_t>(frames * (peers > 1 ? peers - 1 : 1)));
}
BENCHMARK(BM_RelayFrame)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace
}  // namespace corvanta::dmr

BENCHMARK_MAIN();
