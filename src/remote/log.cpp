#include "remote/log.hpp"

namespace remote {

void log(std::string_view message, runtime::Level level) {
  runtime::log_msg(message, level, "varno.remote");
}

}  // namespace remote
