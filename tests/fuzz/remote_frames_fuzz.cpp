// The remote protocol's frame and message decoding on arbitrary bytes: the input is read as
// a stream of frames, as a connection reads it. Decoding must either refuse with
// DecodeError or give a value that survives re-encoding unchanged.

#include "remote/cbor.hpp"
#include "remote/frame.hpp"
#include "remote/message.hpp"
#include "remote/referenceable.hpp"
#include "remote/value.hpp"

#include <cstdlib>
#include <span>

namespace {

using remote::Value;

// References become plain values, so decoded values are free of them.
class FuzzCodec : public remote::ReferenceCodec {
 public:
  std::uint64_t export_object(const std::shared_ptr<remote::Referenceable>&) override {
    std::abort();
  }
  std::optional<std::uint64_t> returned_id(const remote::RemoteReference&) override {
    std::abort();
  }
  Value import_object(std::uint64_t id, const std::string& name) override {
    return Value::tuple({Value::unsigned_integer(id), Value::text(name)});
  }
  Value returned_object(std::uint64_t id) override {
    if (id % 2) throw remote::DecodeError("unknown object");
    return Value::unsigned_integer(id);
  }
};

void check_round_trip(const Value& value, FuzzCodec& codec) {
  remote::Encoder encoder(64);
  encoder.value(value, codec);
  auto frame = encoder.finish();
  std::vector<std::uint8_t> flat;
  for (const auto& piece : frame.pieces) flat.insert(flat.end(), piece.data(), piece.data() + piece.size());
  if (flat.size() != frame.size) std::abort();
  remote::Bytes body = remote::Bytes::copy_of(std::span(flat).subspan(remote::frame_header_size));
  remote::DecodeLimits generous;
  generous.max_depth = 1000;
  generous.max_items = 10'000'000;
  if (!(remote::decode_value(body, codec, generous) == value)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzCodec codec;
  remote::DecodeLimits limits;
  std::size_t pos = 0;
  while (size - pos >= remote::frame_header_size) {
    std::size_t length;
    try {
      length = remote::decode_frame_header(
          std::span<const std::uint8_t, remote::frame_header_size>(data + pos, remote::frame_header_size),
          1 << 16);
    } catch (const remote::DecodeError&) {
      return 0;
    }
    pos += remote::frame_header_size;
    if (length > size - pos) return 0;
    remote::Bytes body = remote::Bytes::copy_of(std::span(data + pos, length));
    pos += length;
    try {
      check_round_trip(remote::decode_value(body, codec, limits), codec);
    } catch (const remote::DecodeError&) {
    }
    try {
      remote::decode_message(body, codec, limits);
    } catch (const remote::DecodeError&) {
    }
  }
  return 0;
}
