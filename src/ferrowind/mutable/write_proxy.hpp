#pragma once
// The slot writers: one per (share number, server) of a publish. Each collects the pieces of
// one share in the order the publisher produces them and writes the share with one
// slot_testv_and_readv_and_writev call through the client-side storage-server interface
// (a share above MAX_SLOT_WRITE_BYTES with several, each guarded by a test vector).
//
// The test vector guards the write: with a checkstring set, the slot's first bytes must still
// be that checkstring; without one the slot must hold no data (test (0, 1, "")), so a writer
// never overwrites a share it did not see. A failed test is not an error: finish_publishing
// answers false and what the server read (each share's checkstring), and the publisher
// decides.
//
// Refusals of the caller's mistakes (a piece out of order, a wrong size) are LayoutInvalid,
// thrown before anything is queued or sent. Everything runs on the event loop; a writer is
// used by one publish at a time and must outlive its finish_publishing.

#include "ferrowind/grid/storage_client.hpp"
#include "ferrowind/mutable/layout.hpp"
#include "ferrowind/storage/storage_server.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrowind::mutable_ {

// The most share bytes one test-and-write call carries: the remote protocol's messages are
// at most 16 MiB, and the server holds a connection's calls in memory while it runs them. A
// larger share is written in several calls (see write_slot in the .cpp).
inline constexpr std::uint64_t MAX_SLOT_WRITE_BYTES = std::uint64_t{4} << 20;

// (true if written, share number to the byte strings read by the read vector).
using SlotWriteResult = std::pair<bool, storage::SlotReadResult>;

class IMutableSlotWriter {
 public:
  virtual ~IMutableSlotWriter() = default;
  // The test vector: the checkstring of (seqnum, root hash[, salt]) for the version the
  // caller expects in the slot.
  virtual void set_checkstring(std::uint64_t seqnum, std::string_view root_hash,
                               std::optional<std::string_view> salt) = 0;
  // The test vector: the checkstring as given; empty clears it.
  virtual void set_checkstring(std::string_view checkstring) = 0;
  virtual std::string get_checkstring() const = 0;
  virtual void put_block(std::string_view data, std::uint64_t segnum, std::string_view salt) = 0;
  virtual void put_encprivkey(std::string_view encprivkey) = 0;
  virtual void put_blockhashes(const std::vector<std::string>& hashes) = 0;
  virtual void put_sharehashes(const ShareHashChain& hashes) = 0;
  virtual void put_root_hash(std::string_view root_hash) = 0;
  virtual std::string get_signable() const = 0;
  virtual void put_signature(std::string_view signature) = 0;
  virtual void put_verification_key(std::string_view verification_key) = 0;
  virtual Verinfo get_verinfo() const = 0;
  virtual boost::asio::awaitable<SlotWriteResult> finish_publishing() = 0;
};

// What every writer is made with.
struct SlotWriterParams {
  std::uint32_t shnum = 0;
  std::shared_ptr<grid::IStorageServer> server;
  std::string storage_index;  // 16 bytes
  storage::SlotSecrets secrets;
  std::uint64_t seqnum = 0;
  int k = 0;
  int n = 0;
  std::uint64_t segment_size = 0;
  std::uint64_t data_length = 0;
};

// SDMF: the share is built in memory and written in one piece at offset 0.
class SDMFSlotWriteProxy final : public IMutableSlotWriter {
 public:
  // LayoutInvalid unless the segment size is the data length rounded up to a multiple of k.
  explicit SDMFSlotWriteProxy(SlotWriterParams params);

  void set_checkstring(std::uint64_t seqnum, std::string_view root_hash,
                       std::optional<std::string_view> salt) override;
  void set_checkstring(std::string_view checkstring) override;
  std::string get_checkstring() const override { return checkstring_; }
  // Segment 0 only; exactly the block size; a 16-byte salt (the IV).
  void put_block(std::string_view data, std::uint64_t segnum, std::string_view salt) override;
  // An empty file: the IV, and empty share data.
  void put_salt(std::string_view salt);
  void put_encprivkey(std::string_view encprivkey) override;
  void put_blockhashes(const std::vector<std::string>& hashes) override;
  void put_sharehashes(const ShareHashChain& hashes) override;
  void put_root_hash(std::string_view root_hash) override;
  // The 75-byte prefix; LayoutInvalid before the root hash and the salt are known.
  std::string get_signable() const override;
  void put_signature(std::string_view signature) override;
  void put_verification_key(std::string_view verification_key) override;
  Verinfo get_verinfo() const override;
  // LayoutInvalid unless every piece is present.
  boost::asio::awaitable<SlotWriteResult> finish_publishing() override;

