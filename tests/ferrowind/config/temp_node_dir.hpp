#pragma once
// Test support: a fresh node directory under the system's temporary directory (removed
// afterwards), a capture of the facility log, and a helper for failure texts.

#include "runtime/log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace ferrowind::testing {

class TempNodeDir {
 public:
  TempNodeDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "varno-config-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempNodeDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempNodeDir(const TempNodeDir&) = delete;
  TempNodeDir& operator=(const TempNodeDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  void write(const std::filesystem::path& relative, std::string_view content) const {
    std::filesystem::create_directories((path_ / relative).parent_path());
    std::ofstream out(path_ / relative, std::ios::binary | std::ios::trunc);
    out << content;
  }

  std::string read(const std::filesystem::path& relative) const {
    std::ifstream in(path_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

 private:
  std::filesystem::path path_;
};

// Records the messages of the facility log while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { runtime::add_log_sink(sink_); }
  ~LogCapture() { runtime::remove_log_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->messages;
  }

  // Whether some message holds `text`.
  bool contains(std::string_view text) const {
    std::lock_guard lock(sink_->mutex);
    return std::any_of(sink_->messages.begin(), sink_->messages.end(),
                       [&](const std::string& m) { return m.find(text) != std::string::npos; });
  }

 private:
  struct Sink : runtime::LogSink {
    void write(const runtime::LogRecord& record) override {
      std::lock_guard lock(mutex);
      messages.push_back(record.message);
    }
    mutable std::mutex mutex;
    std::vector<std::string> messages;
  };
  std::shared_ptr<Sink> sink_;
};

// Runs `action` and returns the text of the exception of type E it throws; fails the test
// when it throws nothing or something else.
template <class E, class F>
std::string failure_text(F&& action) {
  try {
    action();
  } catch (const E& error) {
    return error.what();
  } catch (const std::exception& other) {
    ADD_FAILURE() << "threw a different failure: " << other.what();
    return {};
  }
  ADD_FAILURE() << "threw nothing";
  return {};
}

}  // namespace ferrowind::testing
