#pragma once
// A grid of real `varno` processes on 127.0.0.1, made and run with the real commands only:
// `varno create-introducer`, `varno create-node` (storage nodes), `varno create-client`, and
// `varno run` for each. Every listener is bound to 127.0.0.1 on a port that was free when the
// node was created; the web API of storage nodes is off.
//
// Each `varno run` writes its structured log to "<node>/logs/structured.json" (the global
// --log-destination option), which is how the fixture sees the grid connect: a client is
// connected to a server once its log holds a "varno:storage-broker:server-connected" record
// naming it.
//
// stop_all() stops every process it started by its process ID (SIGTERM, newest first) and
// reports how each ended; the destructor kills whatever still runs. Every wait is bounded.
//
//   VarnoGrid grid(scratch_dir);
//   grid.start_introducer();
//   grid.add_storage_nodes(5);
//   VarnoNode& client = grid.add_client();
//   ASSERT_TRUE(grid.wait_connected(client, 5));
//   for (auto& node : grid.stop_all()) EXPECT_EQ(node.exit_code, 0);

#include "support/free_port.hpp"
#include "support/varno_process.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace varno_test {

// Runs a `varno` command to its end and returns (exit code, standard output + error).
inline std::pair<int, std::string> run_varno_command(const std::vector<std::string>& args) {
  VarnoProcess process(args);
  std::optional<int> code = process.wait(std::chrono::seconds(120));
  if (!code) throw std::runtime_error("varno " + args.front() + " did not end");
  return {*code, process.out() + process.err()};
}

// One node of the grid: its directory and, while it runs, its `varno run` process.
struct VarnoNode {
  std::string name;
  std::filesystem::path dir;
  std::string kind;  // "introducer", "storage", "client"
  std::unique_ptr<VarnoProcess> process;
  // Where the current run's records begin in the structured log (an earlier run's stay).
  std::size_t log_start = 0;

  std::filesystem::path structured_log() const { return dir / "logs" / "structured.json"; }
  std::filesystem::path pid_file() const { return dir / "running.process"; }

  // The distinct server IDs this node's structured log says it connected to in its
  // current run.
  std::set<std::string> connected_servers() const {
    std::set<std::string> servers;
    const std::string text = read_text_file(structured_log());
    std::istringstream lines(text.size() >= log_start ? text.substr(log_start) : text);
    for (std::string line; std::getline(lines, line);) {
      nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() &&
          record.value("message_type", "") == "varno:storage-broker:server-connected") {
        servers.insert(record.value("server_id", ""));
      }
    }
    return servers;
  }
};

// How a node's `varno run` ended.
struct NodeExit {
  std::string name;
  std::optional<int> exit_code;  // none: it did not end in time (it was then killed)
  bool pid_file_left = false;
  std::string out;
  std::string err;
};

