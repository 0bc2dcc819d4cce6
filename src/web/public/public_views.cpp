// The overview, the activity feed and the instance detail of the public API.

#include "web/public/public_views.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

#include "core/instance_name.hpp"
#include "core/text.hpp"
#include "web/helpers.hpp"
#include "web/instance_lookup.hpp"
#include "web/ip_address.hpp"
#include "web/json_text.hpp"
#include "web/mode_views.hpp"
#include "web/public/public_naming.hpp"

namespace corvanta::web {

namespace {

// Bounds both the active calls and the last-heard entries shown for one instance in the overview.
constexpr std::size_t kPreviewLimit = 5;
constexpr std::size_t kActivityCallLimit = 200;
// Applies to the entries of all instances together, after sorting; one instance's list alone can
// hold 200.
constexpr std::size_t kActivityHeardLimit = 50;

// The comparison is exact, so the mode must already be in lower case.
bool has_modules(std::string_view mode) { return mode == "dmr" || mode == "dstar" || mode == "m17"; }

// One current stream as the overview and the activity feed show it.
struct ActiveCall {
  std::string callsign;
  std::string module;
  std::string protocol;
  std::string started_at;  // time form 1
  std::uint64_t frames = 0;

  // Adds to whatever the object already holds: the activity feed writes mode and instance first,
  // and ordered_json keeps the order of insertion.
  void write(nlohmann::ordered_json& j) const {
    j["callsign"] = callsign;
    if (!module.empty()) j["module"] = module;
    if (!protocol.empty()) j["protocol"] = protocol;
    j["started_at"] = started_at;
    j["frames"] = frames;
  }
};

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// Fields that do not belong to the mode stay empty, and write then leaves them out: a "dmr" call
// can show a module but no protocol.
ActiveCall to_call(std::string_view mode, const ViewStream& s) {
  ActiveCall c;
  c.callsign = std::string(trim(s.callsign));
  if (has_modules(mode)) c.module = std::string(trim(s.module));
  if (mode == "dstar") c.protocol = upper(trim(s.protocol));
  c.started_at = publicTimeText(s.started_at);
  c.frames = s.frames;
  return c;
}

// Applies the same mode rules as to_call, so the last-heard entries and the active calls agree on
// module and protocol. The order of the streams is kept, and the store records them in that order.
std::vector<PublicHeardStream> heard_streams(std::string_view mode, const std::vector<ViewStream>& streams) {
  std::vector<PublicHeardStream> out;
  out.reserve(streams.size());
  for (const auto& s : streams) {
    PublicHeardStream h;
    h.id = s.id;
    h.started_at = s.started_at;
    h.last_frame_at = s.last_frame_at;
    if (has_modules(mode)) h.module = std::string(trim(s.module));
    if (mode == "dstar") h.protocol = upper(trim(s.protocol));
    // Passed on untrimmed, since the store trims it for both the seen key and the entry.
    h.callsign = s.callsign;
    out.push_back(std::move(h));
  }
  return out;
}

// Compares the time texts: they run from year down to second, so text order is time order. Calls
// that started within the same second compare equal and come in no fixed order.
void sort_newest_first(std::vector<ActiveCall>& calls) {
  std::sort(calls.begin(), calls.end(),
            [](const ActiveCall& a, const ActiveCall& b) { return a.started_at > b.started_at; });
}

// A null list gives an empty array here, while heard_list_json below gives JSON null.
nlohmann::ordered_json heard_json(const PublicHeardList& list, std::size_t limit) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  if (!list) return a;
  for (std::size_t i = 0; i < list->size() && i < limit; ++i) a.push_back((*list)[i].to_json());
  return a;
}

struct ActivitySummary {
  std::int64_t client_count = 0;
  // Counts all current streams, not just the previewed ones: with 12 streams this is 12 while
  // active_calls holds 5.
  std::int64_t active_call_count = 0;
  std::vector<ActiveCall> active_calls;  // at most 5, newest first
  PublicHeardList last_heard;
};

PublishedView publish(nlohmann::ordered_json view) {
  PublishedView p;
  // The body must be encoded before the view is moved from.
  p.body = EncodeJSON(view);
  p.view = std::move(view);
  return p;
}

}  // namespace

