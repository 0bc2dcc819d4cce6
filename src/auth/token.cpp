/*
 * Makes session tokens, hashes them and finds them in request headers. NewSessionToken draws
 * random bytes, encodes them as text and hashes that text; a request's token comes out of
 * SessionTokenFromHeaders as the same text, so hashing it again gives the same lookup key.
 * Changing the encoding or the hash input on one side only would break that match.
 */
#include "auth/token.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "core/text.hpp"

namespace corvanta::auth {

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kBase64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// A byte a cookie value may carry (the relaxed rule browsers follow: blanks and commas pass).
bool CookieValueByte(unsigned char b) { return b >= 0x20 && b < 0x7f && b != '"' && b != ';' && b != '\\'; }

std::string OpenSSLErrorText() {
  // Takes the oldest error off the calling thread's OpenSSL queue; zero means the queue was empty.
  unsigned long code = ERR_get_error();
  if (code == 0) return "random source failed";
  std::array<char, 256> buf{};
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

}  // namespace

std::string Base64URLEncode(std::string_view bytes) {
  std::string out;
  // The exact unpadded length, rounded up: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    out.push_back(kBase64URL[(v >> 6) & 63]);
    out.push_back(kBase64URL[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  // One leftover byte fills two characters, the second holding its low two bits followed by four
  // zero bits; two leftover bytes fill three.
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out.push_back(kBase64URL[(v >> 18) & 63]);
    out.push_back(kBase64URL[(v >> 12) & 63]);
    out.push_back(kBase64URL[(v >> 6) & 63]);
  }
  return out;
}

std::string HashToken(std::string_view token) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  std::string hex(digest.size() * 2, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    hex[2 * i] = kHexDigits[digest[i] >> 4];
    hex[2 * i + 1] = kHexDigits[digest[i] & 0x0f];
  }
  return hex;
}

Result<SessionToken> NewSessionToken() {
  std::array<unsigned char, kTokenBytes> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    return fail(Error(OpenSSLErrorText()).wrap("generate session token"));
  }
  SessionToken t;
  t.token = Base64URLEncode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  // The hash covers the encoded text, not the raw bytes, because the text is what a client sends
  // back.
  t.hash = HashToken(t.token);
  return t;
}

bool FindCookie(std::string_view line, std::string_view name, std::string& value) {
  line = trim(line);
  while (!line.empty()) {
    std::string_view part;
    const std::size_t semi = line.find(';');
    if (semi == std::string_view::npos) {
      part = line;
      line = {};
    } else {
      part = line.substr(0, semi);
      line = line.substr(semi + 1);
    }
    part = trim(part);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    // Without an equals sign, eq is npos and the whole part becomes the key, so a bare name
    // matches with an empty value.
    std::string_view key = trim(part.substr(0, eq));
    std::string_view val = eq == std::string_view::npos ? std::string_view{} : part.substr(eq + 1);
    if (key != name) continue;
    // Needing two characters keeps a lone quote from being taken as a pair; it then fails the byte
    // check below.
    if (val.size() > 1 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
    bool ok = true;
    for (char c : val) {
      if (!CookieValueByte(static_cast<unsigned char>(c))) {
        ok = false;
        break;
      }
    }
    // A malformed value does not end the search, so a later cookie of the same name can still
    // match. The output is written only on success.
    if (!ok) continue;
    value.assign(val);
    return true;
  }
  return false;
}

std::string SessionTokenFromHeaders(std::string_view authorization, std::string_view cookie_header) {
  const std::string_view header = trim(authorization);
  if (header.size() >= 7 && iequals(header.substr(0, 7), "bearer ")) {
    return std::string(trim(header.substr(7)));
  }
  std::string value;
  // The byte check lets blanks through, hence the trim. An empty cookie counts as found, so later
  // ones of that name are not tried.
  if (FindCookie(cookie_header, kSessionCookieName, value)) return std::string(trim(value));
  return {};
}

}  // namespace corvanta::auth
