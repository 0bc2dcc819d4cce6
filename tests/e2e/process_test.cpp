// The server binary as a process: configuration, listeners, relay between two peers in DMR,
// NXDN, P25 and YSF, SIGTERM, and the exit codes.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <string>
#include <thread>

#include "app/dmr_peer.hpp"
#include "e2e/process.hpp"
#include "metrics/http_client.hpp"
#include "storage/dmr_settings.hpp"
#include "storage/nxdn_settings.hpp"
#include "storage/p25_settings.hpp"
#include "storage/ysf_settings.hpp"
#include "storage/store.hpp"
#include "testing/temp_dir.hpp"
#include "testing/udp_peer.hpp"
#include "web/http_client.hpp"

namespace corvanta::e2e {
namespace {

using namespace std::chrono_literals;

// Starts the built server as a child process on a temporary database and configuration, and judges
// it from outside by HTTP replies, UDP traffic, log, standard error and exit code. BinaryTest
// settles ports and paths, writes the configuration and launches the child. Instances arrive in
// two ways: written straight into the store before the launch, or created over the administration
// API afterwards. Clients talk only once a listener has answered, and exit codes are read after
// waiting for the process. NXDN, P25 and YSF share one scenario, RelaysThroughTheBinary, which a
// RoomCase fills with their packets.
constexpr const char* kPeerPassword = "e2e-hotspot-secret";
constexpr std::uint32_t kTalkGroup = 2600;

// One stored instance of a single-room mode, relaying between two stations through the binary;
// its counters reach /metrics and SIGTERM stops it in order.
struct RoomCase {
  const char* mode;
  // Writes the settings row for the instance "e2e", which must already have been created under
  // that name.
  std::function<Status(storage::Store&, const std::string& listen)> seed;
  std::function<testing::Datagram(std::string_view callsign10)> poll;
  std::function<testing::Datagram(std::string_view callsign10)> answer;
  // Called once to send a frame and again to build the expected copy, so it must return the same
  // bytes for the same arguments.
  std::function<testing::Datagram(std::uint8_t seq, bool last)> voice;
};

// Ports and paths are settled once per test, so the configuration, the seeded rows and the clients
// agree on them. Child processes are locals of the test bodies and are gone before the fixture's
// members are destroyed.
class BinaryTest : public ::testing::Test {
 protected:
  BinaryTest() {
    admin_port_ = testing::FreeTCPPort();
    public_port_ = testing::FreeTCPPort();
    metrics_port_ = testing::FreeTCPPort();
    dmr_port_ = testing::FreeUDPPort();
    db_ = dir_.file("corvanta.db");
  }

  // The extra text goes last, directly after the [metrics] keys: bare keys in it would join that
  // table, so another table needs its own header.
  std::string Config(const std::string& extra = "") const {
    return "[runtime]\nname = \"E2E\"\n"
           "[logging]\nlevel = \"debug\"\nformat = \"json\"\n"
           "[database]\nurl = \"sqlite://" + db_.string() + "\"\n" +
           "[admin]\nlisten = \"127.0.0.1:" + std::to_string(admin_port_) + "\"\n" +
           "[public_api]\nlisten = \"127.0.0.1:" + std::to_string(public_port_) + "\"\n" +
           "[metrics]\nlisten = \"127.0.0.1:" + std::to_string(metrics_port_) + "\"\n" + extra;
  }

  // Each call replaces the same corvanta.toml. The unnamed stream is destroyed at the end of its
  // statement, so the text is flushed and closed before a child can be given the path.
  std::filesystem::path WriteConfig(const std::string& text) {
    auto path = dir_.file("corvanta.toml");
    std::ofstream(path) << text;
    return path;
  }

