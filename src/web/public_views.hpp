#pragma once
// The public status views: the overview, the activity feed, the instance detail and the two
// liveness views, built from what the RuntimeController reports. Building the overview, the
// activity feed or a detail records the current streams of the instances it reads in the
// last-heard store; nothing else is kept between builds.
//
// Thread-safety: any number of builds may run at once. The object holds no lock of its own;
// the controller locks for each of its calls and the last-heard store has its own leaf lock.

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/clock.hpp"
#include "web/public_events.hpp"
#include "web/public_heard.hpp"
#include "web/runtime_controller.hpp"

namespace corvanta::web {

// A built detail view and the answer it calls for.
struct PublicDetail {
  nlohmann::ordered_json view;
  int status = 200;          // 200, 400, 404 or 307
  std::string redirect_path;  // set with 307: the canonical detail path
};

// The instance counts of the overview and the liveness list. "starting" and "stopping" count
// as stopped; any other state only in `instances`.
struct PublicTotals {
  std::int64_t instances = 0, running = 0, stopped = 0, failed = 0, disabled = 0, active_clients = 0;

  void count(std::string_view state, std::int64_t clients);
  nlohmann::ordered_json to_json() const;
};

// A list view as built once and answered to every request while it is fresh.
struct PublishedView {
  nlohmann::ordered_json view;
  std::string body;  // the view encoded as the JSON answers write it
};

class PublicViews {
 public:
  // The overview, the activity feed and the liveness list answer every request from one build
  // that is at most `max_age` old (zero: a build per request) and no older than the controller's
  // last change (ChangeGeneration); a build that a request asks for while another is under way
  // is shared. The instance and liveness details read the state of their instance from those
  // builds and their instance's own data afresh.
  PublicViews(RuntimeController* rt, std::string runtime_name, std::chrono::nanoseconds max_age,
              const Clock& clock = Clock::real());

  std::shared_ptr<const PublishedView> OverviewSnapshot() { return overview_.current(); }
  std::shared_ptr<const PublishedView> ActivitySnapshot() { return activity_.current(); }
  std::shared_ptr<const PublishedView> LivenessSnapshot() { return liveness_.current(); }

  // GET /overview: totals, one summary per mode (all seven, plus any other mode that an
  // instance carries), one entry per instance with previews of its calls and last-heard list.
  nlohmann::ordered_json Overview(const Deadline& deadline);
  // GET /activity: every current call (newest first, at most 200) and the most recent
  // last-heard entries (by stream start, at most 50) across all instances.
  nlohmann::ordered_json Activity(const Deadline& deadline);
  // GET /instances/:mode/:instance. The stream form keeps sending a redirect as a view with
  // `redirect_path` set (see InstanceEventView).
  PublicDetail InstanceDetail(const Deadline& deadline, std::string_view mode, std::string_view instance);
  // The view the instance event stream sends: the detail whatever its outcome, a redirect as
  // its unfinished view with `mode`, `instance` and `redirect_path` set.
  nlohmann::ordered_json InstanceEventView(const Deadline& deadline, std::string_view mode,
                                           std::string_view instance);
  // GET /liveness and /liveness/:mode/:instance (status 200, 400 or 404).
  nlohmann::ordered_json Liveness(const Deadline& deadline);
  PublicDetail LivenessDetail(const Deadline& deadline, std::string_view mode, std::string_view instance);

  // The controller's change count, which outdates every build made before it grew (for the
  // event streams' publishers, which share builds the same way).
  std::uint64_t generation() const { return rt_ != nullptr ? rt_->ChangeGeneration() : 0; }

  PublicHeardStore& heard() { return heard_; }
  // The thread that builds the published views (the event streams' snapshots use it too).
  BuildWorker& worker() { return worker_; }
  const std::string& runtime_name() const { return runtime_name_; }

 private:
  // The keys every public view begins with: title, runtime name and the time of the build.
  nlohmann::ordered_json view_head(std::string_view title) const;
  // A detail view as for an instance not found: the head, then the asked mode (a mode key)
  // and instance (trimmed) and an empty state.
  PublicDetail detail_head(std::string_view title, const std::string& mode, const std::string& instance) const;

  RuntimeController* rt_;
  std::string runtime_name_;
  const Clock& clock_;
  PublicHeardStore heard_;
  BuildWorker worker_;
  Published<PublishedView> overview_;
  Published<PublishedView> activity_;
  Published<PublishedView> liveness_;
};

// An address as the public detail shows it: "x.x.<3rd>.<4th>:<port>" for IPv4 (also mapped),
// "[::<last 16 bits hex>]:<port>" for other IPv6, "-" for anything else.
std::string maskRemoteAddr(std::string_view address);

// The configured endpoint trimmed; else ":<port>" of a listen address with a port from 1 to
// 65535; else "-".
std::string endpointFromConfiguredOrListen(std::string_view configured, std::string_view listen);

}  // namespace corvanta::web
