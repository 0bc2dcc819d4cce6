/*
 * Turns received datagram bytes into tags, module letters and display texts, and builds the
 * replies and relayed frames sent back. The runtime calls MatchTag first and checks the length for
 * that tag before it uses the parser for it, because PeerIDAt and BuildRelayedDMRD copy without a
 * bounds check. The text parsers share parseTextField, which drops unprintable bytes and trims.
 * Start-up options go through a keyed search that yields a letter or a number, and a number is
 * mapped by ModuleForCommand, as the runtime does for private-call commands. Nothing is kept
 * between calls.
 */
#include "modes/dmr/proto.hpp"

#include <charconv>
#include <cstring>
#include <memory>

#include "core/text.hpp"

namespace corvanta::dmr {

namespace {

bool starts_with(Bytes b, std::string_view tag) {
  return b.size() >= tag.size() && std::memcmp(b.data(), tag.data(), tag.size()) == 0;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool is_letter_az(char c) { return c >= 'A' && c <= 'Z'; }

// Index of the first occurrence of `key` (lower-case) in `text`, letter case ignored.
std::size_t find_key(std::string_view text, std::string_view key) {
  if (key.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + key.size() <= text.size(); ++i) {
    bool match = true;
    for (std::size_t k = 0; k < key.size(); ++k) {
      // Only the text is folded to lower case, so a key containing an upper-case letter would
      // never match.
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != key[k]) {
        match = false;
        break;
      }
    }
    if (match) return i;
  }
  return std::string_view::npos;
}

// The text after the key with leading '=', ':', blanks and tabs dropped; none when the key is
// not in the text.
std::optional<std::string_view> after_key(std::string_view text, std::string_view key) {
  // Only the first occurrence counts, and it may sit inside a longer word: "mymodule=b" is found
  // as "module" and leaves "b".
  std::size_t at = find_key(text, key);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(at + key.size());
  while (!rest.empty() && (rest.front() == '=' || rest.front() == ':' || rest.front() == ' ' || rest.front() == '\t')) {
    rest.remove_prefix(1);
  }
  return rest;
}

// Tried in this order, so "module=B startup=C" selects C wherever the keys stand in the text.
constexpr std::string_view kStartupKeys[] = {"startup", "module"};

std::optional<char> parseStartupKeyedLetter(std::string_view text) {
  for (std::string_view key : kStartupKeys) {
    auto rest = after_key(text, key);
    if (!rest || rest->empty()) continue;
    // Only the first character of the value is looked at: "startup=bravo" gives B, while
    // "startup=64003" gives nothing here and is left to the numeric search.
    char c = ascii_upper(rest->front());
    if (is_letter_az(c)) return c;
  }
  return std::nullopt;
}

std::string_view takeDigits(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] >= '0' && s[n] <= '9') ++n;
  return s.substr(0, n);
}

std::uint32_t parseStartupKeyedNumeric(std::string_view text) {
  for (std::string_view key : kStartupKeys) {
    auto rest = after_key(text, key);
    if (!rest) continue;
    std::string_view digits = takeDigits(*rest);
    if (digits.empty()) continue;
    std::uint32_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    // A digit run too large for 32 bits, such as 4294967296, is passed over and the next key is
    // tried.
    if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) continue;
    return v;
  }
  // Zero doubles as "no number", so "startup=0" reads the same as a text without a key.
  return 0;
}

constexpr char kHexUpper[] = "0123456789ABCDEF";

}  // namespace

std::string_view to_string(Tag t) {
  switch (t) {
    case Tag::RPTL: return "RPTL";
    case Tag::RPTK: return "RPTK";
    case Tag::RPTCL: return "RPTCL";
    case Tag::RPTC: return "RPTC";
    case Tag::RPTO: return "RPTO";
    case Tag::RPTPING: return "RPTPING";
    case Tag::DMRA: return "DMRA";
    case Tag::DMRG: return "DMRG";
    case Tag::DMRD: return "DMRD";
    case Tag::unknown: break;
  }
  return "unknown";
}

