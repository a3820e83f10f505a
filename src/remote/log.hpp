#pragma once
// The one place where the remote-object protocol writes its log lines (facility
// "varno.remote"). Callers never pass swissnums, furls or argument values here: only
// method names, object ids, tub ids and failure descriptions.

#include <string_view>

namespace remote {

void log(std::string_view message);

}  // namespace remote
