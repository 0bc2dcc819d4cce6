// The pure rules under the instance checks: the port parser, the designator and room-name
// validators, the M17 alias and the secret redaction.

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "web/admin/instances.hpp"
#include "web/admin/listen_ports.hpp"
#include "web/instance_lookup.hpp"

namespace corvanta::web {
namespace {

// The port is whatever follows the last colon, so "::1:41000" gives 41000 even without brackets.
// Outer whitespace is trimmed before the split: "host:80 " parses, but "host: 80" keeps its inner
// space and is refused. One leading plus is allowed, and the result must lie in 1 to 65535. The
// twenty-digit row exceeds 64 bits and must yield no port, not a wrapped number.
TEST(ListenPorts, ParseUDPPort) {
  struct Case {
    std::string address;
    std::optional<int> port;
  } cases[] = {
      {"  0.0.0.0:62031  ", 62031}, {":17000", 17000},   {"[::]:30001", 30001},  {"::1:41000", 41000},
      {"a:b:42000", 42000},         {"host:+80", 80},    {"host:65535", 65535},  {"host:1", 1},
      {"62031", std::nullopt},      {"host:", std::nullopt}, {"host:0", std::nullopt},
      {"host:65536", std::nullopt}, {"host: 80", std::nullopt}, {"host:domain", std::nullopt},
      {"host:-1", std::nullopt},    {"host:-0", std::nullopt},  {"[::1]:", std::nullopt},
      {"host:99999999999999999999", std::nullopt},             {"", std::nullopt},
      {"host:+-80", std::nullopt},  {"host:80 ", 80},
      // Leading zeros do not change a decimal, however many there are.
      {"host:000000000080", 80},    {"host:+0000000065535", 65535}, {"host:0000000000000", std::nullopt},
      {"host:00000000065536", std::nullopt},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(parseUDPPort(k.address), k.port) << k.address;
    // Zero can stand for "no port" here because port 0 is itself refused.
    EXPECT_EQ(parsePortOrZero(k.address), k.port.value_or(0)) << k.address;
  }
}

TEST(ListenPorts, DesignatorAndRoomNameRules) {
  EXPECT_TRUE(validateDStarDesignator("AB12"));
  EXPECT_TRUE(validateDStarDesignator("Z"));
  for (std::string bad : {"", "ABCDE"}) {
    // Both sides of the length limit share one message, so the empty text is reported as a length
    // error, not a character error.
    EXPECT_EQ(validateDStarDesignator(bad).error().message(), "reflector_designator must be 1 to 4 characters");
  }
  EXPECT_EQ(validateDStarDesignator("AB!").error().message(),
            "reflector_designator contains unsupported character \"!\"");
  // Lower case is refused, not folded to upper case.
  EXPECT_EQ(validateDStarDesignator("a").error().message(), "reflector_designator contains unsupported character \"a\"");
  // The first byte of a multi-byte character shows as the Latin-1 character of that code.
  EXPECT_EQ(validateDStarDesignator("\xC3\xA9").error().message(),
            "reflector_designator contains unsupported character \"\xC3\x83\"");

  EXPECT_TRUE(validateYSFDesignator("12345"));
  // The first two miss the length by one; the last two have five characters but not five digits,
  // and the leading space is not trimmed away.
  for (std::string bad : {"1234", "123456", "12a45", " 1234"}) {
    EXPECT_EQ(validateYSFDesignator(bad).error().message(), "designator must be exactly 5 digits") << bad;
  }
  EXPECT_TRUE(validateYSFRoomName("CORVANTA1"));
  // Fourteen letters, one over the limit.
  EXPECT_EQ(validateYSFRoomName("ABCDEFGHIJKLMN").error().message(), "room_name must be 1 to 13 characters");
  EXPECT_EQ(validateYSFRoomName("").error().message(), "room_name must be 1 to 13 characters");
  EXPECT_EQ(validateYSFRoomName("TWO WORDS").error().message(), "room_name contains unsupported character \" \"");
}

TEST(ListenPorts, M17Alias) {
  // Trimming and case folding turn " M17-Alpha " into "m17-alpha"; what follows "m17-" must then
  // equal the name.
  EXPECT_TRUE(m17InstanceAliasMatches(" M17-Alpha ", "alpha"));
  EXPECT_FALSE(m17InstanceAliasMatches("m17alpha", "alpha"));
  // The bare prefix leaves an empty rest, which must not match even an empty name.
  EXPECT_FALSE(m17InstanceAliasMatches("m17-", ""));
  EXPECT_FALSE(m17InstanceAliasMatches("", "alpha"));
  // The rest is compared whole, so a name that merely begins it is no match.
  EXPECT_FALSE(m17InstanceAliasMatches("m17-alphabet", "alpha"));
}

TEST(ListenPorts, SecretRedaction) {
  using Json = nlohmann::ordered_json;
  Json settings = {{"name", "X"}, {"password", "hunter22-key"}, {"listen_addr", "0.0.0.0:1"}, {"talk_tg", 7}};
  // The key stays with an empty string as its value. The members also come out sorted by key,
  // although ordered_json keeps insertion order.
  EXPECT_EQ(redactSecretMember(settings, "password").dump(),
            R"({"listen_addr":"0.0.0.0:1","name":"X","password":"","talk_tg":7})");
  // Whatever the secret's type, it goes.
  EXPECT_EQ(redactSecretMember(Json{{"password", {{"nested", "hunter22-key"}}}}, "password").dump(),
            R"({"password":""})");
  // Without the member, or without an object, nothing changes (member order included).
  Json other = {{"b", 1}, {"a", 2}};
  // "b" stays ahead of "a": the sorting happens only when there is a secret to blank.
  EXPECT_EQ(redactSecretMember(other, "password").dump(), R"({"b":1,"a":2})");
  // An array element equal to the member's name is not a member, so it survives.
  EXPECT_EQ(redactSecretMember(Json::array({"password"}), "password").dump(), R"(["password"])");
}

}  // namespace
}  // namespace corvanta::web
