#include "app/app.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <set>
#include <utility>

#include "core/instance_name.hpp"
#include "core/text.hpp"

namespace corvanta::app {

namespace {

int clamp_to_int(std::int64_t v) {
  return static_cast<int>(std::clamp<std::int64_t>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

}  // namespace

// ---- construction -----------------------------------------------------------------------------

App::App(const logging::Logger& root, std::shared_ptr<storage::Store> store)
    : memory_return_(ProcessMemoryReturn(), Clock::real()),
      root_(root),
      logger_(root.with({{"component", "app"}})),
      sup_(std::make_unique<Supervisor>()),
      modes_(ctx_) {
  ctx_.store = std::move(store);
  ctx_.sup = sup_.get();
  ctx_.root = root;
  RegisterModes(modes_);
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
  app->warn_names_that_fold_together(*rows);
  app->start_stored_instances(deadline, *rows);

  const int rate = clamp_to_int(cfg.public_api.rate_limit_per_minute);
  const int burst = clamp_to_int(cfg.public_api.rate_limit_burst);
  if (cfg.admin.enabled) {
    auto server = web::NewAdmin(cfg.admin.listen, cfg.runtime.name, root.with({{"component", "admin"}}),
                                app.get(), *store, cfg.public_api.cors_allowed_origins, rate, burst,
                                options.web);
    if (!server) {
      (void)(*store)->Close();
      return fail(server.error().wrap("initialize admin server"));
    }
    app->admin_ = std::move(*server);
  }
  if (cfg.public_api.enabled) {
    auto server = web::NewPublic(cfg.public_api.listen, cfg.runtime.name,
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

void App::warn_names_that_fold_together(const std::vector<storage::InstanceRecord>& rows) const {
  // Kept and started as they are; each answers to its own spelling only, and no creation can
  // add another such name.
  std::map<std::pair<std::string, std::string>, std::string_view> first;
  for (const storage::InstanceRecord& r : rows) {
    auto [it, added] = first.emplace(std::pair(to_lower(trim(r.mode)), InstanceNameKey(r.instance)), r.instance);
    if (added) continue;
    logger_.warn("stored instance names fold together",
                 {{"mode", it->first.first}, {"instance", it->second}, {"same_name_as", r.instance}});
  }
}

void App::start_stored_instances(const Deadline& deadline, const std::vector<storage::InstanceRecord>& rows) {
  for (const storage::InstanceRecord& r : rows) {
    if (!r.enabled) continue;
    if (auto started = sup_->Start(r.mode, r.instance); !started) {
      mark_failed(deadline, r.mode, r.instance, started.error());
      continue;
    }
    auto adapter = adapterFor(to_lower(r.mode));
    if (!adapter) {
      mark_failed(deadline, r.mode, r.instance, adapter.error());
      continue;
    }
    if (auto st = (*adapter)->startStored(deadline, r.instance); !st) {
      mark_failed(deadline, r.mode, r.instance, st.error());
      continue;
    }
    if (auto st = ctx_.store->SetInstanceState(deadline, r.mode, r.instance, InstanceState::running); !st) {
      root_.warn("failed to persist instance state",
                 {{"mode", r.mode}, {"instance", r.instance}, logging::err(st.error())});
    }
  }
}

void App::mark_failed(const Deadline& deadline, std::string_view mode, std::string_view instance, const Error& cause) {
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

void App::start_listener(std::string name, std::function<Status()> start) {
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
    start_listener(std::move(name), [server] { return server->Start(); });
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
    // The listener's failure is what ends the run and what the caller reports; a shutdown
    // failure after it would only hide that cause.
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
  for (ModeAdapter* adapter : modes_.in(frame::kShutdownOrder)) adapter->stopAll(logger_);
  if (auto st = ctx_.store->Close(); !st) return fail(st.error().wrap("close storage"));
  return {};
}

std::optional<std::uint16_t> App::admin_port() const { return admin_ ? admin_->port() : std::nullopt; }
std::optional<std::uint16_t> App::public_port() const { return public_ ? public_->port() : std::nullopt; }
std::optional<std::uint16_t> App::metrics_port() const { return metrics_ ? metrics_->port() : std::nullopt; }

// ---- instance list ----------------------------------------------------------------------------

std::vector<InstanceSnapshot> App::ListInstances(const Deadline& deadline) {
  std::vector<InstanceSnapshot> out = sup_->List();
  // A stored row is the registered instance only under the same bytes: two names that fold
  // together are two instances (a database from before the rule of instance names may hold such
  // a pair), and both are listed.
  std::set<std::pair<std::string, std::string>> seen;
  for (const InstanceSnapshot& s : out) seen.emplace(to_lower(trim(s.mode)), trim(s.instance));
  auto rows = ctx_.store->ListInstances(deadline);
  if (!rows) return out;
  for (const storage::InstanceRecord& r : *rows) {
    std::string_view mode = trim(r.mode);
    std::string_view name = trim(r.instance);
    if (mode.empty() || name.empty()) continue;
    if (!seen.emplace(to_lower(mode), name).second) continue;
    InstanceSnapshot s;
    s.mode = std::string(mode);
    s.instance = std::string(name);
    s.state = r.enabled ? r.state : InstanceState::disabled;
    out.push_back(std::move(s));
  }
  return out;
}

// ---- settings, read models and metrics, by mode key ------------------------------------------

ModeAdapter* App::registered(std::string_view mode) const { return modes_.find(to_lower(trim(mode))); }

Result<web::SettingsJSON> App::GetInstanceConfig(const Deadline& deadline, std::string_view mode,
                                                 std::string_view instance) {
  std::string_view name = trim(instance);
  if (name.empty()) return fail(std::string(kInstanceRequired));
  auto adapter = adapterFor(mode);
  if (!adapter) return fail(adapter.error());
  return (*adapter)->getConfig(deadline, name);
}

std::vector<frame::ClientRecord> App::ListModeClients(const Deadline&, std::string_view mode) {
  ModeAdapter* adapter = registered(mode);
  return adapter == nullptr ? std::vector<frame::ClientRecord>{} : adapter->clients();
}

std::vector<frame::ModeInstanceView> App::ListModeInstances(const Deadline&, std::string_view mode) {
  ModeAdapter* adapter = registered(mode);
  return adapter == nullptr ? std::vector<frame::ModeInstanceView>{} : adapter->views();
}

std::vector<std::string> App::RegisteredModes() const {
  std::vector<std::string> keys;
  for (const ModeAdapter* adapter : modes_.in(frame::kAdminModeOrder)) keys.emplace_back(adapter->key());
  return keys;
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

metrics::ModeMetricsSnapshot App::ModeMetrics(const Deadline&, std::string_view mode) {
  // A mode without an adapter has no runtime objects: its sum is all zeros.
  ModeAdapter* adapter = registered(mode);
  const CommonRuntimeStats s = adapter == nullptr ? CommonRuntimeStats{} : adapter->stats();
  metrics::ModeMetricsSnapshot m;
  m.active_clients = s.client_count;
  m.active_streams = static_cast<std::int64_t>(s.active_streams);
  m.counters = s.counters;
  return m;
}

}  // namespace corvanta::app
