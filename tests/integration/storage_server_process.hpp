#pragma once
// A running varno_storage_server child process for integration tests; killed when destroyed
// unless kill() already did. The program path comes from the VARNO_STORAGE_SERVER compile
// definition.

#include "support/ready_process.hpp"

#include <filesystem>

class ServerProcess : public ReadyProcess {
 public:
  // Starts the server on a free port in `dir` and waits (30 s at most) for its "ready" line.
  explicit ServerProcess(const std::filesystem::path& dir)
      : ReadyProcess(VARNO_STORAGE_SERVER, {dir.string(), "0"}, std::chrono::seconds(30)) {}
};