Tag MatchTag(Bytes d) {
  if (d.size() < 4) return Tag::unknown;
  if (starts_with(d, "RPTL")) return Tag::RPTL;
  if (starts_with(d, "RPTK")) return Tag::RPTK;
  // Must come before the RPTC test: "RPTCL" also begins with "RPTC", so in the other order a close
  // request would be taken for a configuration.
  if (d.size() >= 5 && starts_with(d, "RPTCL")) return Tag::RPTCL;
  if (starts_with(d, "RPTC")) return Tag::RPTC;
  if (starts_with(d, "RPTO")) return Tag::RPTO;
  if (d.size() >= 7 && starts_with(d, "RPTPING")) return Tag::RPTPING;
  if (starts_with(d, "DMRA")) return Tag::DMRA;
  if (starts_with(d, "DMRG")) return Tag::DMRG;
  if (starts_with(d, "DMRD")) return Tag::DMRD;
  return Tag::unknown;
}

std::optional<Digest> AuthDigest(std::string_view password, const Salt& salt) {
  const auto* pw = reinterpret_cast<const std::uint8_t*>(password.data());
  return frame::Sha256({Bytes(salt), Bytes(pw, password.size())});
}

std::array<std::uint8_t, 10> CallsignFromString(std::string_view text) {
  std::array<std::uint8_t, 10> out;
  out.fill(' ');
  // Trimming comes before the cut to 10 bytes, so leading blanks use up no places: "
  // hello-reflector" becomes "HELLO-REFL".
  std::string up = ascii_upper(trim(text));
  for (std::size_t i = 0; i < up.size() && i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(up[i]);
  return out;
}

std::string ParseRPTCCallsignField(Bytes d) {
  if (d.size() < 16) return "UNKNOWN";
  std::string out;
  for (std::size_t i = 8; i < 16; ++i) {
    char c = static_cast<char>(d[i]);
    // Unwanted bytes are skipped rather than ending the field, so "ab c" followed by padding gives
    // "ABC".
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/') {
      out += ascii_upper(c);
    }
  }
  return out.empty() ? std::string("UNKNOWN") : out;
}

std::string parseTextField(Bytes d, int start, int end) {
  // The sign and order tests come first: they prove end is positive before it is cast to an
  // unsigned size.
  if (start < 0 || start >= end || d.size() < static_cast<std::size_t>(end)) return {};
  std::string out;
  out.reserve(static_cast<std::size_t>(end - start));
  for (int i = start; i < end; ++i) {
    std::uint8_t c = d[static_cast<std::size_t>(i)];
    if (c >= 0x20 && c <= 0x7E) out += static_cast<char>(c);
  }
  // Trimming after the filter also removes blanks that stood before zero padding: "AB", two blanks
  // and zeros give "AB".
  return std::string(trim(out));
}

std::string ParseRPTCSlots(std::string_view text) {
  std::string_view t = trim(text);
  if (t == "1") return "Slot 1 only";
  if (t == "2") return "Slot 2 only";
  if (t == "3") return "Duplex (Slots 1 and 2)";
  if (t == "4") return "Simplex / DMO";
  return std::string(t);
}

RPTCMetadata ParseRPTCMetadata(Bytes d) {
  RPTCMetadata m;
  if (d.size() < kRPTCLen) return m;
  // Ranges are half-open and each starts where the previous one ends, except that bytes 55-57 are
  // not stored. The length check above covers the last end, 302.
  m.rx_freq = parseTextField(d, 16, 25);
  m.tx_freq = parseTextField(d, 25, 34);
  m.power = parseTextField(d, 34, 36);
  m.color_code = parseTextField(d, 36, 38);
  m.latitude = parseTextField(d, 38, 46);
  m.longitude = parseTextField(d, 46, 55);
  m.site_name = parseTextField(d, 58, 78);
  m.description = parseTextField(d, 78, 97);
  m.slots = ParseRPTCSlots(parseTextField(d, 97, 98));
  m.url = parseTextField(d, 98, 222);
  m.software_id = parseTextField(d, 222, 262);
  m.package_id = parseTextField(d, 262, 302);
  return m;
}

std::string formatMetadataChunk(Bytes chunk) {
  std::string hex;
  hex.reserve(chunk.size() * 2);
  for (std::uint8_t c : chunk) {
    hex += kHexUpper[c >> 4];
    hex += kHexUpper[c & 0xF];
  }
  // The hex form keeps the bytes that the text drops: 41 42 followed by five zero bytes gives "AB
  // (41420000000000)". A chunk of blanks trims to nothing and gives hex alone.
  std::string text = parseTextField(chunk, 0, static_cast<int>(chunk.size()));
  if (text.empty()) return hex;
  return text + " (" + hex + ")";
}