// The three snapshots share one worker and one generation source, and their builders run without a
// deadline. The callbacks capture this, so the object must stay at its address for as long as they
// can be called. Overview and activity both record into the one heard_ store, so a stream first
// seen by either is not listed again by the other.
PublicViews::PublicViews(RuntimeController* rt, std::string runtime_name, std::chrono::nanoseconds max_age,
                         const Clock& clock)
    : rt_(rt),
      runtime_name_(std::move(runtime_name)),
      clock_(clock),
      heard_(clock),
      overview_([this] { return publish(Overview(Deadline::none())); }, max_age, clock, &worker_,
                [this] { return generation(); }),
      activity_([this] { return publish(Activity(Deadline::none())); }, max_age, clock, &worker_,
                [this] { return generation(); }),
      liveness_([this] { return publish(Liveness(Deadline::none())); }, max_age, clock, &worker_,
                [this] { return generation(); }) {}

// ---- overview ----

nlohmann::ordered_json PublicViews::Overview(const Deadline& deadline) {
  // This list decides which instances appear. The activity gathered below only adds numbers and
  // calls to them; a view whose key matches no listed instance is recorded in the store but not
  // shown.
  std::vector<InstanceSnapshot> list = rt_->ListInstances(deadline);

  // Per-instance activity; capturing the streams into the last-heard store on the way.
  std::unordered_map<std::string, ActivitySummary> activity;
  for (const auto& opt : adminModeOptions) {
    std::string_view mode = opt.Value;
    for (auto& v : listModeViews(*rt_, mode)) {
      std::vector<ActiveCall> calls;
      calls.reserve(v.streams.size());
      for (const auto& s : v.streams) calls.push_back(to_call(mode, s));
      // Sorting has to come before the cut to five below, or the preview could miss the newest
      // calls.
      sort_newest_first(calls);
      ActivitySummary sum;
      // Takes the full set of streams, not the preview, so calls beyond the first five are
      // recorded as well.
      sum.last_heard = heard_.capture(mode, v.instance, mode, heard_streams(mode, v.streams));
      sum.client_count = static_cast<std::int64_t>(v.runtime.client_count);
      sum.active_call_count = static_cast<std::int64_t>(v.streams.size());
      if (calls.size() > kPreviewLimit) calls.resize(kPreviewLimit);
      sum.active_calls = std::move(calls);
      // Keyed in the same way as the lookup further down, so spellings that count as one name meet
      // in one entry; a later view with the same key replaces the earlier one.
      activity[publicInstanceKey(mode, v.instance)] = std::move(sum);
    }
  }

  struct ModeSummary {
    std::string label;
    std::int64_t instances = 0, running = 0, active_clients = 0;
  };
  std::vector<ModeSummary> modes;
  // Seeding every offered mode makes one without instances appear with zeros instead of being
  // absent.
  for (const auto& opt : adminModeOptions) modes.push_back({publicModeLabel(opt.Value)});
  // Finds the row by label, or appends one for a mode outside the offered ones, such as "UNKNOWN"
  // for a blank mode. The reference is good only until the next call, because an append can move
  // the vector's elements.
  auto summary_of = [&](const std::string& label) -> ModeSummary& {
    for (auto& m : modes) {
      if (m.label == label) return m;
    }
    modes.push_back({label});
    return modes.back();
  };

  PublicTotals totals;
  // Takes the place of missing activity: zero counts, no calls and a null last-heard list. It is
  // static and constant, so entries can refer to it without a copy.
  static const ActivitySummary kNone;
  struct Entry {
    std::string sort_mode, sort_name;
    nlohmann::ordered_json json;
  };
  std::vector<Entry> entries;
  entries.reserve(list.size());
  for (const auto& snap : list) {
    // A blank mode becomes "unknown" first, so the label, the lookup key and the detail path are
    // all made from the same value.
    std::string mode_value = publicModeValue(snap.mode);
    std::string label = publicModeLabel(mode_value);
    std::string name = publicDisplayName(snap.instance);
    auto it = activity.find(publicInstanceKey(mode_value, name));
    const ActivitySummary& act = it == activity.end() ? kNone : it->second;
    std::string state(to_string(snap.state));

    ModeSummary& ms = summary_of(label);
    ++ms.instances;
    ms.active_clients += act.client_count;
    if (state == "running") ++ms.running;
    // The mode row and the totals take the same client count, so the clients of the mode rows add
    // up to the total.
    totals.count(state, act.client_count);

    nlohmann::ordered_json j;
    j["mode"] = label;
    j["mode_value"] = mode_value;
    j["instance"] = name;
    j["detail_path"] = publicAPIInstancePath(mode_value, name);
    j["state"] = state;
    j["state_class"] = publicStateClass(state);
    j["active_clients"] = act.client_count;
    j["active_call_count"] = act.active_call_count;
    // The list is left out when empty, while active_call_count above is written even when it is
    // zero.
    if (!act.active_calls.empty()) {
      nlohmann::ordered_json calls = nlohmann::ordered_json::array();
      for (const auto& c : act.active_calls) {
        nlohmann::ordered_json cj;
        c.write(cj);
        calls.push_back(std::move(cj));
      }
      j["active_calls"] = std::move(calls);
    }
    if (act.last_heard && !act.last_heard->empty()) j["last_heard"] = heard_json(act.last_heard, kPreviewLimit);
    // The sort keys are folded to lower case once here, so the comparisons do not have to rebuild
    // them; the JSON keeps the name's own letter case.
    entries.push_back({to_lower(trim(label)), to_lower(trim(name)), std::move(j)});
  }

  std::sort(modes.begin(), modes.end(),
            [](const ModeSummary& a, const ModeSummary& b) { return to_lower(trim(a.label)) < to_lower(trim(b.label)); });
  // Orders by mode first, then by name within the mode.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.sort_mode != b.sort_mode) return a.sort_mode < b.sort_mode;
    return a.sort_name < b.sort_name;
  });

  nlohmann::ordered_json out = view_head("Public Server Overview");
  out["totals"] = totals.to_json();
  nlohmann::ordered_json mj = nlohmann::ordered_json::array();
  for (const auto& m : modes) {
    mj.push_back(nlohmann::ordered_json{
        {"mode", m.label}, {"instances", m.instances}, {"running", m.running}, {"active_clients", m.active_clients}});
  }
  out["modes"] = std::move(mj);
  nlohmann::ordered_json ij = nlohmann::ordered_json::array();
  for (auto& e : entries) ij.push_back(std::move(e.json));
  out["instances"] = std::move(ij);
  return out;
}

