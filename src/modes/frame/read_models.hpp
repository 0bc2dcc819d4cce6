#pragma once
// The read models shared by every mode: RuntimeSnapshot and the InstanceView that the
// application object builds from a runtime's three reads. Each mode declares its own
// ClientSnapshot and StreamSnapshot (their fields differ); they only need a to_json() that
// returns nlohmann::ordered_json.
//
// The mode-independent forms (ClientRecord, StreamRecord, ModeInstanceView) are what readers
// outside the modes get through the RuntimeController: the fields every mode has, typed, plus
// the mode's own record as JSON, so the web side writes a mode's views without knowing its
// types. ToClientRecord/ToStreamRecord/ToInstanceView make them from any mode's records.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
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

// An empty JSON object with room for `members` members. The large answers build thousands of
// objects per request; adding to one with PutMember allocates once for its members.
inline nlohmann::ordered_json JsonObject(std::size_t members) {
  nlohmann::ordered_json j(nlohmann::ordered_json::value_t::object);
  j.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return j;
}

// Adds a member under a key the object does not hold yet, after the others (a null value becomes
// an object first). ordered_json's own operator[] first searches every member for the key, which
// the records' fixed keys never need.
template <class V>
void PutMember(nlohmann::ordered_json& j, std::string_view key, V&& value) {
  using Members = nlohmann::ordered_json::object_t;
  if (j.is_null()) j = nlohmann::ordered_json::object();
  j.get_ref<Members&>().Members::Container::emplace_back(std::string(key), std::forward<V>(value));
}

// A list of read models as a JSON array ([] when empty, never null); from a list about to be
// dropped, each item's JSON is moved out of it (to_json() &&) where the item has that form.
template <class T>
nlohmann::ordered_json list_json(const std::vector<T>& items) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  a.get_ref<nlohmann::ordered_json::array_t&>().reserve(items.size());
  for (const T& item : items) a.push_back(item.to_json());
  return a;
}
template <class T>
nlohmann::ordered_json list_json(std::vector<T>&& items) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  a.get_ref<nlohmann::ordered_json::array_t&>().reserve(items.size());
  for (T& item : items) a.push_back(std::move(item).to_json());
  return a;
}

// The fields every mode's client JSON has after its own leading ones (none of which has these
// keys): connected_at and last_seen_at, in the local time form of every record.
void PutSessionTimes(nlohmann::ordered_json& j, WallTime connected_at, WallTime last_seen_at);
// The fields every mode's stream JSON ends with (added after the others, which never have these
// keys): started_at, last_frame_at, frames.
void PutStreamProgress(nlohmann::ordered_json& j, WallTime started_at, WallTime last_frame_at, std::uint64_t frames);

// One active stream of a mode with modules and one stream per module (DMR, M17), as Streams
// reports it.
struct ModuleStreamSnapshot {
  std::uint64_t id = 0;
  std::string sender_addr;
  std::string callsign;
  std::string module;  // one letter
  WallTime started_at{};
  WallTime last_frame_at{};
  std::uint64_t frames = 0;

  // id, sender_addr, callsign, module, started_at, last_frame_at, frames
  nlohmann::ordered_json to_json() const;
};

template <class Client, class Stream>
struct InstanceView {
  std::string instance;
  RuntimeSnapshot runtime;
  std::vector<Client> clients;
  std::vector<Stream> streams;

  nlohmann::ordered_json to_json() const& {
    nlohmann::ordered_json j = JsonObject(4);
    PutMember(j, "instance", instance);
    PutMember(j, "runtime", runtime.to_json());
    PutMember(j, "clients", list_json(clients));
    PutMember(j, "streams", list_json(streams));
    return j;
  }
  // The same, taking the records' JSON instead of copying it.
  nlohmann::ordered_json to_json() && {
    nlohmann::ordered_json j = JsonObject(4);
    PutMember(j, "instance", std::move(instance));
    PutMember(j, "runtime", runtime.to_json());
    PutMember(j, "clients", list_json(std::move(clients)));
    PutMember(j, "streams", list_json(std::move(streams)));
    return j;
  }
};

// One client of any mode. `json` is the mode's ClientSnapshot::to_json(); to_json() writes it
// with `remote_addr` replaced by the field, so a reader that masks the address changes the
// field only.
struct ClientRecord {
  std::string callsign;
  std::string module;  // empty for modes without modules
  std::string remote_addr;
  WallTime connected_at{};
  WallTime last_seen_at{};
  nlohmann::ordered_json json;

  nlohmann::ordered_json to_json() const&;
  nlohmann::ordered_json to_json() &&;  // the same, made from `json` itself
};

// One stream of any mode. `sender` is the sender's address (`sender_addr`), or for modes that
// key senders otherwise (QELB) that key (`sender_key`); to_json() writes it back under the key
// the mode's JSON uses.
struct StreamRecord {
  std::uint64_t id = 0;
  std::string sender;
  std::string callsign;
  std::string module;  // empty for modes without modules
  WallTime started_at{};
  WallTime last_frame_at{};
  std::uint64_t frames = 0;
  nlohmann::ordered_json json;

  nlohmann::ordered_json to_json() const&;
  nlohmann::ordered_json to_json() &&;  // the same, made from `json` itself
};

// One instance of any mode: to_json() gives the same text as the mode's InstanceView.
using ModeInstanceView = InstanceView<ClientRecord, StreamRecord>;

// From a client about to be dropped (an rvalue), its texts are moved, not copied.
template <class Client>
ClientRecord ToClientRecord(Client&& c) {
  ClientRecord r;
  r.json = c.to_json();
  r.callsign = std::forward<Client>(c).callsign;
  if constexpr (requires { c.module; }) r.module = std::forward<Client>(c).module;
  r.remote_addr = std::forward<Client>(c).remote_addr;
  r.connected_at = c.connected_at;
  r.last_seen_at = c.last_seen_at;
  return r;
}

template <class Stream>
StreamRecord ToStreamRecord(const Stream& s) {
  StreamRecord r;
  r.id = s.id;
  if constexpr (requires { s.sender_key; }) {
    r.sender = s.sender_key;
  } else {
    r.sender = s.sender_addr;
  }
  r.callsign = s.callsign;
  if constexpr (requires { s.module; }) r.module = s.module;
  r.started_at = s.started_at;
  r.last_frame_at = s.last_frame_at;
  r.frames = s.frames;
  r.json = s.to_json();
  return r;
}

template <class Client, class Stream>
ModeInstanceView ToInstanceView(const InstanceView<Client, Stream>& v) {
  ModeInstanceView out;
  out.instance = v.instance;
  out.runtime = v.runtime;
  out.clients.reserve(v.clients.size());
  for (const Client& c : v.clients) out.clients.push_back(ToClientRecord(c));
  out.streams.reserve(v.streams.size());
  for (const Stream& s : v.streams) out.streams.push_back(ToStreamRecord(s));
  return out;
}
// The same from a view about to be dropped: its texts are moved, not copied.
template <class Client, class Stream>
ModeInstanceView ToInstanceView(InstanceView<Client, Stream>&& v) {
  ModeInstanceView out;
  out.instance = std::move(v.instance);
  out.runtime = std::move(v.runtime);
  out.clients.reserve(v.clients.size());
  for (Client& c : v.clients) out.clients.push_back(ToClientRecord(std::move(c)));
  out.streams.reserve(v.streams.size());
  for (const Stream& s : v.streams) out.streams.push_back(ToStreamRecord(s));
  return out;
}

}  // namespace corvanta::frame
