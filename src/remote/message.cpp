/*
 * Translates between frame bodies and the Message variant. decode_message decodes a generic value
 * and checks that it is a list headed by a type string with exactly that type's field count. It
 * converts each field through the helpers and throws DecodeError on any mismatch. encode_message
 * writes the same list shapes straight into an Encoder; it checks call arguments and answer
 * results before any of them is encoded and cuts error texts to their limits.
 */
#include "remote/message.hpp"

#include "remote/failure.hpp"

namespace remote {

namespace {

// Rejects any non-integer and any negative integer, so a request id of -1 fails here instead of
// wrapping to a huge unsigned value.
std::uint64_t unsigned_field(const Value& v, const char* what) {
  if (v.kind() != Value::Kind::Integer || v.integer_is_negative()) {
    throw DecodeError(std::string(what) + " must be an unsigned integer");
  }
  return v.as_uint64();
}

// Checks kind and length before taking the text; the string is moved out of the decoded value,
// which is discarded once the message is built.
std::string text_field(Value& v, const char* what, std::size_t max) {
  if (v.kind() != Value::Kind::Text) throw DecodeError(std::string(what) + " must be text");
  if (v.as_text().size() > max) throw DecodeError(std::string(what) + " too long");
  return std::move(const_cast<std::string&>(v.as_text()));
}

// The count includes the type string: a call list of six items fails just as one of four does.
void expect_fields(const std::vector<Value>& fields, std::size_t n, const char* type) {
  if (fields.size() != n) {
    throw DecodeError(std::string("a ") + type + " message has " + std::to_string(n) +
                      " fields");
  }
}

// Cuts by bytes, not characters, so the result may end inside a multi-byte sequence;
// encode_message repairs that for error texts.
std::string cut(const std::string& text, std::size_t max) {
  return text.size() <= max ? text : text.substr(0, max);
}

}  // namespace

Message decode_message(const Bytes& body, ReferenceCodec& codec, const DecodeLimits& limits) {
  Value top = decode_value(body, codec, limits);
  if (top.kind() != Value::Kind::List || top.items().empty() ||
      top.items()[0].kind() != Value::Kind::Text) {
    throw DecodeError("a message is a list that starts with its type");
  }
  auto& f = top.items();
  const std::string& type = f[0].as_text();
  // Each branch checks the field count before indexing, so f[1] to f[n-1] exist when read.
  if (type == "call") {
    expect_fields(f, 5, "call");
    CallMessage m;
    m.request_id = unsigned_field(f[1], "request id");
    m.object_id = unsigned_field(f[2], "object id");
    m.method = text_field(f[3], "method name", max_method_name);
    if (f[4].kind() != Value::Kind::List) throw DecodeError("call arguments must be a list");
    m.args = std::move(f[4].items());
    return m;
  }
  if (type == "answer") {
    expect_fields(f, 3, "answer");
    return AnswerMessage{unsigned_field(f[1], "request id"), std::move(f[2])};
  }
  if (type == "error") {
    expect_fields(f, 4, "error");
    ErrorMessage m;
    m.request_id = unsigned_field(f[1], "request id");
    m.kind = text_field(f[2], "failure kind", max_method_name);
    m.text = text_field(f[3], "failure text", max_failure_text);
    return m;
  }
  if (type == "decref") {
    expect_fields(f, 3, "decref");
    return DecrefMessage{unsigned_field(f[1], "object id"), unsigned_field(f[2], "count")};
  }
  // Ping and pong share one shape and differ only in the type string, which picks the returned
  // alternative.
  if (type == "ping" || type == "pong") {
    expect_fields(f, 2, "ping");
    std::uint64_t nonce = unsigned_field(f[1], "nonce");
    if (type == "ping") return PingMessage{nonce};
    return PongMessage{nonce};
  }
  throw DecodeError("unknown message type");
}

OutgoingFrame encode_message(const Message& message, ReferenceCodec& codec) {
  Encoder e;
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, CallMessage>) {
          // Runs as a separate pass over all arguments, so a refused one throws before e.value is
          // reached for any argument.
          for (const Value& arg : m.args) check_sendable(arg, codec);
          // Each head counts the elements that follow it: five for a call, the last being the
          // argument list, whose own head carries m.args.size().
          e.head(4, 5);
          e.text_string("call");
          e.head(0, m.request_id);
          e.head(0, m.object_id);
          e.text_string(m.method);
          e.head(4, m.args.size());
          for (const Value& arg : m.args) e.value(arg, codec);
        } else if constexpr (std::is_same_v<T, AnswerMessage>) {
          check_sendable(m.result, codec);
          e.head(4, 3);
          e.text_string("answer");
          e.head(0, m.request_id);
          e.value(m.result, codec);
        } else if constexpr (std::is_same_v<T, ErrorMessage>) {
          e.head(4, 4);
          e.text_string("error");
          e.head(0, m.request_id);
          e.text_string(cut(m.kind, max_method_name));
          std::string text = cut(m.text, max_failure_text);
          // The peer refuses text that is not UTF-8 (a cut may split a sequence, and
          // handler texts may hold raw bytes): replace what is not ASCII then.
          if (!valid_utf8(text)) {
            for (char& c : text) {
              if (static_cast<unsigned char>(c) >= 0x80) c = '?';
            }
          }
          e.text_string(text);
        } else if constexpr (std::is_same_v<T, DecrefMessage>) {
          e.head(4, 3);
          e.text_string("decref");
          e.head(0, m.object_id);
          e.head(0, m.count);
        } else {
          e.head(4, 2);
          e.text_string(std::is_same_v<T, PingMessage> ? "ping" : "pong");
          e.head(0, m.nonce);
        }
      },
      message);
  return e.finish();
}

}  // namespace remote
