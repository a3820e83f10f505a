// The value encoding and the message layer: round trips, standard CBOR, zero-copy bulk
// bytes, and refusal of every malformed input.

#include "remote/cbor.hpp"
#include "remote/failure.hpp"
#include "remote/frame.hpp"
#include "remote/message.hpp"
#include "remote/referenceable.hpp"
#include "test_service.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace remote_test {
namespace {

using remote::Bytes;
using remote::Value;

// Records what the codec was asked, as a connection would.
class RecordingCodec : public remote::ReferenceCodec {
 public:
  // Export ids are 1-based positions in `exported`, so the first object exported gets id 1.
  std::uint64_t export_object(const std::shared_ptr<remote::Referenceable>& object) override {
    exported.push_back(object);
    return exported.size();
  }
  // Never claims a reference as one of its own returns.
  std::optional<std::uint64_t> returned_id(const remote::RemoteReference&) override {
    return std::nullopt;
  }
  // Records each import and stands in a none value for the remote object.
  Value import_object(std::uint64_t id, const std::string& name) override {
    imported.emplace_back(id, name);
    return Value::none();
  }
  Value returned_object(std::uint64_t id) override {
    // Rejects 0 and any id past the last export with DecodeError; the unknown_returned_object case
    // depends on this.
    if (id == 0 || id > exported.size()) throw remote::DecodeError("unknown object");
    return Value::local(exported[id - 1]);
  }
  std::vector<std::shared_ptr<remote::Referenceable>> exported;
  std::vector<std::pair<std::uint64_t, std::string>> imported;
};

// Joins the frame's pieces into one buffer. The first 4 bytes are the big-endian body length, as
// the first test checks.
std::vector<std::uint8_t> flatten(const remote::OutgoingFrame& frame) {
  std::vector<std::uint8_t> out;
  for (const auto& piece : frame.pieces) out.insert(out.end(), piece.data(), piece.data() + piece.size());
  return out;
}

remote::OutgoingFrame encode(const Value& value, remote::ReferenceCodec& codec) {
  remote::Encoder e;
  e.value(value, codec);
  return e.finish();
}

Value decode_body(const std::vector<std::uint8_t>& frame, remote::ReferenceCodec& codec) {
  // Skips the 4-byte length header and decodes from a copy of the body.
  Bytes body = Bytes::copy_of(std::span(frame).subspan(4));
  return remote::decode_value(body, codec, {});
}

// Builds a byte buffer from int literals, keeping the low 8 bits of each.
Bytes raw(std::initializer_list<int> values) {
  std::vector<std::uint8_t> out;
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v));
  return Bytes(std::move(out));
}

