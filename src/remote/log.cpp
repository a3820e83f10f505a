#include "remote/log.hpp"

#include <cstdio>
#include <string>

namespace remote {

void log(std::string_view message) {
  std::string line = "varno.remote: ";
  line.append(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace remote