class VarnoGrid {
 public:
  explicit VarnoGrid(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_);
  }
  ~VarnoGrid() {
    for (auto& node : nodes_) {
      if (node->process) node->process->kill(SIGKILL);
    }
  }
  VarnoGrid(const VarnoGrid&) = delete;
  VarnoGrid& operator=(const VarnoGrid&) = delete;

  // Creates and runs the introducer; returns once its reference exists and it runs.
  // `web_port`: its [node]web.port (none by default).
  VarnoNode& start_introducer(const std::string& web_port = "") {
    const std::string port = std::to_string(free_loopback_port());
    VarnoNode& node = add_node("introducer", "introducer");
    create({"create-introducer", "--port=tcp:" + port + ":interface=127.0.0.1",
            "--location=tcp:127.0.0.1:" + port, node.dir.string()});
    if (!web_port.empty()) {
      std::string config = read_text_file(node.dir / "varno.cfg");
      const auto at = config.find("web.port =");
      if (at == std::string::npos) throw std::runtime_error("no web.port line in the introducer's varno.cfg");
      config.replace(at, config.find('\n', at) - at, "web.port = " + web_port);
      std::ofstream(node.dir / "varno.cfg", std::ios::trunc) << config;
    }
    start(node);
    const auto furl_file = node.dir / "private" / "introducer.furl";
    if (!wait_for([&] { return std::filesystem::exists(furl_file); }, std::chrono::seconds(60))) {
      throw std::runtime_error("the introducer wrote no reference: " + node.process->err());
    }
    introducer_furl_ = strip(read_text_file(furl_file));
    return node;
  }

  // Creates and runs `count` storage nodes (full nodes) that know the introducer.
  // Storage nodes keep 1 GiB free (create-node writes reserved_space = 1G) and take no
  // shares below that, so a nearly full disk would fail uploads for want of servers; this
  // says so up front instead.
  std::vector<VarnoNode*> add_storage_nodes(int count) {
    constexpr std::uintmax_t needed_free_bytes = std::uintmax_t{3} << 30;
    const std::uintmax_t free_bytes = std::filesystem::space(root_).available;
    if (free_bytes < needed_free_bytes) {
      throw std::runtime_error("only " + std::to_string(free_bytes >> 20) + " MiB are free under " +
                               root_.string() + "; storage nodes need more than their 1 GiB reserve");
    }
    std::vector<VarnoNode*> made;
    for (int i = 0; i < count; ++i) {
      const std::string port = std::to_string(free_loopback_port());
      VarnoNode& node = add_node("storage" + std::to_string(i), "storage");
      create({"create-node", "--nickname=" + node.name, "--introducer=" + introducer(),
              "--webport=none", "--port=tcp:" + port + ":interface=127.0.0.1",
              "--location=tcp:127.0.0.1:" + port, node.dir.string()});
      start(node);
      made.push_back(&node);
    }
    return made;
  }

  // Creates and runs a client node (no storage, no listener, the web API on a free loopback
  // port) that knows the introducer. `options`: more create-client options.
  VarnoNode& add_client(const std::string& name = "client",
                        const std::vector<std::string>& options = {}) {
    VarnoNode& node = add_node(name, "client");
    std::vector<std::string> args{
        "create-client", "--nickname=" + name, "--introducer=" + introducer(),
        "--webport=tcp:" + std::to_string(free_loopback_port()) + ":interface=127.0.0.1"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(node.dir.string());
    create(args);
    start(node);
    return node;
  }

  // Waits until `node` is connected to at least `servers` storage servers.
  bool wait_connected(const VarnoNode& node, std::size_t servers,
                      std::chrono::milliseconds timeout = std::chrono::seconds(120)) const {
    return wait_for([&] { return node.connected_servers().size() >= servers || !running(node); },
                    timeout) &&
           running(node);
  }

  // Stops one node by its process ID (SIGTERM; SIGKILL when it does not end in `timeout`).
  // Precondition: it runs.
  NodeExit stop(VarnoNode& node, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!node.process) throw std::logic_error(node.name + " does not run");
    NodeExit exit;
    exit.name = node.name;
    exit.exit_code = node.process->stop(SIGTERM, timeout);
    if (!exit.exit_code) node.process->kill(SIGKILL);
    exit.pid_file_left = std::filesystem::exists(node.pid_file());
    exit.out = node.process->out();
    exit.err = node.process->err();
    node.process.reset();
    return exit;
  }

  // Runs a stopped node again (`varno run` on its directory).
  void restart(VarnoNode& node) {
    if (node.process) throw std::logic_error(node.name + " still runs");
    start(node);
  }

  // Stops every running node by its process ID, newest first, and reports each ending.
  std::vector<NodeExit> stop_all(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    std::vector<NodeExit> exits;
    for (auto it = nodes_.rbegin(); it != nodes_.rend(); ++it) {
      if ((*it)->process) exits.push_back(stop(**it, timeout));
    }
    return exits;
  }

  const std::string& introducer() const {
    if (introducer_furl_.empty()) throw std::logic_error("start the introducer first");
    return introducer_furl_;
  }
  const std::vector<std::unique_ptr<VarnoNode>>& nodes() const { return nodes_; }

 private:
  static std::string strip(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
  }

  static bool running(const VarnoNode& node) {
    return node.process != nullptr && !node.process->exited();
  }

  VarnoNode& add_node(const std::string& name, const std::string& kind) {
    auto node = std::make_unique<VarnoNode>();
    node->name = name;
    node->dir = root_ / name;
    node->kind = kind;
    nodes_.push_back(std::move(node));
    return *nodes_.back();
  }

  static void create(const std::vector<std::string>& args) {
    auto [code, output] = run_varno_command(args);
    if (code != 0) throw std::runtime_error("varno " + args.front() + " failed: " + output);
  }

  void start(VarnoNode& node) {
    node.log_start = read_text_file(node.structured_log()).size();
    node.process = std::make_unique<VarnoProcess>(std::vector<std::string>{
        "--log-destination=file:" + node.structured_log().string(), "run", node.dir.string()});
    // Running: the pid file names this process.
    const std::string pid = std::to_string(node.process->pid()) + " ";
    if (!wait_for([&] { return read_text_file(node.pid_file()).rfind(pid, 0) == 0 ||
                               node.process->exited(); },
                  std::chrono::seconds(60)) ||
        node.process->exited()) {
      throw std::runtime_error("varno run " + node.name + " did not start: " +
                               node.process->out() + node.process->err());
    }
  }

  std::filesystem::path root_;
  std::vector<std::unique_ptr<VarnoNode>> nodes_;
  std::string introducer_furl_;
};

}  // namespace varno_test
