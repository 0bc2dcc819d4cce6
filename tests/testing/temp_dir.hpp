#pragma once
// Small fixtures shared by the tests: a temporary folder removed at the end, and a logger
// whose lines are collected in memory.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.hpp"

namespace corvanta::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Collects every record written through `logger()`.
class CapturedLog {
 public:
  explicit CapturedLog(logging::Format f = logging::Format::json,
                       logging::Level min = logging::Level::debug, const Clock* clock = &Clock::real());
  const logging::Logger& logger() const { return logger_; }
  std::vector<std::string> lines() const;
  // True when some line contains every one of the given fragments.
  bool contains(std::initializer_list<std::string> fragments) const;

 private:
  struct Lines {
    std::mutex mu;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_;
  logging::Logger logger_;
};

}  // namespace corvanta::testing
