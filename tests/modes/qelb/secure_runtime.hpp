#pragma once
// A QELB runtime on loopback with a certificate of the test's own, on a manual clock. The base
// settings listen on UDP and TCP; each test fixture adds the transports it exercises.

#include <gtest/gtest.h>

#include <memory>

#include "core/clock.hpp"
#include "modes/qelb/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "tls_files.hpp"

namespace corvanta::qelb::test {

class SecureRuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override { files_ = WriteSelfSigned(dir_.path().string()); }
  void TearDown() override {
    if (rt_) {
      EXPECT_TRUE(rt_->stop());
    }
  }

  Config secure_config() const {
    Config c;
    c.udp_listen_addr = "127.0.0.1:0";
    c.tcp_listen_addr = "127.0.0.1:0";
    c.cert_file = files_.cert;
    c.key_file = files_.key;
    c.name = "CORKA";
    return c;
  }

  void start_runtime(const Config& c, Limits limits) {
    rt_ = std::make_unique<Runtime>(log_.logger(), c, clock_, limits);
    ASSERT_TRUE(rt_->start());
  }

  corvanta::testing::TempDir dir_;
  TlsFiles files_;
  ManualClock clock_;
  corvanta::testing::CapturedLog log_;
  std::unique_ptr<Runtime> rt_;
};

}  // namespace corvanta::qelb::test
