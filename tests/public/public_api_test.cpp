// The public JSON views through the real server: overview, detail, activity and liveness field
// by field with a DMR instance whose hotspots talk, the last-heard list after a stream, name
// resolution, cross-origin answers and the rate limit.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "public/fixture.hpp"
#include "web/embedded_files.hpp"

namespace corvanta::app::test {
namespace {

// One running and one disabled instance, so each view is tested with and without a runtime. The
// capital in Beta matters: the overview puts alpha first, while the liveness list, in byte order,
// puts Beta first.
class PublicAPITest : public PublicFixture {
 protected:
  // Seeding happens before the test calls Start, so the application finds both instances in its
  // store.
  void SetUp() override {
    alpha_port_ = testing::FreeUDPPort();
    beta_port_ = testing::FreeUDPPort();
    Seed([&](storage::Store& s) {
      SeedDMR(s, "alpha", true, InstanceState::running, alpha_port_);
      SeedDMR(s, "Beta", false, InstanceState::disabled, beta_port_);  // never started: no runtime object
    });
  }
  std::uint16_t alpha_port_ = 0, beta_port_ = 0;
};

TEST_F(PublicAPITest, OverviewFieldByField) {
  Start();
  // This leaves two logged-in clients and one stream with a single voice frame, the source of the
  // counts 2, 1 and 1 below.
  TalkOn(alpha_port_);
  auto j = GetJSON("/api/public/v1/overview");
  EXPECT_EQ(j["title"], "Public Server Overview");
  EXPECT_EQ(j["runtime_name"], "Test Runtime");
  EXPECT_TRUE(j["generated_at"].get<std::string>().ends_with("Z"));
  // Comparing parsed JSON ignores key order, so this checks names and values only.
  EXPECT_EQ(j["totals"], nlohmann::json::parse(R"({"instances":2,"running":1,"stopped":0,"failed":0,"disabled":1,
                                                   "active_clients":2})"));
  std::vector<std::string> labels;
  for (const auto& m : j["modes"]) labels.push_back(m["mode"]);
  // Modes without instances are listed as well: just DMR has been seeded here.
  EXPECT_EQ(labels, (std::vector<std::string>{"DMR", "DSTAR", "M17", "NXDN", "P25", "QELB", "YSF"}));
  EXPECT_EQ(j["modes"][0], nlohmann::json::parse(R"({"mode":"DMR","instances":2,"running":1,"active_clients":2})"));
  ASSERT_EQ(j["instances"].size(), 2u);

  const auto& a = j["instances"][0];
  std::vector<std::string> keys;
  for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
  // nlohmann::json sorts keys; the order on the wire is checked on the raw text below.
  EXPECT_EQ(a["mode"], "DMR");
  EXPECT_EQ(a["mode_value"], "dmr");
  EXPECT_EQ(a["instance"], "alpha");
  EXPECT_EQ(a["detail_path"], "/api/public/v1/instances/dmr/alpha");
  EXPECT_EQ(a["state"], "running");
  EXPECT_EQ(a["state_class"], "ok");
  EXPECT_EQ(a["active_clients"], 2);
  EXPECT_EQ(a["active_call_count"], 1);
  ASSERT_EQ(a["active_calls"].size(), 1u);
  EXPECT_EQ(a["active_calls"][0]["callsign"], "A1AAA");
  EXPECT_FALSE(a["active_calls"][0].contains("protocol"));
  EXPECT_EQ(a["active_calls"][0]["frames"], 1);
  EXPECT_TRUE(a["active_calls"][0]["started_at"].get<std::string>().ends_with("Z"));
  // A stream still in progress already counts as heard, so the same callsign is in both lists.
  ASSERT_EQ(a["last_heard"].size(), 1u);
  EXPECT_EQ(a["last_heard"][0]["callsign"], "A1AAA");
  // Two time formats are in use: started_at and generated_at end in Z, the last-heard time in "
  // UTC".
  EXPECT_TRUE(a["last_heard"][0]["timestamp"].get<std::string>().ends_with(" UTC"));

  const auto& b = j["instances"][1];
  EXPECT_EQ(b["instance"], "Beta");
  EXPECT_EQ(b["state"], "disabled");
  EXPECT_EQ(b["state_class"], "warn");
  EXPECT_EQ(b["active_clients"], 0);
  EXPECT_EQ(b["active_call_count"], 0);
  // Without calls or heard stations the overview leaves the keys out, where the activity view
  // sends an empty array for its calls.
  EXPECT_FALSE(b.contains("active_calls"));
  EXPECT_FALSE(b.contains("last_heard"));

  // The parsed object has lost the order of its keys, so a second request checks the text as sent.
  Reply raw = Get("/api/public/v1/overview");
  EXPECT_TRUE(raw.body.starts_with(R"({"title":"Public Server Overview","runtime_name":"Test Runtime","generated_at":")"));
  EXPECT_NE(raw.body.find(R"({"mode":"DMR","mode_value":"dmr","instance":"alpha","detail_path":)"), std::string::npos);
  // The closing brace right after the call count also proves that the empty lists are missing from
  // the text.
  EXPECT_NE(raw.body.find(R"("state":"disabled","state_class":"warn","active_clients":0,"active_call_count":0})"),
            std::string::npos);
  EXPECT_FALSE(raw.body.ends_with("\n"));
  EXPECT_EQ(raw.header("X-Frame-Options"), "DENY");
}

TEST_F(PublicAPITest, LastHeardOutlivesTheStream) {
  Start();
  TalkOn(alpha_port_);
  (void)GetJSON("/api/public/v1/activity");  // the read that records the stream
  a1_->voice(7, 1, true);                    // its end frame: the runtime drops it
  // The frame goes over UDP and is handled on another thread, so the runtime gets a moment to end
  // the stream before the next read.
  std::this_thread::sleep_for(100ms);
  auto j = GetJSON("/api/public/v1/overview");
  const auto& a = j["instances"][0];
  // The call is gone but its last-heard entry remains, because the earlier activity request
  // recorded it while the stream was running.
  EXPECT_EQ(a["active_call_count"], 0);
  EXPECT_FALSE(a.contains("active_calls"));
  ASSERT_EQ(a["last_heard"].size(), 1u);
  EXPECT_EQ(a["last_heard"][0]["callsign"], "A1AAA");

  auto act = GetJSON("/api/public/v1/activity");
  EXPECT_EQ(act["title"], "Live Activity");
  EXPECT_EQ(act["active_calls"], nlohmann::json::array());
  ASSERT_EQ(act["last_heard"].size(), 1u);
  // The mode is the lower-case value here, whereas the overview's mode field holds the label DMR
  // and its mode_value the lower-case form.
  EXPECT_EQ(act["last_heard"][0]["mode"], "dmr");
  EXPECT_EQ(act["last_heard"][0]["instance"], "alpha");
  EXPECT_EQ(act["last_heard"][0]["callsign"], "A1AAA");
  // Both views must show the one recorded entry. A time taken anew for each view could differ.
  EXPECT_EQ(act["last_heard"][0]["timestamp"], a["last_heard"][0]["timestamp"]);

  auto d = GetJSON("/api/public/v1/instances/dmr/alpha");
  ASSERT_EQ(d["last_heard"].size(), 1u);
  EXPECT_EQ(GetJSON("/api/public/v1/instances/dmr/Beta")["last_heard"], nullptr) << "never heard: null, not []";
}

TEST_F(PublicAPITest, ActivityListsCurrentCalls) {
  Start();
  TalkOn(alpha_port_);
  auto act = GetJSON("/api/public/v1/activity");
  ASSERT_EQ(act["active_calls"].size(), 1u);
  const auto& c = act["active_calls"][0];
  EXPECT_EQ(c["mode"], "dmr");
  EXPECT_EQ(c["instance"], "alpha");
  EXPECT_EQ(c["callsign"], "A1AAA");
  EXPECT_EQ(c["frames"], 1);
}

TEST_F(PublicAPITest, DetailFieldByField) {
  Start();
  TalkOn(alpha_port_);
  // The escaped blanks are decoded and trimmed, and both path parts match without regard to letter
  // case.
  auto d = GetJSON("/api/public/v1/instances/DMR/%20ALPHA%20");
  EXPECT_EQ(d["title"], "DMR alpha Public Detail");
  EXPECT_EQ(d["runtime_name"], "Test Runtime");
  EXPECT_EQ(d["found"], true);
  EXPECT_FALSE(d.contains("message"));
  EXPECT_EQ(d["mode"], "dmr");
  EXPECT_EQ(d["mode_label"], "DMR");
  EXPECT_EQ(d["instance"], "alpha") << "the canonical name; letter case alone needs no redirect";
  EXPECT_EQ(d["state"], "running");
  EXPECT_EQ(d["state_class"], "ok");
  EXPECT_EQ(d["active_clients"], 2);
  EXPECT_FALSE(d.contains("redirect_path"));
  EXPECT_EQ(d["public_runtime"],
            nlohmann::json::parse(R"({"rows":[{"label":"Connect Endpoint","endpoint":":)" + std::to_string(alpha_port_) + R"("}]})"));
  ASSERT_EQ(d["last_heard"].size(), 1u);
  // A detail carries one mode-specific section, under its own mode's key; the other six keys are
  // absent rather than null.
  for (auto other : {"dstar", "m17", "nxdn", "p25", "ysf", "qelb"}) EXPECT_FALSE(d.contains(other)) << other;
  const auto& v = d["dmr"];
  EXPECT_EQ(v["instance"], "alpha");
  EXPECT_EQ(v["runtime"]["running"], true);
  EXPECT_EQ(v["runtime"]["listen_addr"], "127.0.0.1:" + std::to_string(alpha_port_));
  EXPECT_EQ(v["runtime"]["client_count"], 2);
  ASSERT_EQ(v["clients"].size(), 2u);
  for (const auto& c : v["clients"]) EXPECT_TRUE(c["remote_addr"].get<std::string>().starts_with("x.x.0.1:")) << c;
  ASSERT_EQ(v["streams"].size(), 1u);
  EXPECT_TRUE(v["streams"][0]["sender_addr"].get<std::string>().starts_with("x.x.0.1:"));
  EXPECT_EQ(v["streams"][0]["callsign"], "A1AAA");

  Reply raw = Get("/api/public/v1/instances/dmr/alpha");
  EXPECT_NE(raw.body.find(R"("found":true,"mode":"dmr","mode_label":"DMR","instance":"alpha","state":"running")"),
            std::string::npos)
      << raw.body;

  auto stopped = GetJSON("/api/public/v1/instances/dmr/beta");
  EXPECT_EQ(stopped["instance"], "Beta");
  EXPECT_EQ(stopped["state"], "disabled");
  EXPECT_EQ(stopped["dmr"]["runtime"]["running"], false);
  EXPECT_EQ(stopped["dmr"]["clients"], nullptr) << "no runtime object: an empty view";
  // An empty view still has every key of a running one: its listen address empty, its counters zero.
  const auto& empty = stopped["dmr"]["runtime"];
  EXPECT_EQ(empty["listen_addr"], "");
  EXPECT_EQ(empty["client_count"], 0);
  ASSERT_TRUE(empty["stats"].is_object());
  std::vector<std::string> keys, running_keys;
  for (const auto& [k, value] : empty.items()) keys.push_back(k);
  for (const auto& [k, value] : v["runtime"].items()) running_keys.push_back(k);
  // The parser sorts keys on both sides, so this compares the sets of keys and not their order on
  // the wire.
  EXPECT_EQ(keys, running_keys);
  for (const auto& [k, value] : v["runtime"]["stats"].items()) EXPECT_EQ(empty["stats"][k], 0) << k;
}

TEST_F(PublicAPITest, DetailRefusals) {
  Start();
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  // A name of one escaped blank is empty after trimming, hence 400 and not 404. The escaped bytes
  // C3 85 are a non-ASCII letter, which must not match alpha. The last row shows that a query of
  // 8000 characters is accepted and does not affect the lookup.
  for (const Case& c : {Case{"/api/public/v1/instances/foo/bar", 404, "Unsupported mode"},
                        Case{"/api/public/v1/instances/dmr/nope", 404, "Instance not found"},
                        Case{"/api/public/v1/instances/dmr/%20", 400, "Mode and instance are required"},
                        Case{"/api/public/v1/instances/dmr/%C3%85lpha", 404, "Instance not found"},
                        Case{"/api/public/v1/instances/dmr/alpha?" + std::string(8000, 'q'), 200, ""}}) {
    // GetJSON also checks the content type and parses the body, so refusals have to be JSON like
    // any other answer.
    auto d = GetJSON(c.path, c.status);
    if (c.status == 200) continue;
    EXPECT_EQ(d["found"], false) << c.path;
    EXPECT_EQ(d["message"], c.message) << c.path;
    // A refusal keeps these keys with null inside, so clients find the same outer shape, but it
    // has no mode section.
    EXPECT_EQ(d["public_runtime"], nlohmann::json::parse(R"({"rows":null})")) << c.path;
    EXPECT_EQ(d["last_heard"], nullptr) << c.path;
    EXPECT_FALSE(d.contains("dmr")) << c.path;
  }
  // An escaped slash belongs to the name: no such instance.
  EXPECT_EQ(GetJSON("/api/public/v1/instances/dmr/al%2Fpha", 404)["message"], "Instance not found");
  auto unknown = GetJSON("/api/public/v1/instances/foo/bar", 404);
  // An unknown mode is echoed with its upper-case form as the label, while the title falls back to
  // a general one.
  EXPECT_EQ(unknown["mode"], "foo");
  EXPECT_EQ(unknown["mode_label"], "FOO");
  EXPECT_EQ(unknown["title"], "Public Instance Detail");
}

TEST_F(PublicAPITest, Liveness) {
  Start();
  TalkOn(alpha_port_);
  auto j = GetJSON("/api/public/v1/liveness");
  EXPECT_EQ(j["title"], "Public Liveness");
  EXPECT_EQ(j["totals"]["instances"], 2);
  EXPECT_EQ(j["totals"]["active_clients"], 2);
  ASSERT_EQ(j["instances"].size(), 2u);
  EXPECT_EQ(j["instances"][0]["instance"], "Beta") << "the instance list's order: byte order of names";
  const auto& a = j["instances"][1];
  // In this list the mode is the label; the single liveness view below gives the lower-case value
  // and puts the label in mode_label.
  EXPECT_EQ(a["mode"], "DMR");
  EXPECT_EQ(a["instance"], "alpha");
  // The path leads to the liveness detail, not to the instance detail that the overview links to.
  EXPECT_EQ(a["detail_path"], "/api/public/v1/liveness/dmr/alpha");
  EXPECT_EQ(a["reason"], "started");
  EXPECT_TRUE(a.contains("state_changed_at"));
  EXPECT_GE(a["uptime_seconds"].get<std::int64_t>(), 0);
  EXPECT_FALSE(j["instances"][0].contains("uptime_seconds")) << "not running";
  EXPECT_EQ(j["instances"][0]["state"], "disabled");

  auto d = GetJSON("/api/public/v1/liveness/DMR/ALPHA");
  EXPECT_EQ(d["found"], true);
  EXPECT_EQ(d["mode"], "dmr");
  EXPECT_EQ(d["mode_label"], "DMR");
  EXPECT_EQ(d["instance"], "alpha");
  EXPECT_EQ(d["active_clients"], 2);
  // An unknown mode is reported here as a missing instance, unlike the instance route, which
  // answers "Unsupported mode".
  EXPECT_EQ(GetJSON("/api/public/v1/liveness/foo/bar", 404)["message"], "Instance not found");
  EXPECT_EQ(GetJSON("/api/public/v1/liveness/dmr/%20", 400)["message"], "Mode and instance are required");
}

TEST_F(PublicAPITest, DescriptionAndDocumentationPage) {
  Start();
  Reply spec = Get("/api/public/v1/openapi.json");
  EXPECT_EQ(spec.status, 200);
  EXPECT_EQ(spec.header("Content-Type"), "application/json; charset=utf-8");
  // The comparison is byte for byte with the embedded file, so the server may not reformat or fill
  // in the description.
  EXPECT_EQ(spec.body, std::string(*web::BuiltinFiles().find("public/ui/openapi.json"))) << "served as stored";
  auto doc = nlohmann::json::parse(spec.body);
  EXPECT_EQ(doc["openapi"], "3.0.3");
  // These counts are fixed on purpose of comparison: adding a path or schema to the description
  // means changing them here.
  EXPECT_EQ(doc["paths"].size(), 8u);
  EXPECT_EQ(doc["components"]["schemas"].size(), 21u);
  EXPECT_TRUE(spec.body.ends_with("}\n"));

  Reply page = Get("/api/public/v1/docs");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("<title>COR | Test Runtime Public API Docs</title>"), std::string::npos);
  std::string csp = page.header("Content-Security-Policy");
  auto at = csp.find("'nonce-");
  ASSERT_NE(at, std::string::npos);
  // Seven characters skip past the opening quote and "nonce-". Header and page come from the same
  // reply and must agree, because a browser runs an inline script under such a policy only when
  // its nonce matches.
  std::string nonce = csp.substr(at + 7, 22);
  EXPECT_NE(page.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos) << "the header's nonce";
  EXPECT_NE(page.body.find("swagger-ui-dist@5.17.14/swagger-ui-bundle.js"), std::string::npos);
  // With an integrity hash the browser refuses a script whose content differs, so the pinned
  // version and the hash have to change together.
  EXPECT_NE(page.body.find("integrity=\"sha384-"), std::string::npos);

  Reply root = Get("/");
  // The client reports the redirect itself instead of following it, which makes the status and
  // target visible.
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.header("Location"), "/api/public/v1/docs");
}

// Every documented JSON route, found and not found, with a stream running, checked against the
// document's schema for its path and status by scripts/validate-public-api.mjs (ajv). Needs
// node and the packages that scripts/test.sh installs (COR_PUBLIC_API_NODE_MODULES).
TEST_F(PublicAPITest, LiveAnswersMatchTheDocument) {
  const char* modules = std::getenv("COR_PUBLIC_API_NODE_MODULES");
  // The skip comes before Start, so no application is launched when the validator cannot run.
  if (modules == nullptr || *modules == '\0') GTEST_SKIP() << "COR_PUBLIC_API_NODE_MODULES is not set";
  Start();
  TalkOn(alpha_port_);
  nlohmann::json answers = nlohmann::json::array();
  for (std::string path : {"/api/public/v1/overview", "/api/public/v1/activity", "/api/public/v1/liveness",
                           "/api/public/v1/liveness/dmr/alpha", "/api/public/v1/liveness/dmr/nope",
                           "/api/public/v1/instances/dmr/alpha", "/api/public/v1/instances/dmr/Beta",
                           "/api/public/v1/instances/dmr/nope", "/api/public/v1/instances/foo/bar"}) {
    Reply r = Get(path);
    ASSERT_TRUE(r.ok) << path;
    // Path and status travel with each body, since together they select the schema that applies.
    answers.push_back({{"path", path}, {"status", r.status}, {"body", nlohmann::json::parse(r.body)}});
  }
  a1_->voice(7, 1, true);  // the stream ends: the lists now hold a recorded entry and no call
  std::this_thread::sleep_for(100ms);
  for (std::string path : {"/api/public/v1/overview", "/api/public/v1/activity", "/api/public/v1/instances/dmr/alpha"}) {
    Reply r = Get(path);
    answers.push_back({{"path", path}, {"status", r.status}, {"body", nlohmann::json::parse(r.body)}});
  }
  auto spec_file = dir_.file("openapi.json");
  auto answers_file = dir_.file("answers.json");
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before node opens it. The same holds for the answers.
  std::ofstream(spec_file) << Get("/api/public/v1/openapi.json").body;
  std::ofstream(answers_file) << answers.dump();
  // Quotes keep paths with blanks as single arguments, and 2>&1 brings the validator's error
  // output into the text shown on failure.
  std::string cmd = std::string("node ") + CORVANTA_SOURCE_DIR + "/scripts/validate-public-api.mjs '" + modules + "' '" +
                    spec_file.string() + "' '" + answers_file.string() + "' 2>&1";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // Output is read to its end before pclose waits for the process; otherwise a full pipe could
  // block the child and the wait with it.
  EXPECT_EQ(::pclose(p), 0) << out;
}

class PublicCORSTest : public PublicAPITest {
 protected:
  // This constructor runs after the base has set its defaults and before Start, so the application
  // is created with these origins. The blanks around the first entry are to be trimmed, and the
  // empty entry must allow nothing.
  PublicCORSTest() { cfg_.public_api.cors_allowed_origins = {" https://ok.example ", ""}; }
};

TEST_F(PublicCORSTest, AllowedAndRefusedOrigins) {
  Start();
  Reply ok = Get("/api/public/v1/overview", {{"Origin", "https://ok.example"}});
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "https://ok.example");
  EXPECT_EQ(ok.header("Access-Control-Allow-Methods"), "GET, OPTIONS");
  EXPECT_EQ(ok.header("Access-Control-Max-Age"), "600");
  // Caches need this header because the answer depends on the request's origin; without it, one
  // origin's answer could be served to another.
  EXPECT_EQ(ok.header("Vary"), "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  EXPECT_FALSE(ok.has("Access-Control-Allow-Credentials"));

  Client c(port_);
  Reply pre = c.send(http::verb::options, "/api/public/v1/liveness",
                     {}, {{"Origin", "https://ok.example"}, {"Access-Control-Request-Method", "GET"}});
  // A preflight gets just headers: 204 with an empty body.
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.body, "");
  EXPECT_EQ(pre.header("Access-Control-Allow-Origin"), "https://ok.example");

