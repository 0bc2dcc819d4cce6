#include "app/app.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include "core/text.hpp"

namespace corvanta::app {

namespace {

int clamp_to_int(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

metrics::ModeMetricsSnapshot to_mode_metrics(const CommonRuntimeStats& s) {
  const frame::Counters& c = s.counters;
  metrics::ModeMetricsSnapshot m;
  m.active_clients = s.client_count;
  m.active_streams = static_cast<std::int64_t>(s.active_streams);
  m.packets_in = c.packets_in;
  m.packets_out = c.packets_out;
  m.control_in = c.control_in;
  m.control_out = c.control_out;
  m.voice_in = c.voice_in;
  m.voice_out = c.voice_out;
  m.stream_starts = c.stream_starts;
  m.stream_ends = c.stream_ends;
  m.connects = c.connects;
  m.disconnects = c.disconnects;
  m.parse_errors = c.parse_errors;
  m.session_expiry = c.session_timeouts;
  return m;
}

}  // namespace

// ---- construction -----------------------------------------------------------------------------

App::App(const logging::Logger& root, std::shared_ptr<storage::Store> store)
    : root_(root), logger_(root.with({{"component", "app"}})), sup_(std::make_unique<Supervisor>()) {
  ctx_.store = std::move(store);
  ctx_.sup = sup_.get();
  ctx_.root = root;
  dmr_ = std::make_unique<ModeInstances<DMRMode>>(ctx_);
  adapters_.emplace(std::string(DMRMode::kKey), dmr_.get());
}

Result<std::unique_ptr<App>> App::New(const logging::Logger& root, std::string version, const config::Config& cfg,
                                      AppOptions options) {
  const Deadline deadline = Deadline::after(kStartupStorageTimeout);

  auto store = storage::Store::Open(deadline, cfg.database.url);
  if (!store) return fail(store.error());
  std::unique_ptr<App> app(new App(root, *store));
  app->shutdown_grace_ = options.shutdown_grace;

  auto rows = (*store)->ListInstances(deadline);
  if (!rows) {
    (void)(*store)->Close();
    return fail(rows.error());
  }
  for (const storage::InstanceRecord& r : *rows) {
    app->sup_->Register(r.mode, r.instance, r.enabled ? r.state : InstanceState::disabled);
  }
  app->startStoredInstances(deadline, *rows);

  const int rate = clamp_to_int(cfg.public_api.rate_limit_per_minute);
  const int burst = clamp_to_int(cfg.public_api.rate_limit_burst);
  if (cfg.admin.enabled) {
    auto server = web::Server::NewAdmin(cfg.admin.listen, cfg.runtime.name, root.with({{"component", "admin"}}),
                                        app.get(), *store, cfg.public_api.cors_allowed_origins, rate, burst,
                                        options.web);
    if (!server) {
      (void)(*store)->Close();
      return fail(server.error().wrap("initialize admin server"));
    }
    app->admin_ = std::move(*server);
  }
  if (cfg.public_api.enabled) {
    auto server = web::Server::NewPublic(cfg.public_api.listen, cfg.runtime.name,
                                         root.with({{"component", "public"}}), app.get(), *store,
                                         cfg.public_api.cors_allowed_origins, rate, burst, options.web);
    if (!server) {
      (void)(*store)->Close();
      return fail(server.error().wrap("initialize public server"));
    }
    app->public_ = std::move(*server);
  }
  if (cfg.metrics.enabled) {
    app->metrics_ = metrics::Server::New(cfg.metrics.listen, std::move(version), root.with({{"component", "metrics"}}),
                                         *app->sup_, app.get());
  }
  return app;
}

void App::startStoredInstances(const Deadline& deadline, const std::vector<storage::InstanceRecord>& rows) {
  for (const storage::InstanceRecord& r : rows) {
    if (!r.enabled) continue;
    if (auto started = sup_->Start(r.mode, r.instance); !started) {
      markFailed(deadline, r.mode, r.instance, started.error());
      continue;
    }
    auto adapter = adapterFor(to_lower(r.mode));
    if (!adapter) {
      markFailed(deadline, r.mode, r.instance, adapter.error());
      continue;
    }
    if (auto st = (*adapter)->startStored(deadline, r.instance); !st) {
      markFailed(deadline, r.mode, r.instance, st.error());
      continue;
    }
    if (auto st = ctx_.store->SetInstanceState(deadline, r.mode, r.instance, InstanceState::running); !st) {
      root_.warn("failed to persist instance state",
                 {{"mode", r.mode}, {"instance", r.instance}, logging::err(st.error())});
    }
  }
}

void App::markFailed(const Deadline& deadline, std::string_view mode, std::string_view instance, const Error& cause) {
  sup_->SetState(mode, instance, InstanceState::failed, cause.message());
  if (auto st = ctx_.store->SetInstanceState(deadline, mode, instance, InstanceState::failed); !st) {
    root_.warn("failed to persist instance failed state",
               {{"mode", mode}, {"instance", instance}, logging::err(st.error())});
  }
}

App::~App() {
  // Whatever Run left behind: listeners still serving after a shutdown that stopped early or
  // overran. An expired deadline makes each stop accepting without waiting; then the threads
  // that call Start can be joined, and destroying the servers ends their connections.
  const Deadline now = Deadline::after(std::chrono::nanoseconds(0));
  if (admin_) (void)admin_->Shutdown(now);
  if (public_) (void)public_->Shutdown(now);
  if (metrics_) (void)metrics_->Shutdown(now);
  for (std::thread& t : listener_threads_) {
    if (t.joinable()) t.join();
  }
  // The metrics listener goes first: a scrape still in progress reads the administration
  // server's login counters, so that server must outlive every metrics connection.
  metrics_.reset();
  admin_.reset();
  public_.reset();
}

// ---- run and shutdown -------------------------------------------------------------------------

void App::startListener(std::string name, std::function<Status()> start) {
  listener_threads_.emplace_back([this, name = std::move(name), start = std::move(start)] {
    if (auto st = start(); !st) {
      std::lock_guard lock(listener_errors_.mu);
      listener_errors_.errors.push_back(st.error().wrap(name + " server failed"));
      listener_errors_.cv.notify_all();
    }
  });
}

Status App::Run(std::stop_token cancel) {
  if (ran_.exchange(true)) return fail("application already ran");

  // Each listener opens its socket here, on this thread, before its serving thread exists: a
  // shutdown that comes early then always finds the socket open and ends the serving loop,
  // instead of racing a listen that has not happened yet.
  auto launch = [this](std::string name, auto* server) {
    if (auto st = server->Listen(); !st) {
      std::lock_guard lock(listener_errors_.mu);
      listener_errors_.errors.push_back(st.error().wrap(name + " server failed"));
      listener_errors_.cv.notify_all();
      return;
    }
    startListener(std::move(name), [server] { return server->Start(); });
  };
  if (admin_) launch("admin", admin_.get());
  if (public_) launch("public", public_.get());
  if (metrics_) launch("metrics", metrics_.get());

  std::optional<Error> listener_error;
  {
    std::unique_lock lock(listener_errors_.mu);
    if (listener_errors_.cv.wait(lock, cancel, [&] { return !listener_errors_.errors.empty(); })) {
      listener_error = listener_errors_.errors.front();
    }
  }

  if (listener_error) {
    (void)shutdown(Deadline::after(shutdown_grace_));
    return fail(*listener_error);
  }

  logger_.info("shutdown requested");
  if (auto st = shutdown(Deadline::after(shutdown_grace_)); !st) {
    if (st.error().is(ErrorKind::deadline)) {
      logger_.warn("shutdown exceeded grace period; forcing exit", {logging::err(st.error())});
      return {};
    }
    return st;
  }
  for (std::thread& t : listener_threads_) {
    if (t.joinable()) t.join();
  }
  return {};
}

Status App::shutdown(const Deadline& deadline) {
  if (admin_) {
    if (auto st = admin_->Shutdown(deadline); !st) return fail(st.error().wrap("shutdown admin server"));
  }
  if (public_) {
    if (auto st = public_->Shutdown(deadline); !st) return fail(st.error().wrap("shutdown public server"));
  }
  if (metrics_) {
    if (auto st = metrics_->Shutdown(deadline); !st) return fail(st.error().wrap("shutdown metrics server"));
  }
  for (std::string_view key : kModeKeys) {
    if (auto it = adapters_.find(key); it != adapters_.end()) it->second->stopAll(logger_);
  }
  if (auto st = ctx_.store->Close(); !st) return fail(st.error().wrap("close storage"));
  return {};
}

std::optional<std::uint16_t> App::admin_port() const { return admin_ ? admin_->port() : std::nullopt; }
std::optional<std::uint16_t> App::public_port() const { return public_ ? public_->port() : std::nullopt; }
std::optional<std::uint16_t> App::metrics_port() const { return metrics_ ? metrics_->port() : std::nullopt; }

// ---- instance list ----------------------------------------------------------------------------

std::vector<InstanceSnapshot> App::ListInstances(const Deadline& deadline) {
  std::vector<InstanceSnapshot> out = sup_->List();
  std::set<std::pair<std::string, std::string>> seen;
  for (const InstanceSnapshot& s : out) seen.emplace(to_lower(trim(s.mode)), fold_case(trim(s.instance)));
  auto rows = ctx_.store->ListInstances(deadline);
  if (!rows) return out;
  for (const storage::InstanceRecord& r : *rows) {
    std::string_view mode = trim(r.mode);
    std::string_view name = trim(r.instance);
    if (mode.empty() || name.empty()) continue;
    if (!seen.emplace(to_lower(mode), fold_case(name)).second) continue;
    InstanceSnapshot s;
    s.mode = std::string(mode);
    s.instance = std::string(name);
    s.state = r.enabled ? r.state : InstanceState::disabled;
    out.push_back(std::move(s));
  }
  return out;
}

// ---- settings ---------------------------------------------------------------------------------

Result<web::SettingsJSON> App::getInstanceConfig(const Deadline& deadline, std::string_view mode,
                                                 std::string_view instance) {
  std::string_view name = trim(instance);
  if (name.empty()) return fail(std::string(kInstanceRequired));
  auto adapter = adapterFor(mode);
  if (!adapter) return fail(adapter.error());
  return (*adapter)->getConfig(deadline, name);
}

Result<web::SettingsJSON> App::GetDMRInstanceConfig(const Deadline& d, std::string_view i) {
  return getInstanceConfig(d, "dmr", i);
}
Result<web::SettingsJSON> App::GetDStarInstanceConfig(const Deadline& d, std::string_view i) {
  return getInstanceConfig(d, "dstar", i);
}
Result<web::SettingsJSON> App::GetM17InstanceConfig(const Deadline& d, std::string_view i) {
  return getInstanceConfig(d, "m17", i);
}
Result<web::SettingsJSON> App::GetNXDNInstanceConfig(const Deadline& d, std::string_view i) {
  return getInstanceConfig(d, "nxdn", i);
}
Result<web::SettingsJSON> App::GetP25InstanceConfig(const Deadline& d, std::string_view i) {
  return getInstanceConfig(d, "p25", i);
}
Result<web::SettingsJSON> App::GetQELBInstanceConfig(const Deadline& d, std::string_view i) {
  return getInstanceConfig(d, "qelb", i);
}
Result<web::SettingsJSON> App::GetYSFInstanceConfig(const Deadline& d, std::string_view i) {
  return getInstanceConfig(d, "ysf", i);
}

Status App::UpdateDMRInstanceConfig(const Deadline& d, std::string_view i, const web::SettingsJSON& s,
                                    std::int64_t actor, std::string_view source) {
  return updateInstanceConfig(d, "dmr", i, actor, s, source);
}
Status App::UpdateDStarInstanceConfig(const Deadline& d, std::string_view i, const web::SettingsJSON& s,
                                      std::int64_t actor, std::string_view source) {
  return updateInstanceConfig(d, "dstar", i, actor, s, source);
}
Status App::UpdateM17InstanceConfig(const Deadline& d, std::string_view i, const web::SettingsJSON& s,
                                    std::int64_t actor, std::string_view source) {
  return updateInstanceConfig(d, "m17", i, actor, s, source);
}
Status App::UpdateNXDNInstanceConfig(const Deadline& d, std::string_view i, const web::SettingsJSON& s,
                                     std::int64_t actor, std::string_view source) {
  return updateInstanceConfig(d, "nxdn", i, actor, s, source);
}
Status App::UpdateP25InstanceConfig(const Deadline& d, std::string_view i, const web::SettingsJSON& s,
                                    std::int64_t actor, std::string_view source) {
  return updateInstanceConfig(d, "p25", i, actor, s, source);
}
Status App::UpdateQELBInstanceConfig(const Deadline& d, std::string_view i, const web::SettingsJSON& s,
                                     std::int64_t actor, std::string_view source) {
  return updateInstanceConfig(d, "qelb", i, actor, s, source);
}
Status App::UpdateYSFInstanceConfig(const Deadline& d, std::string_view i, const web::SettingsJSON& s,
                                    std::int64_t actor, std::string_view source) {
  return updateInstanceConfig(d, "ysf", i, actor, s, source);
}

// ---- read models and metrics ------------------------------------------------------------------

std::vector<dmr::ClientSnapshot> App::ListDMRClients(const Deadline&) { return dmr_->clients(); }
std::vector<web::DMRInstanceView> App::ListDMRInstances(const Deadline&) { return dmr_->instances(); }

CommonRuntimeStats App::modeStats(std::string_view mode) {
  // A mode without an adapter has no runtime objects: its sum is all zeros.
  auto it = adapters_.find(mode);
  return it == adapters_.end() ? CommonRuntimeStats{} : it->second->stats();
}

metrics::AuthMetricsSnapshot App::AuthMetrics(const Deadline&) {
  metrics::AuthMetricsSnapshot m;
  if (admin_) {
    auto login = admin_->LoginMetrics();
    m.failed_logins = login.failed_attempts;
    m.throttled_logins = login.throttled_attempts;
  }
  return m;
}

metrics::DMRMetricsSnapshot App::DMRMetrics(const Deadline&) { return to_mode_metrics(modeStats("dmr")); }
metrics::DStarMetricsSnapshot App::DStarMetrics(const Deadline&) { return to_mode_metrics(modeStats("dstar")); }
metrics::NXDNMetricsSnapshot App::NXDNMetrics(const Deadline&) { return to_mode_metrics(modeStats("nxdn")); }
metrics::P25MetricsSnapshot App::P25Metrics(const Deadline&) { return to_mode_metrics(modeStats("p25")); }
metrics::YSFMetricsSnapshot App::YSFMetrics(const Deadline&) { return to_mode_metrics(modeStats("ysf")); }

metrics::M17MetricsSnapshot App::M17Metrics(const Deadline&) {
  CommonRuntimeStats s = modeStats("m17");
  metrics::M17MetricsSnapshot m;
  static_cast<metrics::ModeMetricsSnapshot&>(m) = to_mode_metrics(s);
  m.packet_data_in = s.counters.packet_data_in;
  m.packet_data_out = s.counters.packet_data_out;
  return m;
}

metrics::QELBMetricsSnapshot App::QELBMetrics(const Deadline&) {
  CommonRuntimeStats s = modeStats("qelb");
  metrics::QELBMetricsSnapshot m;
  static_cast<metrics::ModeMetricsSnapshot&>(m) = to_mode_metrics(s);
  m.auth_rejects = s.counters.auth_rejects;
  return m;
}

}  // namespace corvanta::app
