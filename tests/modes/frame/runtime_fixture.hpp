#pragma once
// What every mode's runtime test fixture holds: the clock the runtime runs on, its captured
// log, the runtime under test (built by the fixture, each mode's constructor being its own),
// the address it is bound to, and its stop at the end of the test. A mode's fixture derives
// from RuntimeFixture<Runtime> (over TestWithParam for a suite run per mode) and adds its own
// peers and helpers.

#include <optional>
#include <string_view>

#include <gtest/gtest.h>

#include "core/clock.hpp"
#include "modes/frame/counters.hpp"
#include "net/endpoint.hpp"
#include "testing/temp_dir.hpp"

namespace corvanta::frame::test {

template <class Runtime, class Base = ::testing::Test>
class RuntimeFixture : public Base {
 protected:
  // Starts the runtime built into rt_ and notes where it listens.
  void start_runtime() {
    ASSERT_TRUE(rt_->start());
    server_ = rt_->local_endpoint();
    ASSERT_FALSE(server_.empty());
  }
  void TearDown() override {
    if (rt_) {
      EXPECT_TRUE(rt_->stop());
    }
  }

  Counters counters() const { return rt_->snapshot().stats.counters; }
  // The client the runtime reports at `remote_addr`.
  auto client_at(std::string_view remote_addr) const {
    std::optional<typename decltype(rt_->clients())::value_type> found;
    for (auto& c : rt_->clients()) {
      if (c.remote_addr == remote_addr) {
        found = c;
        break;
      }
    }
    return found;
  }

  ManualClock clock_;
  corvanta::testing::CapturedLog log_;
  std::optional<Runtime> rt_;
  net::Endpoint server_;
};

}  // namespace corvanta::frame::test