  // Origins must match exactly. Another letter case in the host or a trailing slash is enough to
  // be refused.
  for (auto bad : {"https://OK.example", "https://ok.example/", "https://evil.example"}) {
    Reply refused = c.send(http::verb::options, "/api/public/v1/overview", {}, {{"Origin", bad}});
    EXPECT_EQ(refused.status, 403) << bad;
    EXPECT_EQ(refused.body, R"({"error":"origin not allowed","status":403})");
    EXPECT_FALSE(refused.has("Access-Control-Allow-Origin"));
    Reply get = c.get("/api/public/v1/overview", {{"Origin", bad}});
    // A plain GET is still answered, only without the allow header, and it is then the browser
    // that withholds the body from the page. Refusing with 403 is left to the preflight.
    EXPECT_EQ(get.status, 200) << bad;
    EXPECT_FALSE(get.has("Access-Control-Allow-Origin")) << bad;
    EXPECT_TRUE(get.has("Vary"));
  }
  // An origin of blanks counts as none, so the request passes without any cross-origin handling,
  // as the missing Vary shows.
  Reply blank = c.send(http::verb::options, "/api/public/v1/overview", {}, {{"Origin", "   "}});
  EXPECT_EQ(blank.status, 204);
  EXPECT_FALSE(blank.has("Vary"));
}