// ---- activity ----

nlohmann::ordered_json PublicViews::Activity(const Deadline& deadline) {
  // Holds a copy of the instance name, because the view it comes from is gone once the loop below
  // ends.
  struct Call {
    std::string_view mode;
    std::string instance;
    ActiveCall call;
  };
  struct Heard {
    std::string_view mode;
    std::string instance;
    // Points into an immutable published list, so a later capture that replaces the list does not
    // disturb it as long as the old list is held.
    const PublicHeardEntry* entry;
  };
  std::vector<Call> calls;
  std::vector<Heard> heard;
  std::vector<PublicHeardList> keep;  // holds the lists the entries point into
  for (const auto& opt : adminModeOptions) {
    std::string_view mode = opt.Value;
    for (auto& v : listModeViews(*rt_, mode)) {
      for (const auto& s : v.streams) calls.push_back({mode, v.instance, to_call(mode, s)});
      // Capturing before the merge means that streams first seen by this very request are already
      // in the list.
      PublicHeardList list = heard_.capture(mode, v.instance, mode, heard_streams(mode, v.streams));
      if (!list) continue;
      for (const auto& e : *list) heard.push_back({mode, v.instance, &e});
      // Moving the shared pointer leaves the vector where it is, so the entry pointers taken just
      // above stay valid.
      keep.push_back(std::move(list));
    }
  }
  std::sort(calls.begin(), calls.end(), [](const Call& a, const Call& b) { return a.call.started_at > b.call.started_at; });
  if (calls.size() > kActivityCallLimit) calls.resize(kActivityCallLimit);
  // Orders by the stream's start, not by the timestamp shown: a call from 09:00 whose last frame
  // came at 09:10 stands below one that started at 09:05.
  std::sort(heard.begin(), heard.end(),
            [](const Heard& a, const Heard& b) { return a.entry->captured_at > b.entry->captured_at; });
  // The cut follows the merge, so busy instances can fill all the places: three instances with 40
  // entries each give 120, of which the 50 latest starts remain.
  if (heard.size() > kActivityHeardLimit) heard.resize(kActivityHeardLimit);

  nlohmann::ordered_json out = view_head("Live Activity");
  nlohmann::ordered_json cj = nlohmann::ordered_json::array();
  for (const auto& c : calls) {
    nlohmann::ordered_json j;
    j["mode"] = c.mode;
    j["instance"] = c.instance;
    c.call.write(j);
    cj.push_back(std::move(j));
  }
  out["active_calls"] = std::move(cj);
  nlohmann::ordered_json hj = nlohmann::ordered_json::array();
  for (const auto& h : heard) {
    // The object is filled here instead of through to_json so that mode and instance come first;
    // the remaining fields follow the same order and the same rule for empty ones.
    nlohmann::ordered_json j;
    j["mode"] = h.mode;
    j["instance"] = h.instance;
    j["timestamp"] = h.entry->timestamp;
    if (!h.entry->protocol.empty()) j["protocol"] = h.entry->protocol;
    if (!h.entry->module.empty()) j["module"] = h.entry->module;
    j["callsign"] = h.entry->callsign;
    hj.push_back(std::move(j));
  }
  out["last_heard"] = std::move(hj);
  return out;
}

