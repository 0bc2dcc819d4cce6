#pragma once
// The read models shared by every mode: RuntimeSnapshot and the InstanceView that the
// application object builds from a runtime's three reads. Each mode declares its own
// ClientSnapshot and StreamSnapshot (their fields differ); they only need a to_json() that
// returns nlohmann::ordered_json.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "modes/frame/counters.hpp"

namespace corvanta::frame {

// One configured listen address and the JSON key it is reported under ("listen_addr" for
// most modes, "dextra_listen" for D-STAR, one key per transport for QELB).
struct ListenAddress {
  std::string key;
  std::string address;
};

struct RuntimeSnapshot {
  bool running = false;
  std::vector<ListenAddress> listen;  // the configured addresses, also while stopped
  std::size_t client_count = 0;
  StatsSnapshot stats;

  // The address reported under `key`, or the empty text.
  const std::string& listen_address(std::string_view key = "listen_addr") const;

  // {"running", <listen keys...>, "client_count", "stats"}
  nlohmann::ordered_json to_json() const;
};

// A list of read models as a JSON array ([] when empty, never null).
template <class T>
nlohmann::ordered_json list_json(const std::vector<T>& items) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const T& item : items) a.push_back(item.to_json());
  return a;
}

template <class Client, class Stream>
struct InstanceView {
  std::string instance;
  RuntimeSnapshot runtime;
  std::vector<Client> clients;
  std::vector<Stream> streams;

  nlohmann::ordered_json to_json() const {
    nlohmann::ordered_json j;
    j["instance"] = instance;
    j["runtime"] = runtime.to_json();
    j["clients"] = list_json(clients);
    j["streams"] = list_json(streams);
    return j;
  }
};

}  // namespace corvanta::frame