class PublicAnyOriginTest : public PublicAPITest {
 protected:
  // The star takes precedence over the named origin beside it: even that origin gets "*" back and
  // not its own name.
  PublicAnyOriginTest() { cfg_.public_api.cors_allowed_origins = {"*", "https://ok.example"}; }
};

TEST_F(PublicAnyOriginTest, StarAllowsEveryOrigin) {
  Start();
  for (auto origin : {"https://ok.example", "http://else.example"}) {
    EXPECT_EQ(Get("/api/public/v1/overview", {{"Origin", origin}}).header("Access-Control-Allow-Origin"), "*");
  }
}

class PublicRateLimitTest : public PublicAPITest {
 protected:
  PublicRateLimitTest() {
    cfg_.public_api.rate_limit_per_minute = 45;  // Retry-After (45 + 59) / 45 = 2
    cfg_.public_api.rate_limit_burst = 3;
    // The limiter reads this manual clock, so tokens return only when the test advances it and not
    // through slow execution.
    options_.web.clock = &clock_;
  }
  ManualClock clock_;
};

TEST_F(PublicRateLimitTest, RefusesOverTheRateAndRecovers) {
  Start();
  Client c(port_);
  // A new client starts with the full burst of three tokens, and these requests use them up
  // without any time passing.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.get("/api/public/v1/liveness").status, 200) << i;
  Reply refused = c.get("/api/public/v1/overview", {{"Origin", "https://x.example"}});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header("Retry-After"), "2");
  EXPECT_EQ(refused.body, R"({"error":"rate limit exceeded","status":429})");
  // The health check works while the bucket is empty, which shows that it does not draw on it.
  EXPECT_EQ(c.get("/healthz").status, 200) << "outside the group: not limited";
  // Refused preflights of other origins take no token; forwarded headers from an untrusted
  // peer change nothing.
  EXPECT_EQ(c.get("/api/public/v1/liveness", {{"X-Forwarded-For", "203.0.113.9"}}).status, 429);
  clock_.advance(1400ms);  // 0.75 tokens per second: one more after 1.33 s
  EXPECT_EQ(c.get("/api/public/v1/liveness").status, 200);
  // The 1.4 seconds brought about 1.05 tokens. One went to the request before, and the remaining
  // 0.05 does not pay for another.
  EXPECT_EQ(c.get("/api/public/v1/liveness").status, 429);
  // An event stream takes its token when it opens.
  clock_.advance(1400ms);
  Client s(port_);
  // The request is written raw and just the head is read, because an event stream stays open and
  // has no end to wait for.
  ASSERT_TRUE(s.write_raw("GET /api/public/v1/events/overview HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = s.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // About 1.10 tokens were there before the stream opened and 0.10 after it, so this refusal
  // proves that the stream paid for its opening.
  EXPECT_EQ(c.get("/api/public/v1/liveness").status, 429);
}

}  // namespace
}  // namespace corvanta::app::test