// ---- instance detail ----

std::string maskRemoteAddr(std::string_view address) {
  // Hides the leading part of the address and keeps the tail and the port, so that clients can
  // still be told apart. Text that does not have the expected form gives "-" rather than being
  // passed through.
  std::string_view a = trim(address);
  std::string_view host, port;
  if (a.starts_with('[')) {
    auto close = a.find(']');
    // The closing bracket must be followed directly by a colon. In "[ab]:80" it stands at index 3,
    // so the host is the 2 characters from index 1 and the port starts at index 5.
    if (close == std::string_view::npos || close + 1 >= a.size() || a[close + 1] != ':') return "-";
    host = a.substr(1, close - 1);
    port = a.substr(close + 2);
  } else {
    auto colon = a.rfind(':');
    if (colon == std::string_view::npos) return "-";
    host = a.substr(0, colon);
    port = a.substr(colon + 1);
    // Splitting at the last colon leaves a colon in the host when an IPv6 address comes without
    // brackets. Its port cannot be told from its last group, so it is refused.
    if (host.find(':') != std::string_view::npos) return "-";
  }
  if (port.find(':') != std::string_view::npos || port.find(']') != std::string_view::npos) return "-";
  // A host name instead of a numeric address ends here as "-".
  auto ip = ParseIP(host);
  if (!ip) return "-";
  std::string out;
  if (ip->v4) {
    // Only the last two of the four bytes are shown: bytes 30 and 40 with port 5000 give
    // "x.x.30.40:5000".
    out = "x.x." + std::to_string(ip->bytes[2]) + "." + std::to_string(ip->bytes[3]) + ":";
  } else {
    char buf[8];
    // Joins the last two bytes into one 16-bit group without leading zeros: 0x0A and 0x0B make
    // 0x0A0B, written "a0b". Four digits and the terminator at most, so the buffer suffices.
    std::snprintf(buf, sizeof buf, "%x", (ip->bytes[14] << 8) | ip->bytes[15]);
    out = std::string("[::") + buf + "]:";
  }
  out += port;
  return out;
}

