#pragma once
// `varno create-node`, `create-client` and `create-introducer`: a new node directory with its
// kind's marker file, `private/` (mode 0700, with its notice) and a first "varno.cfg".
//
// Every option was checked while parsing (node_options.hpp), so what remains to fail is the
// directory itself, the invitation exchange and the making of onion services or I2P
// destinations. "varno.cfg" is rendered whole in memory and written durably as the last
// step, so no failure leaves a half-written configuration; the marker file and `private/`
// may then already exist.
//
// Results: 0 when created; -1 when the directory exists and is not empty (three lines on
// standard error, nothing written); 1 when an invitation exchange fails. Other failures
// (a missing parent directory, a file in the way) propagate as VarnoError.
//
// Run on the event-loop thread: the exchange and the onion service wait on the network.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include <string>

namespace ferrowind::scripts {

class OptionLevel;

// Marker files: their names tell `varno run` which kind of node the directory holds.
inline constexpr const char* CLIENT_TAC = "varno-client.tac";
inline constexpr const char* INTRODUCER_TAC = "varno-introducer.tac";

// The marker files' content, for releases too old to run a node made by this one.
extern const char* const TAC_NOTICE;

// `options` is a CreateNodeOptions.
boost::asio::awaitable<int> create_node(OptionLevel& options, boost::asio::io_context& io);
// `options` is a CreateClientOptions: as create-node with --no-storage and --listen=none.
boost::asio::awaitable<int> create_client(OptionLevel& options, boost::asio::io_context& io);
// `options` is a CreateIntroducerOptions.
boost::asio::awaitable<int> create_introducer(OptionLevel& options, boost::asio::io_context& io);

}  // namespace ferrowind::scripts
