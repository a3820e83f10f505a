#pragma once
// The files of a node directory that commands read (node.url, the alias files), with the
// failures a user meets when there is no node yet phrased as what to do next.
//
// Every failure here is a VarnoError: an expected outcome that the command line reports as
// one plain message on standard error with exit code 1. The texts name the directory or file
// and never show file contents (an alias file holds capabilities).

#include <string>

namespace ferrowind::scripts {

// Returns when `nodedir` is a directory (symbolic links followed). Otherwise throws
// VarnoError: "The node directory '<d>' does not exist. ..." with how to create and start a
// node there, or "'<d>' is not a directory. ..." when something else is in the way.
void require_node_directory(const std::string& nodedir);

// The stripped content of "<nodedir>/node.url", the URL of the running node's web API,
// written by the node when it starts. Throws VarnoError when the directory is missing (as
// require_node_directory), when it is no node directory (no "varno.cfg": create one), when
// the node has not written node.url yet (start it, or give --node-url), when node.url is not
// a regular file or cannot be read, and when it is empty.
std::string read_node_url(const std::string& nodedir);

}  // namespace ferrowind::scripts
