#pragma once
// The steps every listening socket takes, UDP and TCP alike: resolve the "host:port" text,
// make the socket, set its options and bind it, each failure reading
// "listen <proto> <address>: <cause>".

#include <string_view>

#include "core/error.hpp"
#include "net/endpoint.hpp"

namespace corvanta::net {

// "listen <proto> <address>: <cause>"
Error ListenError(std::string_view proto, std::string_view address, std::string_view cause);

struct BindOptions {
  int type = 0;                // SOCK_DGRAM or SOCK_STREAM
  bool reuse_address = false;  // SO_REUSEADDR before binding
};

// A close-on-exec socket of `options.type` bound to `address`; the caller owns the descriptor.
// An empty host or "::" means every address of both families (IPv6 with IPV6_V6ONLY off), and
// on a machine without IPv6 the empty host falls back to every IPv4 address. Failures are
// ListenError(proto, address, ...) and leave no descriptor open.
Result<int> BindLocal(std::string_view proto, std::string_view address, BindOptions options);

// The address `fd` is bound to; empty for a closed descriptor or when the kernel says no.
Endpoint LocalEndpoint(int fd);

}  // namespace corvanta::net