TEST(Codec, PlainValuesAreStandardCbor) {
  RecordingCodec codec;
  Value value = Value::list({Value::integer(-500), Value::unsigned_integer(1ull << 40),
                             Value::text("ok"), Value::bytes("\x01\x02"), Value::none(),
                             Value::boolean(true)});
  auto frame = flatten(encode(value, codec));
  // The header's big-endian value must equal the body length, which is the frame size minus 4.
  ASSERT_EQ(frame[0] << 24 | frame[1] << 16 | frame[2] << 8 | frame[3], int(frame.size() - 4));
  // Reading the body with an independent CBOR decoder shows the encoding is standard.
  auto json = nlohmann::json::from_cbor(frame.begin() + 4, frame.end());
  EXPECT_EQ(json[0], -500);
  EXPECT_EQ(json[1], 1ull << 40);
  EXPECT_EQ(json[2], "ok");
  EXPECT_EQ(json[3].get_binary(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_TRUE(json[4].is_null());
  EXPECT_EQ(json[5], true);
}

TEST(Codec, BulkBytesAreNeitherCopiedOnEncodeNorOnDecode) {
  RecordingCodec codec;
  Bytes block(std::string(1 << 20, 'b'));
  auto frame = encode(Value::tuple({Value::integer(7), Value::bytes(block)}), codec);
  bool shared = false;
  // Some piece of the encoded frame must point into the block's own storage, meaning the encoder
  // did not copy it.
  for (const auto& piece : frame.pieces) shared |= piece.data() == block.data();
  EXPECT_TRUE(shared) << "the encoder copied the block";

  auto flat = flatten(frame);
  // The body is given a shared owner so that the decoded bytes can be checked to lie within it.
  auto owner = std::make_shared<const std::vector<std::uint8_t>>(flat.begin() + 4, flat.end());
  Bytes body(owner, 0, owner->size());
  Value decoded = remote::decode_value(body, codec, {});
  const Bytes& data = decoded.items()[1].as_bytes();
  EXPECT_EQ(data, block);
  // The decoded bytes must point inside the owner's buffer, which means decoding did not copy
  // them.
  EXPECT_GE(data.data(), owner->data());
  EXPECT_LE(data.data() + data.size(), owner->data() + owner->size());
}

TEST(Codec, LocalObjectsTravelAsNewReferencesAndComeBackAsThemselves) {
  RecordingCodec codec;
  auto counter = std::make_shared<Counter>();
  // Encoding a local object exports it and gives it id 1.
  auto frame = flatten(encode(Value::list({Value::local(counter)}), codec));
  ASSERT_EQ(codec.exported.size(), 1u);
  // Decoding the same frame reads it as a peer's reference, so it is imported under id 1 with the
  // counter's schema name.
  Value decoded = decode_body(frame, codec);
  ASSERT_EQ(codec.imported.size(), 1u);
  EXPECT_EQ(codec.imported[0], std::make_pair(std::uint64_t{1}, counter_schema().name()));

  // your-reference 1 names what we exported as 1.
  Value back = remote::decode_value(raw({0xd9, 0x17, 0x72, 0x01}), codec, {});
  EXPECT_EQ(back.as_local(), counter);
}

struct Malformed {
  const char* name;
  std::vector<int> bytes;
};

class RefusedInput : public testing::TestWithParam<Malformed> {};

// Every listed input must throw DecodeError. Each case's name becomes its test name.
TEST_P(RefusedInput, IsADecodeError) {
  RecordingCodec codec;
  std::vector<std::uint8_t> data(GetParam().bytes.begin(), GetParam().bytes.end());
  EXPECT_THROW(remote::decode_value(Bytes(data), codec, {}), remote::DecodeError);
}

INSTANTIATE_TEST_SUITE_P(
    Codec, RefusedInput,
    testing::Values(
        Malformed{"empty", {}},
        Malformed{"truncated_integer", {0x1b, 0x00, 0x01}},
        Malformed{"trailing_bytes", {0x01, 0x02}},
        Malformed{"indefinite_array", {0x9f, 0x01, 0xff}},
        Malformed{"indefinite_bytes", {0x5f, 0x41, 0x00, 0xff}},
        Malformed{"reserved_info", {0x1c}},
        Malformed{"float", {0xfb, 0, 0, 0, 0, 0, 0, 0, 0}},
        Malformed{"undefined", {0xf7}},
        Malformed{"negative_beyond_int64", {0x3b, 0x80, 0, 0, 0, 0, 0, 0, 0}},
        Malformed{"bytes_longer_than_frame", {0x5a, 0x7f, 0xff, 0xff, 0xff, 0x00}},
        Malformed{"array_longer_than_frame", {0x9b, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}},
        Malformed{"bad_utf8", {0x62, 0xc3, 0x28}},
        Malformed{"overlong_utf8", {0x62, 0xc0, 0x80}},
        Malformed{"surrogate_utf8", {0x63, 0xed, 0xa0, 0x80}},
        Malformed{"unknown_tag", {0xc1, 0x80}},
        Malformed{"tag_on_non_array", {0xd9, 0x17, 0x70, 0x01}},
        Malformed{"duplicate_set", {0xd9, 0x01, 0x02, 0x82, 0x01, 0x01}},
        Malformed{"duplicate_key", {0xa2, 0x01, 0x02, 0x01, 0x03}},
        Malformed{"unhashable_key", {0xa1, 0x80, 0x01}},
        Malformed{"reference_wrong_shape", {0xd9, 0x17, 0x71, 0x81, 0x01}},
        Malformed{"reference_name_not_text", {0xd9, 0x17, 0x71, 0x82, 0x01, 0x41, 0x61}},
        Malformed{"unknown_returned_object", {0xd9, 0x17, 0x72, 0x09}},
        Malformed{"deep_nesting", std::vector<int>(40, 0x81)}),
    [](const auto& info) { return std::string(info.param.name); });

// An array of 131072 items is refused under the default limits. Raising max_items to 200000 lets
// it decode in full.
TEST(Codec, ItemCountIsBounded) {
  RecordingCodec codec;
  std::vector<std::uint8_t> data = {0x9a, 0x00, 0x02, 0x00, 0x00};  // array of 131072
  data.resize(data.size() + 131072, 0x00);
  EXPECT_THROW(remote::decode_value(Bytes(data), codec, {}), remote::DecodeError);
  remote::DecodeLimits generous;
  generous.max_items = 200000;
  EXPECT_EQ(remote::decode_value(Bytes(data), codec, generous).items().size(), 131072u);
}

TEST(Frame, HeaderRefusesEmptyAndOversizeFrames) {
  // The second argument is the largest allowed length. A 256-byte frame passes at 256 and is
  // refused at 255. A zero length is always refused.
  std::array<std::uint8_t, 4> header{0, 0, 1, 0};
  EXPECT_EQ(remote::decode_frame_header(header, 256), 256u);
  EXPECT_THROW(remote::decode_frame_header(header, 255), remote::DecodeError);
  header = {0, 0, 0, 0};
  EXPECT_THROW(remote::decode_frame_header(header, 256), remote::DecodeError);
}

TEST(Messages, EveryMessageRoundTrips) {
  RecordingCodec codec;
  std::vector<remote::Message> messages = {
      remote::CallMessage{3, 4, "write", {Value::integer(0), Value::bytes("data")}},
      remote::AnswerMessage{3, Value::text("done")},
      remote::ErrorMessage{3, "ferrowind.storage.NoSpace", "no space"},
      remote::DecrefMessage{4, 2},
      remote::PingMessage{9},
      remote::PongMessage{9},
  };
  // Each message kind must decode back to the same variant alternative. The call's fields are then
  // checked in detail.
  for (const auto& message : messages) {
    auto frame = flatten(remote::encode_message(message, codec));
    auto decoded = remote::decode_message(Bytes::copy_of(std::span(frame).subspan(4)), codec, {});
    ASSERT_EQ(decoded.index(), message.index());
  }
  auto frame = flatten(remote::encode_message(messages[0], codec));
  auto call = std::get<remote::CallMessage>(
      remote::decode_message(Bytes::copy_of(std::span(frame).subspan(4)), codec, {}));
  EXPECT_EQ(call.request_id, 3u);
  EXPECT_EQ(call.object_id, 4u);
  EXPECT_EQ(call.method, "write");
  EXPECT_EQ(call.args[1].as_bytes().view(), "data");
}

TEST(Messages, ErrorTextsAreCutAndKeptValidUtf8) {
  RecordingCodec codec;
  // The text is made longer than the failure-text limit so the encoder must cut it.
  std::string text(remote::max_failure_text - 1, 'a');
  text += "\xc3\xbc\xc3\xbc";  // the cut falls inside a two-byte sequence
  auto frame = flatten(remote::encode_message(remote::ErrorMessage{1, "k", text}, codec));
  auto error = std::get<remote::ErrorMessage>(
      remote::decode_message(Bytes::copy_of(std::span(frame).subspan(4)), codec, {}));
  EXPECT_EQ(error.text.size(), remote::max_failure_text);
}

TEST(Messages, WrongShapesAreRefused) {
  RecordingCodec codec;
  // Each body is a message array whose length or field types do not fit its kind, and each must
  // throw DecodeError.
  for (auto body : {raw({0x80}), raw({0x81, 0x01}), raw({0x82, 0x64, 'p', 'i', 'n', 'g', 0x20}),
                    raw({0x83, 0x66, 'd', 'e', 'c', 'r', 'e', 'f', 0x01}),
                    raw({0x85, 0x64, 'c', 'a', 'l', 'l', 0x01, 0x01, 0x61, 'm', 0x01})}) {
    EXPECT_THROW(remote::decode_message(body, codec, {}), remote::DecodeError);
  }
}

}  // namespace
}  // namespace remote_test
