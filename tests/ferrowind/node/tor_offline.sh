#!/bin/sh
# Debian's tor with its network switched off, for the tests: no torrc of the machine is
# read, and DisableNetwork comes last so that no argument can turn the network on.
exec tor --ignore-missing-torrc -f /nonexistent-torrc --defaults-torrc /nonexistent-torrc \
  "$@" --DisableNetwork 1