 private:
  OffsetsMap offsets() const;

  SlotWriterParams p_;
  std::uint64_t block_size_ = 0;
  std::string checkstring_;
  std::optional<std::string> share_data_;
  std::optional<std::string> salt_;
  std::optional<std::string> encprivkey_;
  std::optional<std::string> block_hash_tree_;
  std::optional<std::string> share_hash_chain_;
  std::optional<std::string> root_hash_;
  std::optional<std::string> signature_;
  std::optional<std::string> verification_key_;
};

// MDMF: every piece is queued as a write vector at its final place; finish_publishing sends
// them all in one slot write.
class MDMFSlotWriteProxy final : public IMutableSlotWriter {
 public:
  // LayoutInvalid unless 0 <= shnum < N and the segment size is a multiple of k.
  explicit MDMFSlotWriteProxy(SlotWriterParams params);

  void set_checkstring(std::uint64_t seqnum, std::string_view root_hash,
                       std::optional<std::string_view> salt) override;
  void set_checkstring(std::string_view checkstring) override;
  // The writer's own (seqnum, root hash), 32 zero bytes before put_root_hash.
  std::string get_checkstring() const override;
  void put_block(std::string_view data, std::uint64_t segnum, std::string_view salt) override;
  // put_block with the salt and the block already joined as the share stores them; the
  // bytes are queued as given, uncopied.
  void put_salted_block(std::string salted, std::uint64_t segnum);
  void put_encprivkey(std::string_view encprivkey) override;
  void put_blockhashes(const std::vector<std::string>& hashes) override;
  void put_sharehashes(const ShareHashChain& hashes) override;
  void put_root_hash(std::string_view root_hash) override;
  std::string get_signable() const override;
  void put_signature(std::string_view signature) override;
  void put_verification_key(std::string_view verification_key) override;
  Verinfo get_verinfo() const override;
  boost::asio::awaitable<SlotWriteResult> finish_publishing() override;

  const ShareDataSizes& sizes() const { return sizes_; }

  // Streaming a share too long for one call: the publisher sends the blocks as they come. flush() sends what is queued, in calls of at
  // most MAX_SLOT_WRITE_BYTES; the first is guarded by the test vector and writes a
  // checkstring of this writer at 0 (before the root hash is known, one with a random root),
  // every later one is guarded by what the previous left at 0. It answers the first call's answer (what the slot held before), or
  // the refusal; after a refusal or a failure the writer sends nothing more.
  // finish_publishing() after a flush sends the rest the same way.
  boost::asio::awaitable<SlotWriteResult> flush();
  std::uint64_t queued_bytes() const { return queued_bytes_; }

 private:
  void queue(std::uint64_t offset, std::string data);
  void queue_header();
  // Where the share ends: after the block hash tree (of every segment's block hash, before
  // put_blockhashes gives it).
  std::uint64_t planned_end() const;

  SlotWriterParams p_;
  ShareDataSizes sizes_;
  std::optional<std::string> testv_checkstring_;
  std::optional<std::string> root_hash_;
  // Offsets in table order; 0 until the piece that decides them is placed.
  std::uint64_t o_encprivkey_ = MDMF_ENCPRIVKEY_OFFSET;
  std::uint64_t o_share_hash_chain_ = 0;
  std::uint64_t o_signature_ = 0;
  std::uint64_t o_verification_key_ = 0;
  std::uint64_t o_verification_key_end_ = 0;
  std::uint64_t o_share_data_ = MDMF_SHARE_DATA_OFFSET;
  std::uint64_t o_block_hash_tree_ = 0;
  std::uint64_t o_eof_ = 0;
  bool encprivkey_placed_ = false;
  bool sharehashes_placed_ = false;
  bool signature_placed_ = false;
  bool verification_key_placed_ = false;
  bool written_ = false;
  storage::DataVector queued_;
  std::uint64_t queued_bytes_ = 0;
  // Streaming state: whether a flush ran, the first call's answer, a refusal or failure.
  bool streamed_ = false;
  bool stopped_ = false;
  std::optional<SlotWriteResult> first_result_;
};

}  // namespace ferrowind::mutable_