TalkerAlias ParseDMRATalkerAlias(Bytes d) {
  TalkerAlias a;
  // A short datagram gives type 0 and an empty text.
  if (d.size() < kDMRALen) return a;
  a.type = d[7];
  a.text = formatMetadataChunk(d.subspan(8, 7));
  return a;
}

std::string ParseDMRGPosition(Bytes d) {
  if (d.size() < kDMRGLen) return {};
  return formatMetadataChunk(d.subspan(7, 7));
}

std::optional<char> ModuleForCommand(std::uint32_t number, std::uint32_t base) {
  // base < number is tested first because the unsigned subtraction would otherwise wrap. Comparing
  // the difference with 26 also avoids overflow in base + 26. With base 64000, 64003 gives a
  // difference of 3 and so 'C'; 64000 and 64027 give none.
  if (base < number && number - base <= 26) return static_cast<char>('A' + (number - base - 1));
  return std::nullopt;
}

std::optional<char> ParseRPTOStartupModule(Bytes options, std::uint32_t base) {
  std::string_view raw(reinterpret_cast<const char*>(options.data()), options.size());
  std::string_view text = trim(raw);
  if (text.empty()) return std::nullopt;
  if (auto letter = parseStartupKeyedLetter(text)) return letter;
  std::uint32_t number = parseStartupKeyedNumeric(text);
  // A nonzero number settles the result: one outside the module range returns none.
  if (number != 0) return ModuleForCommand(number, base);
  if (text.size() == 1) {
    char c = ascii_upper(text.front());
    if (is_letter_az(c)) return c;
  }
  return std::nullopt;
}

// first() requires that many bytes to exist, hence the smaller of the size and 8.
Bytes packetPrefix(Bytes d) { return d.first(d.size() < 8 ? d.size() : 8); }

DMRFlags ParseDMRFlags(std::uint8_t f) {
  // For example 0xE2 is 1110 0010: slot 2, private call, frame type 2, data type 2.
  return DMRFlags{(f & 0x80) != 0, (f & 0x40) != 0, static_cast<std::uint8_t>((f >> 4) & 0x03),
                  static_cast<std::uint8_t>(f & 0x0F)};
}

// The mask drops the slot and call-type bits, so 0x22 and 0xA2 both end a stream while 0xA1 does
// not.
bool isDMRStreamEnd(std::uint8_t flags) { return (flags & 0x3F) == 0x22; }

std::array<std::uint8_t, 10> BuildACKWithSeed(const Salt& salt) {
  std::array<std::uint8_t, 10> out{'R', 'P', 'T', 'A', 'C', 'K'};
  // The six letters fill bytes 0-5 and the salt takes the remaining four. The peer ID form below
  // has the same layout, so only the point in the login tells the two apart.
  std::memcpy(out.data() + 6, salt.data(), 4);
  return out;
}

std::array<std::uint8_t, 10> BuildACKWithPeerID(const PeerIDBytes& id) {
  std::array<std::uint8_t, 10> out{'R', 'P', 'T', 'A', 'C', 'K'};
  std::memcpy(out.data() + 6, id.data(), 4);
  return out;
}

std::array<std::uint8_t, 6> BuildNAK() { return {'M', 'S', 'T', 'N', 'A', 'K'}; }

std::array<std::uint8_t, 11> BuildPongWithPeerID(const PeerIDBytes& id) {
  std::array<std::uint8_t, 11> out{'M', 'S', 'T', 'P', 'O', 'N', 'G'};
  std::memcpy(out.data() + 7, id.data(), 4);
  return out;
}

PeerIDBytes PeerIDAt(Bytes d, std::size_t offset) {
  PeerIDBytes id{};
  // Copied without conversion to a number, so a reply echoes the ID exactly as received. The
  // datagram must hold offset + 4 bytes.
  std::memcpy(id.data(), d.data() + offset, 4);
  return id;
}

void BuildRelayedDMRD(Bytes frame, std::uint32_t talk_tg, std::uint32_t recipient_id, std::span<std::uint8_t> out) {
  // The whole frame is copied before the two fields are written, or the copy would undo them. They
  // cover bytes 8-10 and 11-14; the flags at 15 and all other bytes pass unchanged. The source is
  // not modified, so the same frame can be relayed to the next peer.
  std::memcpy(out.data(), frame.data(), kDMRDLen);
  WriteU24BE(out, kDMRDDstOffset, talk_tg);
  WriteU32BE(out, kDMRDRepeaterOffset, recipient_id);
}

}  // namespace corvanta::dmr
