// Build time of the large JSON answers from the read models, without HTTP: the administration's
// list of a mode's instances and the instance block of the public detail, each with a DMR
// instance of N linked hotspots and one stream, from the copy of the runtime's view (what the
// application takes under its lock) to the encoded body. Threads build at once, as the
// listeners' connection threads do, under the binary's own allocator arrangement; the real
// binary's figures over HTTP are web_flood's (bench/flood).

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "core/allocator.hpp"
#include "modes/dmr/runtime.hpp"
#include "web/instance_lookup.hpp"
#include "web/json_text.hpp"
#include "web/mode_views.hpp"
#include "web/public/public_views.hpp"

namespace {

using namespace corvanta;
using Json = nlohmann::ordered_json;

// A running DMR instance with `hotspots` configured hotspots (as web_flood links them) and one
// stream.
dmr::InstanceView FloodView(int hotspots) {
  const WallTime now = std::chrono::system_clock::now();
  dmr::InstanceView v;
  v.instance = "flood";
  v.runtime.running = true;
  v.runtime.listen = {{"listen_addr", "127.0.0.1:62030"}};
  v.runtime.client_count = static_cast<std::size_t>(hotspots);
  for (int i = 0; i < hotspots; ++i) {
    dmr::ClientSnapshot c;
    c.callsign = "F" + std::to_string(310000 + i);
    c.module = "B";
    c.remote_addr = "127.0.0.1:" + std::to_string(40000 + i);
    c.repeater_id = 310000u + static_cast<std::uint32_t>(i);
    c.site_name = "Site <" + std::to_string(i) + ">";
    c.slots = "Duplex (Slots 1 and 2)";
    c.connected_at = now - std::chrono::seconds(600 + i);
    c.last_seen_at = now - std::chrono::milliseconds(37 * i);
    v.clients.push_back(std::move(c));
  }
  v.streams.push_back({1, "127.0.0.1:40000", "F310000", "B", now - std::chrono::seconds(2), now, 120});
  return v;
}

// GET /api/admin/v2/<mode>/instances: every listed view as JSON, then the body.
void BM_AdminInstanceList(benchmark::State& state) {
  const dmr::InstanceView source = FloodView(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    dmr::InstanceView copy = source;
    std::vector<web::ListedInstance> listed;
    listed.push_back({frame::ToInstanceView(std::move(copy)), true});
    Json list = Json::array();
    for (auto& l : listed) list.push_back(web::instanceViewJSON(std::move(l)));
    std::string body = web::EncodeJSON(Json{{"instances", std::move(list)}});
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}

// The instance block of GET /api/public/v1/instances/<mode>/<instance>: the view with masked
// addresses as JSON, then the body.
void BM_PublicDetailInstance(benchmark::State& state) {
  const dmr::InstanceView source = FloodView(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    dmr::InstanceView copy = source;
    frame::ModeInstanceView v = frame::ToInstanceView(std::move(copy));
    web::ModeView m;
    m.instance = std::move(v.instance);
    m.runtime = std::move(v.runtime);
    for (auto& c : v.clients) m.clients.push_back({web::maskRemoteAddr(c.remote_addr), std::move(c.json)});
    for (auto& s : v.streams) {
      web::ViewStream r;
      r.sender = web::maskRemoteAddr(s.sender);
      r.json = std::move(s.json);
      m.streams.push_back(std::move(r));
    }
    Json detail;
    detail["dmr"] = std::move(m).to_json();
    std::string body = web::EncodeJSON(detail);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.counters["body_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_AdminInstanceList)->Arg(100)->Threads(1)->Threads(16)->UseRealTime();
BENCHMARK(BM_PublicDetailInstance)->Arg(100)->Threads(1)->Threads(16)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  corvanta::ArrangeAllocator();  // the binary's own arrangement (src/main.cpp)
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
