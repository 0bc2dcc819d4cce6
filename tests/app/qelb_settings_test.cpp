// The QELB settings: defaults, rules and their exact messages in order, stored rows, JSON.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "app/modes/qelb.hpp"

namespace corvanta::app {
namespace {

// Checks how QELB settings move between their JSON, stored and runtime forms, without opening a
// socket. Decoding looks only at types, and normalizeQELBConfig then trims the values, fills in
// paths and either returns a clean config or the message of the first broken rule. The runtime
// config is built from that clean result. Stored rows take another way, which tidies values but
// has no means to refuse them. This helper supplies the required fields alone, so a rule case can
// spoil a fresh copy and know which rule should answer.
QELBInstanceConfig minimal() {
  QELBInstanceConfig c;
  c.udp_listen_addr = "0.0.0.0:43000";
  c.tcp_listen_addr = "0.0.0.0:43001";
  c.name = "corka";
  return c;
}

TEST(QELBSettingsTest, DefaultsAndDocument) {
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(encodeQELBConfig(defaultQELBConfig()).dump(),
            R"({"udp_listen_addr":"0.0.0.0:43000","tcp_listen_addr":"0.0.0.0:43001","tls_listen_addr":"",)"
            R"("dtls_listen_addr":"","ws_listen_addr":"","ws_path":"","wss_listen_addr":"","wss_path":"",)"
            R"("cert_file":"","key_file":"","udp_public_endpoint":"","tcp_public_endpoint":"",)"
            R"("tls_public_endpoint":"","dtls_public_endpoint":"","ws_public_endpoint":"",)"
            R"("wss_public_endpoint":"","name":"CORKA","shared_passphrase":""})");
  // Absent keys decode empty; a value of the wrong type makes the document undecodable.
  auto d = decodeQELBConfig(SettingsJSON::parse(R"({"udp_listen_addr":"a:1","shared_passphrase":"p"})"));
  // Decoding succeeds although the required name and TCP address are absent, because requiredness
  // is left to the rules.
  ASSERT_TRUE(d);
  EXPECT_EQ(d->udp_listen_addr, "a:1");
  EXPECT_EQ(d->tcp_listen_addr, "");
  EXPECT_EQ(d->shared_passphrase, "p");
  auto bad = decodeQELBConfig(SettingsJSON::parse(R"({"name":7})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid config JSON");
}

// Order shows where a case breaks two rules at once: with both the TCP address and the name
// cleared, the TCP message must win.
TEST(QELBSettingsTest, RulesInOrder) {
  struct Case {
    const char* name;
    std::function<void(QELBInstanceConfig&)> change;
    std::string want;
  };
  // Values are trimmed before they are judged, so a name of one blank is "required", not too
  // short, and a blank key file counts as absent. 33 characters is one over the limit. " ChangeMe
  // " is caught after trimming and without regard to case, even though no WebSocket address is
  // set.
  const Case cases[] = {
      {"no udp", [](auto& c) { c.udp_listen_addr = "  "; }, "udp_listen_addr is required"},
      {"no tcp, no name", [](auto& c) { c.tcp_listen_addr.clear(); c.name.clear(); }, "tcp_listen_addr is required"},
      {"no name", [](auto& c) { c.name = " "; }, "name is required"},
      {"long name", [](auto& c) { c.name = std::string(33, 'a'); }, "name must be 1 to 32 characters"},
      {"bad character", [](auto& c) { c.name = "co#ka"; }, "name contains unsupported character \"#\""},
      {"dtls without key",
       [](auto& c) {
         c.dtls_listen_addr = "0.0.0.0:43002";
         c.cert_file = "/etc/cert.pem";
         c.key_file = " ";
         c.ws_listen_addr = "0.0.0.0:43003";  // the certificate rule comes first
       },
       "cert_file and key_file are required when tls_listen_addr, dtls_listen_addr, or wss_listen_addr is set"},
      {"ws without passphrase", [](auto& c) { c.ws_listen_addr = "0.0.0.0:43003"; },
       "shared_passphrase is required when ws_listen_addr or wss_listen_addr is set"},
      {"weak passphrase", [](auto& c) { c.shared_passphrase = " ChangeMe "; },
       "shared_passphrase must not use the known weak default value \"changeme\""},
  };
  for (const Case& c : cases) {
    QELBInstanceConfig in = minimal();
    c.change(in);
    auto r = normalizeQELBConfig(in);
    // Fatal, since the next line reads error(), which exists only on a refused result.
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(QELBSettingsTest, NormalisedResult) {
  QELBInstanceConfig in;
  in.udp_listen_addr = " 0.0.0.0:43000 ";
  in.tcp_listen_addr = "0.0.0.0:43001";
  in.name = " corka ";
  auto r = normalizeQELBConfig(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->udp_listen_addr, "0.0.0.0:43000");
  EXPECT_EQ(r->name, "CORKA");
  EXPECT_EQ(r->ws_path, "");  // no WebSocket address: no path

  // Turning on both WebSocket listeners brings in more rules: wss needs the certificate and key,
  // and either one needs the passphrase.
  in.ws_listen_addr = " 0.0.0.0:43003 ";
  in.wss_listen_addr = "0.0.0.0:43004";
  in.wss_path = " /secure ";
  in.cert_file = " /etc/c.pem";
  in.key_file = "/etc/k.pem ";
  in.shared_passphrase = " room phrase 42 ";
  in.tcp_public_endpoint = " reflector.example:43001 ";
  r = normalizeQELBConfig(in);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ws_listen_addr, "0.0.0.0:43003");
  // An empty path gets the default once its address is set, while the wss path given above is kept
  // and merely trimmed.
  EXPECT_EQ(r->ws_path, "/qelb");
  EXPECT_EQ(r->wss_path, "/secure");
  EXPECT_EQ(r->cert_file, "/etc/c.pem");
  // Only the outer blanks go. Those inside the phrase are part of the secret, and its case is
  // kept, unlike the name's.
  EXPECT_EQ(r->shared_passphrase, "room phrase 42");
  EXPECT_EQ(r->tcp_public_endpoint, "reflector.example:43001");

  // Takes the normalised config, not the raw input, which is why the default path and the trimmed
  // key file show up here.
  const qelb::Config rt = qelbRuntimeConfigFromInstance(*r);
  EXPECT_EQ(rt.ws_path, "/qelb");
  EXPECT_EQ(rt.key_file, "/etc/k.pem");
  EXPECT_EQ(rt.name, "CORKA");
  EXPECT_EQ(rt.shared_passphrase, "room phrase 42");
}

TEST(QELBSettingsTest, StoredRowsAreTrimmedAndGetTheirPaths) {
  storage::QELBInstanceConfigRecord row;
  row.instance = "alpha";
  row.udp_listen_addr = " 0.0.0.0:1 ";
  // A trailing tab counts as blank too.
  row.tcp_listen_addr = "0.0.0.0:2\t";
  row.ws_listen_addr = " 0.0.0.0:3";
  row.name = " corka ";
  row.shared_passphrase = "  secret phrase  ";
  const QELBInstanceConfig c = qelbConfigFromRecord(row);
  EXPECT_EQ(c.udp_listen_addr, "0.0.0.0:1");
  EXPECT_EQ(c.tcp_listen_addr, "0.0.0.0:2");
  // The row holds no path, but its WebSocket address is set once trimmed, so the default is filled
  // in on reading.
  EXPECT_EQ(c.ws_path, "/qelb");
  EXPECT_EQ(c.name, "CORKA");
  EXPECT_EQ(c.shared_passphrase, "secret phrase");
  const auto back = qelbRecordFromConfig("alpha", c);
  EXPECT_EQ(back.instance, "alpha");
  EXPECT_EQ(back.ws_path, "/qelb");
  // Reading back a row written from a clean config changes nothing, so repeated loading and saving
  // is stable.
  EXPECT_EQ(qelbConfigFromRecord(back), c);
}

}  // namespace
}  // namespace corvanta::app
