// A stand-in for the tor program in launcher tests: records its arguments to the file named
// by FAKE_TOR_ARGS, serves a control port on the unix socket given by --ControlPort (null
// authentication, TAKEOWNERSHIP, the SOCKS listener), and exits when the controller goes
// away or on SIGTERM. FAKE_TOR_MODE=exit exits at once; =mute never opens the socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  std::string control;
  std::string socks;
  if (const char* record = std::getenv("FAKE_TOR_ARGS")) {
    std::ofstream out(record);
    for (int i = 1; i < argc; ++i) out << argv[i] << '\n';
  }
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--ControlPort") == 0) control = argv[i + 1];
    if (std::strcmp(argv[i], "--SocksPort") == 0) socks = argv[i + 1];
  }
  std::string mode = std::getenv("FAKE_TOR_MODE") ? std::getenv("FAKE_TOR_MODE") : "";
  if (mode == "exit") return 3;
  if (mode == "mute") {
    for (;;) pause();
  }
  if (control.rfind("unix:", 0) != 0) return 2;
  std::string path = control.substr(5);
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  unlink(path.c_str());
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 1) != 0) {
    return 4;
  }
  int client = accept(listener, nullptr, nullptr);
  std::string buffer;
  char chunk[512];
  for (;;) {
    ssize_t n = read(client, chunk, sizeof chunk);
    if (n <= 0) return 0;  // the owner went away: exit, as an owned Tor does
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t newline;
    while ((newline = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, newline);
      buffer.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::string reply;
      if (line == "PROTOCOLINFO 1") {
        reply = "250-PROTOCOLINFO 1\r\n250-AUTH METHODS=NULL\r\n250-VERSION Tor=\"fake\"\r\n250 OK\r\n";
      } else if (line == "AUTHENTICATE" || line == "TAKEOWNERSHIP") {
        reply = "250 OK\r\n";
      } else if (line == "GETINFO net/listeners/socks") {
        reply = "250-net/listeners/socks=\"" + socks + "\"\r\n250 OK\r\n";
      } else {
        reply = "510 Unrecognized command\r\n";
      }
      if (write(client, reply.data(), reply.size()) < 0) return 0;
    }
  }
}
