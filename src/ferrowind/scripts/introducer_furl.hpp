#pragma once
// The introducer reference of a node, for commands that hand it on (invite).

#include <string>

namespace ferrowind::config {
class Config;
}

namespace ferrowind::scripts {

// The first entry (by petname) of the node's introducer configuration, else the stripped
// content of private/introducer.furl when it is not empty; else throws VarnoError "Can't
// find introducer FURL in varno.cfg nor <nodedir>/private/introducer.furl". Failures of
// reading the configuration (ConfigError) propagate.
std::string get_introducer_furl(const std::string& nodedir, const config::Config& config);

}  // namespace ferrowind::scripts