  // The DMR instance, written into the database before the server starts.
  void SeedDMRInstance() {
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", kBootstrapPassword, 1);
    // The test process opens the same database file that the server uses later. Its environment
    // holds the bootstrap password by now, with the value that Start gives the child.
    auto store = storage::Store::Open(Deadline::after(10s), "sqlite://" + db_.string());
    ASSERT_TRUE(store) << store.error().message();
    // The row starts out as stopped; the server is expected to bring it to running by itself at
    // process start.
    ASSERT_TRUE((*store)->CreateInstance(Deadline::after(5s), "dmr", "e2e", true, InstanceState::stopped));
    storage::DMRInstanceConfigRecord r;
    r.instance = "e2e";
    r.listen_addr = "127.0.0.1:" + std::to_string(dmr_port_);
    r.name = "E2E";
    r.talk_tg = kTalkGroup;
    r.module_command_base = 64000;
    r.unlink_command = 64000;
    r.status_command = 65000;
    r.user_control = true;
    r.password = kPeerPassword;
    r.default_module = "A";
    ASSERT_TRUE(storage::DMRSettingsRows().Upsert(**store, Deadline::after(5s), r));
    ASSERT_TRUE((*store)->Close());
  }

  // Does not wait for the server to be ready: callers poll a listener or wait for the exit.
  std::unique_ptr<testing::ChildProcess> Start(const std::vector<std::string>& args,
                                               testing::ChildProcess::Stdout out = testing::ChildProcess::Stdout::file) {
    return std::make_unique<testing::ChildProcess>(
        CORVANTA_BINARY, args, std::vector<std::string>{std::string("COR_ADMIN_BOOTSTRAP_PASSWORD=") + kBootstrapPassword},
        dir_.path(), out);
  }

