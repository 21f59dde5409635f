#pragma once

// A log sink that keeps every line, for tests that check what was logged.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace vesk::test {

class LogCapture : public log::Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(line);
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Lines that contain `text`.
  std::vector<std::string> Matching(std::string_view text) const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

  // The lines without their leading "time=... " field, so they compare exactly.
  std::vector<std::string> Untimed() const {
    std::vector<std::string> out;
    for (auto& line : Lines()) {
      auto space = line.find(' ');
      out.push_back(line.rfind("time=", 0) == 0 && space != std::string::npos ? line.substr(space + 1) : line);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A logger at `level` writing into `capture`.
inline log::Logger CaptureLogger(const std::shared_ptr<LogCapture>& capture, log::Level level = log::Level::kInfo) {
  return log::Logger(capture, level);
}

}  // namespace vesk::test
