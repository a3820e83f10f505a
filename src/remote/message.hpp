#pragma once
// The messages of a connection, one per frame (grammar in docs/architecture.md):
//   ["call", request id, object id, method name, [arguments...]]
//   ["answer", request id, result]
//   ["error", request id, failure kind name, failure text]
//   ["decref", object id, count]
//   ["ping", nonce]   ["pong", nonce]

#include "remote/cbor.hpp"
#include "remote/frame.hpp"
#include "remote/value.hpp"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace remote {

struct CallMessage {
  std::uint64_t request_id = 0;
  std::uint64_t object_id = 0;
  std::string method;
  std::vector<Value> args;
};

struct AnswerMessage {
  std::uint64_t request_id = 0;
  Value result;
};

struct ErrorMessage {
  std::uint64_t request_id = 0;
  std::string kind;
  std::string text;
};

struct DecrefMessage {
  std::uint64_t object_id = 0;
  std::uint64_t count = 0;
};

struct PingMessage {
  std::uint64_t nonce = 0;
};

struct PongMessage {
  std::uint64_t nonce = 0;
};

using Message = std::variant<CallMessage, AnswerMessage, ErrorMessage, DecrefMessage,
                             PingMessage, PongMessage>;

// Longest method name and failure kind name accepted; failure texts are cut to
// max_failure_text when sent.
constexpr std::size_t max_method_name = 200;
constexpr std::size_t max_failure_text = 4000;

// Decodes one frame body. DecodeError when it is not one of the messages above.
Message decode_message(const Bytes& body, ReferenceCodec& codec, const DecodeLimits& limits);

// Encodes a message as a complete frame (header included). Throws Violation for a value
// that cannot be sent (a gift); nothing is exported then.
OutgoingFrame encode_message(const Message& message, ReferenceCodec& codec);

}  // namespace remote