  // Waits until the port answers `target` with 200.
  static bool WaitForHTTP(testing::ChildProcess& p, std::uint16_t port, const char* target) {
    auto until = std::chrono::steady_clock::now() + 30s;
    // Two limits end the loop: 30 s for a slow start, and the child's exit, so a server that fails
    // at once is reported without the full delay.
    while (std::chrono::steady_clock::now() < until && p.running()) {
      auto reply = testing::HttpGet(port, target);
      if (reply && reply->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  void RelaysThroughTheBinary(const RoomCase& c);

  // The body of a DMR creation over the API, with the peers' password.
  static nlohmann::json DMRCreation(const std::string& instance, std::uint16_t port, const std::string& name) {
    return {{"instance", instance},
            {"listen_addr", "127.0.0.1:" + std::to_string(port)},
            {"name", name},
            {"talk_tg", kTalkGroup},
            {"module_command_base", 64000},
            {"unlink_command", 64000},
            {"status_command", 65000},
            {"password", kPeerPassword},
            {"default_module", "A"}};
  }

  testing::TempDir dir_;
  std::filesystem::path db_;
  std::uint16_t admin_port_, public_port_, metrics_port_, dmr_port_;
};

TEST_F(BinaryTest, ServesRelaysAndStopsOnSigterm) {
  SeedDMRInstance();
  auto config = WriteConfig(Config());
  auto server = Start({"-config", config.string()});
  ASSERT_TRUE(WaitForHTTP(*server, admin_port_, "/healthz")) << server->out() << server->err();
  ASSERT_TRUE(WaitForHTTP(*server, public_port_, "/healthz"));
  ASSERT_TRUE(WaitForHTTP(*server, metrics_port_, "/metrics"));

  auto metrics = testing::HttpGet(metrics_port_, "/metrics");
  ASSERT_TRUE(metrics);
  // The trailing newline is part of the match: without it a value such as 10 would also satisfy a
  // search for 1.
  EXPECT_NE(metrics->body.find("corvanta_instances_total{state=\"running\"} 1\n"), std::string::npos)
      << metrics->body;

  // Two hotspots on the instance: a voice stream from one reaches the other.
  testing::DMRPeer a(dmr_port_, 3100001), b(dmr_port_, 3100002);
  ASSERT_TRUE(a.login(kPeerPassword));
  ASSERT_TRUE(a.configure("A1AAA"));
  ASSERT_TRUE(b.login(kPeerPassword));
  ASSERT_TRUE(b.configure("B1BBB"));
  // One stream of three frames, numbered 0 to 2; only seq 2 is marked as the last, which gives the
  // single end event counted below.
  for (std::uint8_t seq = 0; seq < 3; ++seq) a.voice(kTalkGroup, seq, seq == 2);
  for (int i = 0; i < 3; ++i) {
    auto frame = b.receive();
    ASSERT_TRUE(frame) << "relayed frame " << i;
    ASSERT_EQ(frame->size(), 55u);
    EXPECT_EQ(dmr::ReadU24BE(*frame, 8), kTalkGroup);
    // Bytes 11 to 14 hold the receiver's id, here 3100002, and not the sender's 3100001: the copy
    // is made out to the peer it goes to.
    EXPECT_EQ(dmr::ReadU32BE(*frame, 11), b.id());
  }
  EXPECT_FALSE(a.receive(200ms)) << "the sender gets no copy";

  metrics = testing::HttpGet(metrics_port_, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_NE(metrics->body.find("corvanta_dmr_active_clients 2\n"), std::string::npos) << metrics->body;
  EXPECT_NE(metrics->body.find("corvanta_dmr_voice_frames_total{direction=\"in\"} 3\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("corvanta_dmr_voice_frames_total{direction=\"out\"} 3\n"), std::string::npos);
  EXPECT_NE(metrics->body.find("corvanta_dmr_streams_total{event=\"end\"} 1\n"), std::string::npos);

  // SIGTERM twice: the second is absorbed and the shutdown finishes in order.
  server->signal(SIGTERM);
  server->signal(SIGTERM);
  auto code = server->wait(60s);
  ASSERT_TRUE(code) << "the server did not stop";
  EXPECT_EQ(*code, 0) << server->out() << server->err();

  const std::string log = server->out();
  const auto requested = log.find("\"msg\":\"shutdown requested\"");
  const auto stopping = log.find("\"msg\":\"dmr runtime stopping\"");
  EXPECT_NE(requested, std::string::npos) << log;
  EXPECT_NE(stopping, std::string::npos) << log;
  // Offsets in the log stand for order in time. A missing second message would be npos, the
  // largest value, and pass this comparison, which is why both are also checked on their own.
  EXPECT_LT(requested, stopping);
  EXPECT_EQ(log.find("forcing exit"), std::string::npos);
  EXPECT_EQ(server->err(), "");
  // The store was closed: the last connection folded the write-ahead log back into the file.
  EXPECT_FALSE(std::filesystem::exists(db_.string() + "-wal")) << "the database was not closed";

  // Shutdown writes no state: the instance is still stored as running and starts again.
  ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", kBootstrapPassword, 1);
  auto store = storage::Store::Open(Deadline::after(10s), "sqlite://" + db_.string());
  ASSERT_TRUE(store);
  auto rows = (*store)->ListInstances(Deadline::after(5s));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  // SeedDMRInstance stored this row as stopped, so the running state was written by the server
  // when it started the instance.
  EXPECT_EQ((*rows)[0].state, InstanceState::running);
  ASSERT_TRUE((*store)->Close());
}

// An operator's first steps over the administration API: log in with the bootstrap password,
// choose an own one, create a DMR instance and start it; hotspots then relay through it.
TEST_F(BinaryTest, AnInstanceCreatedAndStartedThroughTheAPIRelays) {
  auto config = WriteConfig(Config());
  auto server = Start({"-config", config.string()});
  ASSERT_TRUE(WaitForHTTP(*server, admin_port_, "/healthz")) << server->out() << server->err();

  web::test::Client api(admin_port_);
  auto login = api.post("/api/admin/v2/auth/login",
                        nlohmann::json{{"username", "admin"}, {"password", kBootstrapPassword}}.dump());
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.header("Set-Cookie");
  // The session token is cut out of the Set-Cookie value, 43 characters from offset 18, and sent
  // as a bearer token. The offset depends on the text in front of it, and substr throws if the
  // header is shorter than that.
  web::test::Headers auth = {{"Authorization", "Bearer " + cookie.substr(18, 43)}};
  ASSERT_EQ(api.post("/api/admin/v2/auth/rotate-bootstrap", R"({"new_password":"the-operators-own-1"})", auth).status,
            200);

  nlohmann::json instance = DMRCreation("e2e", dmr_port_, "E2E");
  auto created = api.post("/api/admin/v2/dmr/instances", instance.dump(), auth);
  ASSERT_EQ(created.status, 201) << created.body;
  auto started = api.post("/api/admin/v2/dmr/instances/e2e/start", "", auth);
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(nlohmann::json::parse(started.body)["instance"]["state"], "running");
  // The secret never comes back.
  auto settings = api.get("/api/admin/v2/dmr/instances/e2e/config", auth);
  EXPECT_EQ(nlohmann::json::parse(settings.body)["config"]["password"], "");

  testing::DMRPeer a(dmr_port_, 3100001), b(dmr_port_, 3100002);
  ASSERT_TRUE(a.login(kPeerPassword));
  ASSERT_TRUE(a.configure("A1AAA"));
  ASSERT_TRUE(b.login(kPeerPassword));
  ASSERT_TRUE(b.configure("B1BBB"));
  for (std::uint8_t seq = 0; seq < 3; ++seq) a.voice(kTalkGroup, seq, seq == 2);
  for (int i = 0; i < 3; ++i) {
    auto frame = b.receive();
    ASSERT_TRUE(frame) << "relayed frame " << i;
    EXPECT_EQ(dmr::ReadU24BE(*frame, 8), kTalkGroup);
  }
  auto view = api.get("/api/admin/v2/dmr/instances/e2e", auth);
  EXPECT_EQ(nlohmann::json::parse(view.body)["instance"]["runtime"]["client_count"], 2) << view.body;

  server->signal(SIGTERM);
  auto code = server->wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << server->out() << server->err();
}

// A creation refused by the settings rules leaves nothing that the next process start could
// start; an instance created beside it is started as usual.
TEST_F(BinaryTest, ARefusedCreationIsNotStartedAtTheNextProcessStart) {
  auto config = WriteConfig(Config());
  constexpr const char* kOwn = "the-operators-own-1";
  // Logs in and turns the session into request headers. It checks with EXPECT_EQ because the
  // ASSERT macros return without a value, which a lambda that returns headers does not allow.
  auto signIn = [&](web::test::Client& api, const char* password) {
    auto login = api.post("/api/admin/v2/auth/login",
                          nlohmann::json{{"username", "admin"}, {"password", password}}.dump());
    EXPECT_EQ(login.status, 200) << login.body;
    return web::test::Headers{{"Authorization", "Bearer " + login.header("Set-Cookie").substr(18, 43)}};
  };
  // The name has 40 characters against a limit of 32. Nothing else in the body is refused: with
  // the name alone changed, it is accepted at the end.
  nlohmann::json body = DMRCreation("stray", testing::FreeUDPPort(), std::string(40, 'N'));
  {
    // The block ends the first process before the second starts, since both use the same ports and
    // database file. The API client and its token belong to the first run only.
    auto server = Start({"-config", config.string()});
    ASSERT_TRUE(WaitForHTTP(*server, admin_port_, "/healthz")) << server->out() << server->err();
    web::test::Client api(admin_port_);
    auto auth = signIn(api, kBootstrapPassword);
    ASSERT_EQ(api.post("/api/admin/v2/auth/rotate-bootstrap", nlohmann::json{{"new_password", kOwn}}.dump(), auth)
                  .status,
              200);
    auto refused = api.post("/api/admin/v2/dmr/instances", body.dump(), auth);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, R"({"error":"name must be 1 to 32 characters","status":400})");
    auto kept = api.post("/api/admin/v2/dmr/instances", DMRCreation("kept", dmr_port_, "E2E").dump(), auth);
    ASSERT_EQ(kept.status, 201) << kept.body;
    server->signal(SIGTERM);
    ASSERT_TRUE(server->wait(60s));
  }

  auto server = Start({"-config", config.string()});
  ASSERT_TRUE(WaitForHTTP(*server, admin_port_, "/healthz")) << server->out() << server->err();
  web::test::Client api(admin_port_);
  // The bootstrap password was replaced during the first run and the change outlives the process,
  // so the new one is needed here.
  auto auth = signIn(api, kOwn);
  auto list = nlohmann::json::parse(api.get("/api/admin/v2/dmr/instances", auth).body)["instances"];
  ASSERT_EQ(list.size(), 1u) << list.dump();
  EXPECT_EQ(list[0]["instance"], "kept");
  // No start request was ever sent for this instance: it runs because the process start picked it
  // up.
  EXPECT_EQ(list[0]["runtime"]["running"], true);
  EXPECT_EQ(api.get("/api/admin/v2/dmr/instances/stray/config", auth).status, 404);
  // The corrected request creates it now.
  body["name"] = "E2E";
  EXPECT_EQ(api.post("/api/admin/v2/dmr/instances", body.dump(), auth).status, 201);
  server->signal(SIGTERM);
  ASSERT_TRUE(server->wait(60s));

  int started = 0;
  std::istringstream lines(server->out());
  for (std::string line; std::getline(lines, line);) {
    // Matches the end of a start message whatever mode stands in front of it, so a start in
    // another mode would be counted too.
    if (line.find(" runtime started\"") == std::string::npos) continue;
    ++started;
    EXPECT_EQ(line.find("\"instance\":\"stray\""), std::string::npos) << line;
    EXPECT_NE(line.find("\"instance\":\"kept\""), std::string::npos) << line;
  }
  // One start in this process, for kept. The instance stray exists by now as well, but creating it
  // did not start it.
  EXPECT_EQ(started, 1) << server->out();
}

TEST_F(BinaryTest, SigintStopsToo) {
  auto config = WriteConfig(Config());
  auto server = Start({"--config=" + config.string()});
  ASSERT_TRUE(WaitForHTTP(*server, metrics_port_, "/metrics")) << server->out() << server->err();
  server->signal(SIGINT);
  auto code = server->wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << server->out() << server->err();
}

// A log reader that went away (a pipe into a pager or a log shipper that died) must not take
// the server with it: the records are lost, the server keeps serving and stops cleanly.
TEST_F(BinaryTest, KeepsServingWhenItsLogReaderIsGone) {
  auto config = WriteConfig(Config());
  auto server = Start({"--config=" + config.string()}, testing::ChildProcess::Stdout::closed_pipe);
  // The message is evaluated only on failure. wait(0ms) asks for the exit code without waiting,
  // and -1 is shown when there is none yet.
  ASSERT_TRUE(WaitForHTTP(*server, metrics_port_, "/metrics")) << "exit: " << server->wait(0ms).value_or(-1) << " "
                                                               << server->err();
  ASSERT_TRUE(WaitForHTTP(*server, admin_port_, "/healthz"));
  server->signal(SIGTERM);
  auto code = server->wait(60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << server->err();
}

// One process per row: 0 for help, 2 for a wrong command line and 1 for a configuration or startup
// that fails. No signal is sent, so each child must exit by itself.
TEST_F(BinaryTest, ExitCodes) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string config;  // written when not empty
    int code;
    std::string in_err;  // on standard error
    std::string in_out;  // in the log
  };
  const std::string bad_listen = "127.0.0.1:" + std::to_string(admin_port_);
  // The order of the rows matters, since corvanta.toml stays in the folder once a row has written
  // it. No row writes absent.toml.
  const Case cases[] = {
      // First, while the working folder holds no configuration file yet.
      {"default path", {}, "", 1, "config load failed: read config \"corvanta.toml\": ", ""},
      {"help", {"-h"}, "", 0, "-config", ""},
      {"unknown option", {"-bogus"}, "", 2, "-config", ""},
      {"option without value", {"-config"}, "", 2, "-config", ""},
      {"missing file", {"-config", dir_.file("absent.toml").string()}, "", 1,
       "config load failed: read config \"" + dir_.file("absent.toml").string() + "\": ", ""},
      {"invalid file", {"-config", dir_.file("corvanta.toml").string()}, "[admin]\nenabled = \"yes\"\n", 1,
       "config load failed: decode config ", ""},
      {"no database", {"-config", dir_.file("corvanta.toml").string()}, "[runtime]\nname = \"x\"\n", 1,
       "config load failed: database.url is required\n", ""},
      {"unsupported database", {"-config", dir_.file("corvanta.toml").string()},
       "[database]\nurl = \"postgres://db\"\n[admin]\nenabled = false\n[public_api]\nenabled = false\n"
       "[metrics]\nenabled = false\n",
       1, "", "\"msg\":\"failed to initialize application\""},
  };
  for (const Case& c : cases) {
    if (!c.config.empty()) WriteConfig(c.config);
    auto p = Start(c.args);
    auto code = p->wait(60s);
    ASSERT_TRUE(code) << c.what;
    EXPECT_EQ(*code, c.code) << c.what << "\n" << p->out() << p->err();
    EXPECT_NE(p->err().find(c.in_err), std::string::npos) << c.what << ": " << p->err();
    EXPECT_NE(p->out().find(c.in_out), std::string::npos) << c.what << ": " << p->out();
    // A failure reported on standard error must leave the log empty. The unsupported database is
    // reported through the log instead, so it is left out of this check.
    if (c.code != 0 && !c.in_err.empty()) {
      EXPECT_EQ(p->out(), "") << c.what << ": nothing is logged";
    }
  }
}

TEST_F(BinaryTest, AListenerThatCannotListenExitsWithOne) {
  // Hold the administration port.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(admin_port_);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Listening matters as well as binding: on Linux a listening socket blocks a second bind even
  // when both sockets set SO_REUSEADDR.
  ASSERT_EQ(::listen(fd, 1), 0);

  auto server = Start({"-config", WriteConfig(Config()).string()});
  // The port stays held until the process has exited; closing it earlier could let the server get
  // it.
  auto code = server->wait(60s);
  ::close(fd);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  const std::string log = server->out();
  EXPECT_NE(log.find("\"msg\":\"application exited with error\""), std::string::npos) << log;
  EXPECT_NE(log.find("admin server failed: listen tcp 127.0.0.1:" + std::to_string(admin_port_)), std::string::npos)
      << log;
}

// Seeds one instance, registers two stations, relays one stream, reads the counters and stops the
// server. It returns void because the ASSERT macros need that.
void BinaryTest::RelaysThroughTheBinary(const RoomCase& c) {
  const std::uint16_t port = testing::FreeUDPPort();
  {
    ::setenv("COR_ADMIN_BOOTSTRAP_PASSWORD", kBootstrapPassword, 1);
    auto store = storage::Store::Open(Deadline::after(10s), "sqlite://" + db_.string());
    ASSERT_TRUE(store) << store.error().message();
    ASSERT_TRUE((*store)->CreateInstance(Deadline::after(5s), c.mode, "e2e", true, InstanceState::stopped));
    ASSERT_TRUE(c.seed(**store, "127.0.0.1:" + std::to_string(port)));
    ASSERT_TRUE((*store)->Close());
  }
  auto server = Start({"-config", WriteConfig(Config()).string()});
  ASSERT_TRUE(WaitForHTTP(*server, metrics_port_, "/metrics")) << server->out() << server->err();

  const net::Endpoint at = net::Endpoint::loopback_v4(port);
  testing::UdpPeer a(at), b(at);
  // The poll makes a station known to the server, so both are answered before any voice is sent.
  // "A1AAA" and five spaces give the 10 characters that the packet builders expect.
  EXPECT_EQ(a.ask(c.poll("A1AAA     ")), c.answer("A1AAA     "));
  EXPECT_EQ(b.ask(c.poll("B1BBB     ")), c.answer("B1BBB     "));
  for (std::uint8_t seq = 0; seq < 3; ++seq) {
    a.send(c.voice(seq, seq == 2));
    EXPECT_EQ(b.recv(), c.voice(seq, seq == 2)) << "relayed frame " << int(seq);
  }
  EXPECT_TRUE(a.quiet(200ms)) << "the sender gets no copy";

  const std::string m = c.mode;
  std::string body;
  // The end of the stream may be counted slightly after its last frame was relayed, so /metrics is
  // read again until the count appears. The last reply stays in body, and the checks below all
  // look at that one snapshot.
  testing::eventually([&] {
    auto metrics = testing::HttpGet(metrics_port_, "/metrics");
    body = metrics ? metrics->body : "";
    return body.find("corvanta_" + m + "_streams_total{event=\"end\"} 1\n") != std::string::npos;
  });
  EXPECT_NE(body.find("corvanta_instances_total{state=\"running\"} 1\n"), std::string::npos) << body;
  EXPECT_NE(body.find("corvanta_" + m + "_active_clients 2\n"), std::string::npos) << body;
  EXPECT_NE(body.find("corvanta_" + m + "_voice_frames_total{direction=\"in\"} 3\n"), std::string::npos) << body;
  EXPECT_NE(body.find("corvanta_" + m + "_voice_frames_total{direction=\"out\"} 3\n"), std::string::npos) << body;
  EXPECT_NE(body.find("corvanta_" + m + "_control_packets_total{direction=\"out\"} 2\n"), std::string::npos) << body;
  EXPECT_NE(body.find("corvanta_" + m + "_streams_total{event=\"end\"} 1\n"), std::string::npos) << body;

  server->signal(SIGTERM);
  auto code = server->wait(60s);
  ASSERT_TRUE(code) << "the server did not stop";
  EXPECT_EQ(*code, 0) << server->out() << server->err();
  EXPECT_NE(server->out().find("\"msg\":\"" + m + " runtime stopping\""), std::string::npos) << server->out();
}

testing::Datagram Tagged(std::string_view tag, std::string_view rest) {
  testing::Datagram d(tag.begin(), tag.end());
  d.insert(d.end(), rest.begin(), rest.end());
  return d;
}

TEST_F(BinaryTest, NXDNInstanceRelays) {
  constexpr std::uint16_t kTG = 4000;  // 0x0FA0
  // The talk group follows the callsign, high byte first: 4000 is 15 * 256 + 160, so 0x0F 0xA0.
  // The server returns the packet unchanged, so one builder serves as poll and answer.
  auto control = [](std::string_view cs) { return Tagged("NXDNP", std::string(cs) + "\x0F\xA0"); };
  RelaysThroughTheBinary(RoomCase{
      "nxdn",
      [](storage::Store& s, const std::string& listen) {
        return storage::NXDNSettingsRows().Upsert(s, Deadline::after(5s), {"e2e", kTG, listen, ""});
      },
      control, control,
      [](std::uint8_t seq, bool last) {
        // The length 4 is given because the literal begins with a zero byte and would otherwise be
        // read as empty. Its last two bytes are the talk group again.
        testing::Datagram d = Tagged("NXDND", std::string("\x00\x2A\x0F\xA0", 4));
        // This is byte 9, after the 5 + 4 bytes above; the last frame differs from the others in
        // bit 0x08.
        d.push_back(last ? 0x09 : 0x01);
        // Fills bytes 10 to 42 with the sequence number, so no two frames of the stream are alike.
        d.resize(43, seq);
        return d;
      }});
}

TEST_F(BinaryTest, P25InstanceRelays) {
  auto poll = [](std::string_view cs) { return Tagged("\xF0", cs); };
  RelaysThroughTheBinary(RoomCase{
      "p25",
      [](storage::Store& s, const std::string& listen) {
        return storage::P25SettingsRows().Upsert(s, Deadline::after(5s), {"e2e", 61000, listen, ""});
      },
      poll, poll,
      [](std::uint8_t seq, bool last) {
        // Braces make a vector of one byte, where parentheses would set a length. The cast is
        // required because the conditional is an int, and narrowing it inside braces does not
        // compile.
        testing::Datagram d{static_cast<std::uint8_t>(last ? 0x80 : 0x62)};
        d.resize(22, seq);
        return d;
      }});
}

TEST_F(BinaryTest, YSFInstanceRelays) {
  RelaysThroughTheBinary(RoomCase{
      "ysf",
      [](storage::Store& s, const std::string& listen) {
        // The room is stored as "lobby", while the reply expected below carries it in capitals,
        // padded to 10 characters, and is the same for both callsigns.
        return storage::YSFSettingsRows().Upsert(s, Deadline::after(5s), {"e2e", "54321", "lobby", "E2E", listen, ""});
      },
      [](std::string_view cs) { return Tagged("YSFP", cs); },
      [](std::string_view) { return Tagged("YSFP", "LOBBY     "); },
      [](std::uint8_t seq, bool last) {
        testing::Datagram d = Tagged("YSFD", "GATEWAY   A1AAA     ALL       ");
        d.resize(155, seq);
        // Set after the resize, which creates byte 34 and fills it with seq. In the last frame,
        // seq 2, byte 34 becomes 1 and bytes 35 to 154 stay 2.
        d[34] = last ? 0x01 : 0x00;
        return d;
      }});
}

}  // namespace
}  // namespace corvanta::e2e