namespace {

// Settings that were not read, a missing key and a value that is not text all give an empty
// string, which makes the endpoint fall back to the listen address.
std::string settings_text(const nlohmann::ordered_json& settings, std::string_view key) {
  if (!settings.is_object()) return {};
  auto it = settings.find(std::string(key));
  if (it == settings.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Describes one endpoint row: its label, where to look for the configured public endpoint, where
// to look for the listen address, and whether the row depends on the latter.
struct EndpointRule {
  std::string_view label, settings_key, listen_key;
  bool only_when_listening;
};

nlohmann::ordered_json endpoint_rows(std::string_view mode, const nlohmann::ordered_json& settings,
                                     const frame::RuntimeSnapshot& runtime) {
  static constexpr EndpointRule kSingle[] = {{"Connect Endpoint", "public_endpoint", "listen_addr", false}};
  static constexpr EndpointRule kDStar[] = {{"DExtra Endpoint", "dextra_public_endpoint", "dextra_listen", false}};
  static constexpr EndpointRule kQELB[] = {
      {"UDP Endpoint", "udp_public_endpoint", "udp_listen", false},
      {"TCP Endpoint", "tcp_public_endpoint", "tcp_listen", false},
      {"TLS Endpoint", "tls_public_endpoint", "tls_listen", true},
      {"DTLS Endpoint", "dtls_public_endpoint", "dtls_listen", true},
      {"WS Endpoint", "ws_public_endpoint", "ws_listen", true},
      {"WSS Endpoint", "wss_public_endpoint", "wss_listen", true},
  };
  // The single-endpoint rule serves each mode except the two named below.
  std::span<const EndpointRule> rules = kSingle;
  if (mode == "dstar") rules = kDStar;
  if (mode == "qelb") rules = kQELB;
  nlohmann::ordered_json rows = nlohmann::ordered_json::array();
  for (const auto& r : rules) {
    const std::string& listen = runtime.listen_address(r.listen_key);
    // Leaves out optional transports that have no listen address. The other rows stay, showing "-"
    // if neither a configured endpoint nor a port is found.
    if (r.only_when_listening && trim(listen).empty()) continue;
    rows.push_back(nlohmann::ordered_json{
        {"label", r.label},
        {"endpoint", endpointFromConfiguredOrListen(settings_text(settings, r.settings_key), listen)}});
  }
  return rows.empty() ? nlohmann::ordered_json(nullptr) : rows;
}

// Whether an instance state can stand beside a runtime that is or is not running: "running"
// only with a running runtime; "stopped", "failed", "disabled" (and any other) only without
// one; "starting", "stopping" and the empty state with either.
bool stateAgreesWithRuntime(std::string_view state, bool running) {
  if (state.empty() || state == "starting" || state == "stopping") return true;  // either may hold
  // With "stopped" beside a running runtime the sides are false and true, so the two disagree;
  // with "failed" and no runtime both are false and they agree.
  return (state == "running") == running;
}

// Null tells a client that nothing was ever recorded for the instance. The list is not shortened
// here, unlike in the overview.
nlohmann::ordered_json heard_list_json(const PublicHeardList& list) {
  if (!list) return nullptr;
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& e : *list) a.push_back(e.to_json());
  return a;
}

}  // namespace

// An instance that is starting or stopping counts as stopped. A state outside the named ones still
// raises instances and the client sum, so the four state counts can add up to less than instances.
void PublicTotals::count(std::string_view state, std::int64_t clients) {
  ++instances;
  active_clients += clients;
  if (state == "running") {
    ++running;
  } else if (state == "stopped" || state == "starting" || state == "stopping") {
    ++stopped;
  } else if (state == "failed") {
    ++failed;
  } else if (state == "disabled") {
    ++disabled;
  }
}

nlohmann::ordered_json PublicTotals::to_json() const {
  return nlohmann::ordered_json{{"instances", instances}, {"running", running},   {"stopped", stopped},
                                {"failed", failed},       {"disabled", disabled}, {"active_clients", active_clients}};
}

std::string endpointFromConfiguredOrListen(std::string_view configured, std::string_view listen) {
  std::string_view c = trim(configured);
  // A configured endpoint wins and is given as written apart from outer blanks.
  if (!c.empty()) return std::string(c);
  // From the listen address only the port is shown, without a host: port 4000 gives ":4000". Zero
  // stands for no usable port and leads to "-".
  if (int port = parsePortOrZero(listen); port != 0) {
    // Not ":" + std::to_string(port): GCC 12 reports a false -Wrestrict overlap for that in the
    // Release build.
    std::string out(1, ':');
    out += std::to_string(port);
    return out;
  }
  return "-";
}

nlohmann::ordered_json PublicViews::view_head(std::string_view title) const {
  nlohmann::ordered_json v;
  v["title"] = std::string(title);
  v["runtime_name"] = runtime_name_;
  // Read when the view is built, so a view served from a snapshot tells the age of its data and
  // not the time of the request.
  v["generated_at"] = publicTimeText(clock_.wall_now());
  return v;
}

// Starts as the answer for an instance that was not found, so a caller that gives up early needs
// to change little. Setting the keys here also fixes their place in the output, because a later
// assignment to an existing key keeps its position.
PublicDetail PublicViews::detail_head(std::string_view title, const std::string& mode,
                                      const std::string& instance) const {
  PublicDetail d;
  auto& v = d.view;
  v = view_head(title);
  v["found"] = false;
  v["message"] = "Instance not found";
  v["mode"] = mode;
  v["mode_label"] = publicModeLabel(mode);
  v["instance"] = instance;
  v["state"] = "";
  v["state_class"] = "";
  return d;
}

PublicDetail PublicViews::InstanceDetail(const Deadline& deadline, std::string_view mode_in,
                                         std::string_view instance_in) {
  std::string mode = publicModeKey(mode_in);
  std::string instance(trim(instance_in));
  PublicDetail d = detail_head("Public Instance Detail", mode, instance);
  auto& v = d.view;
  // These defaults keep the fields present with stable types in the answers that end early.
  v["active_clients"] = 0;
  v["redirect_path"] = "";
  v["public_runtime"] = nlohmann::ordered_json{{"rows", nullptr}};
  v["last_heard"] = nullptr;
  // Closes the view for every outcome: drops message and redirect_path where they are empty, then
  // moves the detail out. As v refers into d, nothing may use v after this call.
  auto finish = [&](int status) {
    d.status = status;
    if (v["message"].get_ref<const std::string&>().empty()) v.erase("message");
    if (v["redirect_path"].get_ref<const std::string&>().empty()) v.erase("redirect_path");
    return std::move(d);
  };

  if (mode.empty() || instance.empty()) {
    v["message"] = "Mode and instance are required";
    return finish(400);
  }

  // The state and client count as the overview reports them, of the entry the name means (the
  // byte-equal one before one that only folds to it).
  auto take_overview_entry = [&](std::string_view name) {
    // The snapshot must be held for the whole search, since the pick keeps pointers into its view.
    auto overview = OverviewSnapshot();
    InstanceNamePick<const nlohmann::ordered_json*> pick;
    for (const auto& e : overview->view["instances"]) {
      if (!iequals(e["mode_value"].get_ref<const std::string&>(), mode)) continue;
      pick.offer(MatchInstanceName(e["instance"].get_ref<const std::string&>(), name), &e);
    }
    // Without a match the fields keep what they had, which on the first call is an empty state and
    // zero clients.
    if (!pick.best()) return;
    const auto& e = **pick.best();
    v["state"] = e["state"];
    v["state_class"] = e["state_class"];
    v["active_clients"] = e["active_clients"];
  };
  // Done before the mode is checked, so the 404 and redirect views also carry the state of an
  // instance the overview lists.
  take_overview_entry(instance);

  bool known = false;
  for (const auto& opt : adminModeOptions) known = known || opt.Value == mode;
  if (!known) {
    v["message"] = "Unsupported mode";
    return finish(404);
  }

  std::optional<ModeView> found = findModeView(*rt_, mode, instance);
  // The message set by detail_head, "Instance not found", stands for this case.
  if (!found) return finish(404);
  auto [canonical, redirect] = canonicalizeInstance(instance, found->instance);
  // Here found stays false and the runtime block, settings and last-heard list are skipped; the
  // client is expected at the canonical path instead.
  if (redirect) {
    d.redirect_path = publicAPIInstancePath(mode, canonical);
    v["instance"] = canonical;
    v["redirect_path"] = d.redirect_path;  // only the event stream sends this view
    return finish(307);
  }

  v["found"] = true;
  // Emptied so that finish removes it from a successful view.
  v["message"] = "";
  v["instance"] = canonical;
  // The request was another spelling of the same name, so the entry is picked again with the exact
  // spelling, which takes precedence over one that only folds to it.
  if (canonical != instance) take_overview_entry(canonical);
  // The runtime block below is read after the overview: an operation answered in between (a
  // stop, a disable) makes the two disagree. The overview is then asked again (it is rebuilt
  // for such a change); a state that still disagrees gives way to the one the runtime shows.
  bool running = found->runtime.running;
  if (!stateAgreesWithRuntime(v["state"].get_ref<const std::string&>(), running)) take_overview_entry(canonical);
  // If the overview still says "running" while the runtime is down, the state is blanked here and
  // the next step turns it into "stopped" with class "warn". The same step covers an instance the
  // overview does not list.
  if (!stateAgreesWithRuntime(v["state"].get_ref<const std::string&>(), running)) v["state"] = "";
  if (v["state"].get_ref<const std::string&>().empty()) {
    v["state"] = running ? "running" : "stopped";
    v["state_class"] = running ? "ok" : "warn";
  }
  // Zero may also mean that the overview had no entry or was built before the clients connected,
  // so the runtime's own count is used instead.
  if (v["active_clients"].get<std::int64_t>() == 0) {
    v["active_clients"] = static_cast<std::int64_t>(found->runtime.client_count);
  }

  // Addresses have to be masked before to_json below writes the clients and streams into the
  // public view.
  for (auto& c : found->clients) c.remote_addr = maskRemoteAddr(c.remote_addr);
  for (auto& s : found->streams) s.sender = maskRemoteAddr(s.sender);

  nlohmann::ordered_json settings;
  // A failed read is not an error for the client: settings stays null and the endpoint rows are
  // made from the listen addresses.
  if (auto read = ReadModeSettings(*rt_, deadline, mode, canonical)) settings = std::move(*read);
  v["public_runtime"] = nlohmann::ordered_json{{"rows", endpoint_rows(mode, settings, found->runtime)}};

  // Uses the canonical name and the same store as the overview. It must run before found is moved
  // from below, as the endpoint rows above must.
  PublicHeardList heard = heard_.capture(mode, canonical, mode, heard_streams(mode, found->streams));
  v["last_heard"] = heard_list_json(heard);
  // The mode itself is the key, so a "dmr" instance has its runtime block under "dmr".
  v[mode] = std::move(*found).to_json();
  v["title"] = publicModeLabel(mode) + " " + canonical + " Public Detail";
  return finish(200);
}

// Passes on the view without its status, so a reader of the stream tells the outcomes apart by
// found, message and redirect_path.
nlohmann::ordered_json PublicViews::InstanceEventView(const Deadline& deadline, std::string_view mode,
                                                      std::string_view instance) {
  // Whatever the outcome; a redirect as its unfinished view (found false, "Instance not
  // found", the state fields the overview gave) naming where to reopen the stream.
  return InstanceDetail(deadline, trim(mode), trim(instance)).view;
}

}  // namespace corvanta::web
