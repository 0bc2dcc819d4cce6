/*
 * Works out which address a request came from. The proxy list is read from text or the
 * environment, turned into address blocks by FromEntries, and consulted by Resolve for each
 * request. Forwarding headers count only when the connecting peer lies in one of those blocks;
 * otherwise the peer itself is the answer.
 */
#include "web/client_address.hpp"

#include <cstdlib>

#include "core/text.hpp"

namespace corvanta::web {

Result<std::optional<std::vector<std::string>>> parseTrustedProxyList(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> entries;
  while (true) {
    auto comma = text.find(',');
    // When no comma is left, the position is npos and substr takes the whole rest.
    std::string_view entry = trim(text.substr(0, comma));
    if (!entry.empty()) {
      if (entry == "*") {
        return fail("COR_ADMIN_TRUSTED_PROXIES must not include wildcard '*' ; use explicit CIDRs");
      }
      entries.emplace_back(entry);
    }
    if (comma == std::string_view::npos) break;
    text = text.substr(comma + 1);
  }
  // Text such as "," has only empty entries and gives the same result as no text at all.
  if (entries.empty()) return std::optional<std::vector<std::string>>{};
  return std::optional<std::vector<std::string>>(std::move(entries));
}

Result<std::optional<std::vector<std::string>>> trustedProxyListFromEnv() {
  const char* v = std::getenv("COR_ADMIN_TRUSTED_PROXIES");
  // A string_view must not be built from a null pointer, so an unset variable is passed as an
  // empty view.
  return parseTrustedProxyList(v == nullptr ? std::string_view{} : std::string_view(v));
}

Result<TrustedProxies> TrustedProxies::FromEntries(const std::vector<std::string>& entries) {
  TrustedProxies t;
  t.configured_ = true;
  for (const auto& e : entries) {
    // An entry without "/" is a single address and becomes a block of its own.
    auto block = e.find('/') == std::string::npos ? CIDRBlock::FromAddress(e) : CIDRBlock::Parse(e);
    if (!block) return fail(block.error().wrap("set trusted proxies"));
    t.blocks_.push_back(*block);
  }
  return t;
}

bool TrustedProxies::trusts(const IPAddress& ip) const {
  for (const auto& b : blocks_) {
    if (b.contains(ip)) return true;
  }
  return false;
}

// Walks from the right, where the nearest proxy appended its entry. For "A, B, C" with B and C
// trusted the result is A; with only C trusted it is B, and A is ignored as a mere claim.
std::optional<std::string> TrustedProxies::from_header(std::string_view value) const {
  if (value.empty()) return std::nullopt;
  std::vector<std::string_view> items;
  while (true) {
    auto comma = value.find(',');
    items.push_back(value.substr(0, comma));
    if (comma == std::string_view::npos) break;
    value = value.substr(comma + 1);
  }
  for (std::size_t i = items.size(); i-- > 0;) {
    std::string_view entry = trim(items[i]);
    auto ip = ParseIP(entry);
    // Nothing left of an unreadable entry is used; Resolve then tries the other header or falls
    // back to the peer.
    if (!ip) return std::nullopt;
    if (i == 0 || !trusts(*ip)) return std::string(entry);
  }
  return std::nullopt;
}

std::string TrustedProxies::Resolve(std::string_view peer_ip, std::string_view forwarded_for,
                                    std::string_view real_ip) const {
  auto peer = ParseIP(trim(peer_ip));
  // An unreadable peer gives an empty string, and the headers are not looked at.
  if (!peer) return {};
  if (configured_ && trusts(*peer)) {
    if (auto ip = from_header(forwarded_for)) return *ip;
    if (auto ip = from_header(real_ip)) return *ip;
  }
  return peer->to_string();
}

}  // namespace corvanta::web
