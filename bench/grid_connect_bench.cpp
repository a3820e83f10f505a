// How long a client node takes from its start to ten connected storage servers, with 10 and
// with 30 storage-server processes announced through an introducer process (all on
// 127.0.0.1). Each figure is the median of several fresh clients (no announcement cache),
// measured inside the client (from its construction to when_connected_enough(10)) and from
// outside (from fork to the answer, so process start-up included). The servers' ports are
// taken from a range chosen by the process id.

#include "support/command_process.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::uint16_t next_port = 0;

std::uint16_t take_port() {
  if (next_port == 0) next_port = static_cast<std::uint16_t>(20000 + (::getpid() % 20000));
  return next_port++;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string listener(std::uint16_t port) {
  const std::string p = std::to_string(port);
  return "tub.port = tcp:" + p + ":interface=127.0.0.1\ntub.location = tcp:127.0.0.1:" + p + "\n";
}

std::string read_trimmed(const fs::path& path) {
  std::ifstream in(path);
  std::string text;
  std::getline(in, text);
  return text;
}

std::unique_ptr<CommandProcess> launch(const std::string& role, const fs::path& dir) {
  return std::make_unique<CommandProcess>(VARNO_GRID_NODE, std::vector<std::string>{role, dir}, 60s);
}

void introduce(const fs::path& dir, const std::string& furl) {
  write(dir / "private" / "introducers.yaml", "introducers:\n  default:\n    furl: " + furl + "\n");
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void measure(const fs::path& root, int servers) {
  const fs::path introducer_dir = root / ("introducer-" + std::to_string(servers));
  write(introducer_dir / "varno.cfg", "[node]\nnickname = introducer\n" + listener(take_port()));
  auto introducer = launch("introducer", introducer_dir);
  const std::string furl = read_trimmed(introducer_dir / "private" / "introducer.furl");
  std::vector<std::unique_ptr<CommandProcess>> storage;
  for (int i = 0; i < servers; ++i) {
    const fs::path dir = root / ("storage-" + std::to_string(servers) + "-" + std::to_string(i));
    write(dir / "varno.cfg", "[node]\nnickname = s" + std::to_string(i) + "\n" + listener(take_port()));
    introduce(dir, furl);
    storage.push_back(launch("storage", dir));
  }
  std::vector<double> inside, outside;
  for (int round = 0; round < 6; ++round) {
    const fs::path dir = root / ("client-" + std::to_string(servers) + "-" + std::to_string(round));
    write(dir / "varno.cfg", "[node]\nnickname = c\ntub.port = disabled\ntub.location = disabled\n");
    introduce(dir, furl);
    const auto started = std::chrono::steady_clock::now();
    auto client = launch("client", dir);
    const std::string answer = client->ask("wait 10 60", 90s);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (answer.rfind("connected ", 0) != 0) {
      std::printf("  %d servers: no answer (%s)\n", servers, answer.c_str());
      return;
    }
    // The first round lets every storage server finish announcing; it is not counted.
    if (round == 0) continue;
    inside.push_back(std::stod(answer.substr(10)));
    outside.push_back(elapsed);
  }
  std::printf("  %2d storage processes: client start to 10 connected: %.3f s in the client, "
              "%.3f s from fork (median of %zu)\n",
              servers, median(inside), median(outside), inside.size());
}

}  // namespace

int main() {
  char pattern[] = "/tmp/varno-grid-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const fs::path root = pattern;
  std::printf("grid connect\n");
  measure(root, 10);
  measure(root, 30);
  fs::remove_all(root);
  return 0;
}
