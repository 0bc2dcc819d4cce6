/*
 * Makes and removes a test's own folder, and gathers log lines in a mutex-guarded list that the
 * logger's sink fills and the queries read as a copy.
 */
#include "testing/temp_dir.hpp"

#include <cstdlib>
#include <stdexcept>

namespace corvanta::testing {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvanta-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so path_ can be taken only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

CapturedLog::CapturedLog(logging::Format f, logging::Level min, const Clock* clock)
    : lines_(std::make_shared<Lines>()) {
  // The sink shares ownership of the list, which therefore lives as long as the sink does.
  auto lines = lines_;
  logger_ = logging::Logger(min, f, logging::Sink::custom(
                                        [lines](std::string_view line) {
                                          std::lock_guard lock(lines->mu);
                                          lines->lines.emplace_back(line);
                                        },
                                        clock));
}

std::vector<std::string> CapturedLog::lines() const {
  std::lock_guard lock(lines_->mu);
  return lines_->lines;
}

bool CapturedLog::contains(std::initializer_list<std::string> fragments) const {
  for (const auto& line : lines()) {
    bool all = true;
    for (const auto& f : fragments)
      if (line.find(f) == std::string::npos) { all = false; break; }
    if (all) return true;
  }
  return false;
}

}  // namespace corvanta::testing
