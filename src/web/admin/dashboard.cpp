// The dashboard summary: instances by state and connected peers, in total and per mode,
// counted only over the modes the caller may see, read afresh on every request.

#include <array>

#include "auth/permission.hpp"
#include "auth/service.hpp"
#include "core/text.hpp"
#include "web/admin/admin_api.hpp"
#include "web/helpers.hpp"
#include "web/request_identity.hpp"

namespace corvanta::web {

// Returns the modes on which the caller holds either the dashboard or the instance view
// permission, in table order. The entries are views of the table's values, not copies.
std::vector<std::string_view> AdminAPI::visibleDashboardModes(const auth::Identity* identity) const {
  std::vector<std::string_view> modes;
  if (identity == nullptr) return modes;
  auto allowed = [&](const auth::Scope& scope) {
    return auth_->Allowed(identity, auth::kPermDashboardView, scope) ||
           auth_->Allowed(identity, auth::kPermInstancesView, scope);
  };
  // A grant under the empty scope lists every mode and skips the question per mode.
  const bool everything = allowed(auth::Scope{});
  for (const auto& m : adminModeOptions) {
    if (everything || allowed(auth::Scope{std::string(m.Value), {}})) modes.push_back(m.Value);
  }
  return modes;
}

// Tallies into an array parallel to adminModeOptions, then builds the answer from its visible
// slots. A missing identity gives 401; an identity that may see no mode gives 403.
void AdminAPI::v2DashboardSummary(Context& ctx) {
  const auth::Identity* identity = IdentityFromContext(ctx);
  if (identity == nullptr) {
    ctx.abort_with_error(401, "authentication required");
    return;
  }
  const auto visible = visibleDashboardModes(identity);
  if (visible.empty()) {
    ctx.abort_with_error(403, "forbidden");
    return;
  }
  struct ModeCounts {
    bool visible = false;
    std::int64_t instances = 0, running = 0, clients = 0;
  };
  // Hidden modes have a slot too, so that one index serves both arrays.
  std::array<ModeCounts, adminModeOptions.size()> counts{};
  auto index_of = [](std::string_view key) -> int {
    for (std::size_t i = 0; i < adminModeOptions.size(); ++i) {
      if (adminModeOptions[i].Value == key) return static_cast<int>(i);
    }
    return -1;
  };
  // These keys come from the same table, so index_of cannot return -1 here.
  for (auto key : visible) counts[static_cast<std::size_t>(index_of(key))].visible = true;

  // The state counts need not add up to instances: one running, one failed and one starting give
  // instances 3, running 1, failed 1.
  std::int64_t instances = 0, running = 0, stopped = 0, failed = 0, disabled = 0, clients = 0;
  // Without a controller the visible modes are still listed, with zero counts.
  if (rt_ != nullptr) {
    for (const InstanceSnapshot& s : rt_->ListInstances(Deadline::none())) {
      int i = index_of(to_lower(trim(s.mode)));
      // An unknown mode gives -1, which must be tested before the cast turns it into a huge index.
      if (i < 0 || !counts[static_cast<std::size_t>(i)].visible) continue;
      ModeCounts& m = counts[static_cast<std::size_t>(i)];
      // Reached for visible modes only, so the totals tell the caller nothing about hidden ones.
      ++instances;
      ++m.instances;
      // "starting" and "stopping" count as instances only.
      switch (s.state) {
        case InstanceState::running: ++running; ++m.running; break;
        case InstanceState::stopped: ++stopped; break;
        case InstanceState::failed: ++failed; break;
        case InstanceState::disabled: ++disabled; break;
        default: break;
      }
    }
    // Every mode's clients are listed, seen or not, so that one answer costs the same for all.
    for (std::size_t i = 0; i < adminModeOptions.size(); ++i) {
      counts[i].clients = static_cast<std::int64_t>(rt_->ListModeClients(Deadline::none(), adminModeOptions[i].Value).size());
    }
  }
  nlohmann::ordered_json modes = nlohmann::ordered_json::array();
  for (std::size_t i = 0; i < adminModeOptions.size(); ++i) {
    if (!counts[i].visible) continue;
    // Summed after the visibility test, because the slots of hidden modes hold client counts as
    // well.
    clients += counts[i].clients;
    modes.push_back({{"mode", adminModeOptions[i].Value},
                     {"instances", counts[i].instances},
                     {"running", counts[i].running},
                     {"active_clients", counts[i].clients}});
  }
  nlohmann::ordered_json body;
  body["generated_at"] = format_utc_seconds(std::chrono::system_clock::now());
  body["totals"] = {{"instances", instances}, {"running", running},   {"stopped", stopped},
                    {"failed", failed},       {"disabled", disabled}, {"active_clients", clients}};
  body["modes"] = std::move(modes);
  ctx.json(200, body);
}

}  // namespace corvanta::web