namespace corvanta::app::test {
namespace {

// M17 instances are also found without their "m17-" prefix; the public detail then points at
// the canonical path instead of answering under a second name.
class PublicM17AliasTest : public PublicFixture {
 protected:
  // One name has the prefix and the other lacks it, so the alias can be tried in both directions.
  // The instances stay disabled, since the lookup needs no runtime. Both creations share one
  // deadline of five seconds.
  void SetUp() override {
    Seed([&](storage::Store& s) {
      const Deadline d = Deadline::after(5s);
      ASSERT_TRUE(s.CreateInstance(d, "m17", "m17-node", false, InstanceState::disabled));
      ASSERT_TRUE(s.CreateInstance(d, "m17", "relay", false, InstanceState::disabled));
    });
  }
};

TEST_F(PublicM17AliasTest, TheAliasRedirectsToTheCanonicalPath) {
  Start();
  struct Case {
    std::string path;
    int status;
    std::string location;  // for 307
  };
  for (const Case& c : {
           Case{"/api/public/v1/instances/m17/node", 307, "/api/public/v1/instances/m17/m17-node"},
           Case{"/api/public/v1/instances/M17/%20NODE%20", 307, "/api/public/v1/instances/m17/m17-node"},
           Case{"/api/public/v1/instances/m17/M17-Node", 200, ""},  // letter case alone: no redirect
           Case{"/api/public/v1/instances/m17/relay", 200, ""},
           Case{"/api/public/v1/instances/m17/m17-relay", 404, ""},  // the alias works one way only
       }) {
    // The client does not follow redirects, so the 307 and its Location can be checked directly.
    Reply r = Get(c.path);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    if (c.status == 307) {
      EXPECT_EQ(r.header("Location"), c.location) << c.path;
      EXPECT_EQ(r.body.find('{'), std::string::npos) << "no JSON body with the redirect: " << r.body;
      continue;
    }
    auto j = nlohmann::json::parse(r.body);
    // Apart from redirects, the found flag has to agree with the status: true with 200, false with
    // 404.
    EXPECT_EQ(j["found"], c.status == 200) << c.path;
    EXPECT_FALSE(j.contains("redirect_path")) << c.path;
    if (c.status == 200) {
      // The answer uses the stored name, so a request for M17-Node comes back as m17-node.
      EXPECT_EQ(j["instance"], c.path.ends_with("relay") ? "relay" : "m17-node");
    }
  }

  // The event stream cannot redirect: it sends the redirect form of the view until the client
  // reopens it under the canonical path.
  Client stream(port_);
  ASSERT_TRUE(stream.write_raw("GET /api/public/v1/events/instances/m17/node HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto head = stream.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  // Reading stops at the first blank line, which ends one event, so exactly one complete snapshot
  // is expected within ten seconds.
  auto events = SnapshotData(stream.read_until("\n\n", 10s));
  ASSERT_EQ(events.size(), 1u);
  auto v = nlohmann::json::parse(events[0]);
  // The flag is false although the instance exists. A client tells this case from a missing
  // instance by redirect_path, which names where to reconnect.
  EXPECT_EQ(v["found"], false);
  EXPECT_EQ(v["mode"], "m17");
  EXPECT_EQ(v["instance"], "m17-node");
  EXPECT_EQ(v["redirect_path"], "/api/public/v1/instances/m17/m17-node");
}

}  // namespace
}  // namespace corvanta::app::test
