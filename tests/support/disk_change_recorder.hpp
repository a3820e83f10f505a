#pragma once
// Test support: records what the durable writers and the share containers do to the disk
// (util::DiskChange), in order, while it lives on the calling thread.

#include "ferrowind/util/durable_file.hpp"

#include <filesystem>
#include <string>
#include <vector>

namespace ferrowind::testing {

class DiskChangeRecorder : public util::DiskChangeObserver {
 public:
  DiskChangeRecorder() : previous_(util::observe_disk_changes(this)) {}
  ~DiskChangeRecorder() override { util::observe_disk_changes(previous_); }
  DiskChangeRecorder(const DiskChangeRecorder&) = delete;
  DiskChangeRecorder& operator=(const DiskChangeRecorder&) = delete;

  void on_disk_change(const util::DiskChange& change) override { changes.push_back(change); }

  // One line per change, for comparing orders: "write <path>", "sync <path>",
  // "rename <from> <to>", "sync_directory <dir>", "truncate <path>"; paths relative to `base`,
  // the random part of a temporary's name as "*".
  std::vector<std::string> summary(const std::filesystem::path& base) const {
    std::vector<std::string> lines;
    auto rel = [&](const std::filesystem::path& p) {
      std::string text = p.lexically_relative(base).string();
      if (auto at = text.find(".tmp-"); at != std::string::npos) text = text.substr(0, at) + ".tmp-*";
      return text;
    };
    for (const auto& change : changes) {
      switch (change.kind) {
        case util::DiskChange::Kind::write: lines.push_back("write " + rel(change.path)); break;
        case util::DiskChange::Kind::truncate: lines.push_back("truncate " + rel(change.path)); break;
        case util::DiskChange::Kind::sync: lines.push_back("sync " + rel(change.path)); break;
        case util::DiskChange::Kind::rename:
          lines.push_back("rename " + rel(change.path) + " " + rel(change.target));
          break;
        case util::DiskChange::Kind::sync_directory:
          lines.push_back("sync_directory " + rel(change.path));
          break;
      }
    }
    return lines;
  }

  std::vector<util::DiskChange> changes;

 private:
  util::DiskChangeObserver* previous_;
};

}  // namespace ferrowind::testing
