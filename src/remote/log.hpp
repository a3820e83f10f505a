#pragma once
// The one place where the remote-object protocol logs (facility "varno.remote"). Callers
// never pass swissnums, furls or argument values here: only method names, object ids,
// short tub ids and failure descriptions.

#include "runtime/log.hpp"

#include <string_view>

namespace remote {

void log(std::string_view message, runtime::Level level = runtime::Level::OPERATIONAL);

}  // namespace remote
