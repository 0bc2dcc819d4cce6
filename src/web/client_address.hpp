#pragma once
// The client address of a request: the connection's peer, or, when the peer is a trusted
// proxy, the address it forwarded. It keys the login throttle and the public rate limit and is
// the source address of audit rows, so only proxies named in COR_ADMIN_TRUSTED_PROXIES are
// believed; without that variable forwarding headers are ignored.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "web/ip_address.hpp"

namespace corvanta::web {

// The entries of COR_ADMIN_TRUSTED_PROXIES: split at ",", trimmed, empty ones dropped. No
// variable, an empty one or one of separators only gives nothing (no proxy is trusted).
// A "*" entry is refused with "COR_ADMIN_TRUSTED_PROXIES must not include wildcard '*' ; use
// explicit CIDRs".
Result<std::optional<std::vector<std::string>>> trustedProxyListFromEnv();
// The same rules over a given text (the variable's value).
Result<std::optional<std::vector<std::string>>> parseTrustedProxyList(std::string_view text);

// Immutable after construction; read by any number of request threads.
class TrustedProxies {
 public:
  TrustedProxies() = default;  // trusts nobody
  // Each entry an address (its /32 or /128 block) or a CIDR block; a malformed one fails with
  // "set trusted proxies: invalid IP address: <entry>" or "... invalid CIDR address: <entry>".
  static Result<TrustedProxies> FromEntries(const std::vector<std::string>& entries);

  bool trusts(const IPAddress& ip) const;

  // peer_ip: the connection's peer address as text. forwarded_for / real_ip: the first
  // "X-Forwarded-For" and "X-Real-IP" header values (empty when absent).
  // Without trusted proxies, or from an untrusted peer, the peer's address; otherwise the
  // headers are walked from their last entry back: the first entry that is the header's first
  // or not a trusted proxy is the client, an entry that is no address ends that header.
  std::string Resolve(std::string_view peer_ip, std::string_view forwarded_for,
                      std::string_view real_ip) const;

 private:
  std::optional<std::string> from_header(std::string_view value) const;
  std::vector<CIDRBlock> blocks_;
  bool configured_ = false;
};

}  // namespace corvanta::web
