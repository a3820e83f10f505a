#pragma once
// The alias commands that need no running node: `add-alias` and `list-aliases`.
// Each takes its parsed option object (streams attached) and returns the exit code; a
// VarnoError is displayed on standard error and gives 1.

namespace ferrowind::scripts {

class OptionLevel;

// add-alias ALIAS DIRCAP: appends "ALIAS: DIRCAP" (DIRCAP in canonical form) to
// private/aliases, replacing the file atomically.
int add_alias(OptionLevel& options);

// list-aliases [--readonly-uri] [--json]
int list_aliases(OptionLevel& options);

}  // namespace ferrowind::scripts
