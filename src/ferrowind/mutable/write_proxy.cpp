/*
 * Writes one share of a mutable file to a storage server through test-and-write calls. The SDMF
 * proxy keeps every piece and builds the whole share in finish_publishing. The MDMF proxy queues
 * each piece at its offset as it arrives, and takes them in a fixed order (encrypted private key,
 * share hash chain, signature, verification key) because each offset follows from the previous
 * piece's length. It then writes the queue in finish_publishing or streams it through flush(). A
 * write larger than MAX_SLOT_WRITE_BYTES is cut into calls: the first claims the slot with a
 * checkstring at 0 and the share's final length, and later calls are tested against that claim.
 */
#include "ferrowind/mutable/write_proxy.hpp"

#include "ferrowind/storage/big_endian.hpp"
#include "ferrowind/util/hashutil.hpp"
#include "ferrowind/util/mathutil.hpp"

#include <algorithm>

namespace ferrowind::mutable_ {

namespace asio = boost::asio;
using storage::append_be;

namespace {

void check_hash(std::string_view hash) {
  if (hash.size() != HASH_SIZE) throw LayoutInvalid("hashes and salts must be exactly 32 bytes");
}

void check_salt(std::string_view salt) {
  if (salt.size() != SALT_SIZE) throw LayoutInvalid("salts must be exactly 16 bytes");
}

void check_parameters(const SlotWriterParams& p) {
  // n is capped at 255 because queue_header writes k and n as one byte each.
  if (p.k < 1 || p.n < p.k || p.n > 255) throw LayoutInvalid("need 1 <= k <= N <= 255");
  if (p.shnum >= static_cast<std::uint32_t>(p.n)) {
    throw LayoutInvalid("share number must be below N");
  }
  if (!p.server) throw LayoutInvalid("a slot writer needs a server");
}

// The piece that ends farthest goes first when it overlaps no other: a slot written for the
// first time then grows once per call, not once per block. The result is the same bytes.
storage::DataVector farthest_first(storage::DataVector data) {
  if (data.size() < 2) return data;
  std::size_t far = 0;
  for (std::size_t i = 1; i < data.size(); ++i) {
    // Example: pieces (0,100), (500,1000), (100,400) end at 100, 1500 and 500, so far is 1.
    if (data[i].first + data[i].second.size() > data[far].first + data[far].second.size()) far = i;
  }
  const std::uint64_t start = data[far].first, end = start + data[far].second.size();
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i == far) continue;
    const std::uint64_t a = data[i].first, b = a + data[i].second.size();
    // Any overlap keeps the given order, since only disjoint pieces give the same bytes in any
    // order.
    if (a < end && start < b) return data;
  }
  // The rotation moves only the farthest piece to the front and keeps the others in order. The
  // example becomes (500,1000), (0,100), (100,400).
  std::rotate(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(far),
              data.begin() + static_cast<std::ptrdiff_t>(far) + 1);
  return data;
}

// Neighbouring pieces that continue one another become one piece (the bytes are the same).
// Consecutive blocks of a share lie end to end: a call then carries one run of about a
// megabyte rather than two dozen blocks, which the connection sends as one bulk write.
storage::DataVector join_runs(storage::DataVector data) {
  storage::DataVector joined;
  for (std::size_t i = 0; i < data.size();) {
    std::size_t j = i + 1;
    std::uint64_t length = data[i].second.size();
    while (j < data.size() && data[j].first == data[i].first + length) length += data[j++].second.size();
    // A lone piece is moved, not copied.
    if (j == i + 1) {
      joined.push_back(std::move(data[i]));
    } else {
      std::string run;
      run.reserve(static_cast<std::size_t>(length));
      for (std::size_t x = i; x < j; ++x) run += data[x].second;
      joined.emplace_back(data[i].first, std::move(run));
    }
    i = j;
  }
  return joined;
}

// One test-and-write call for this share: the test vector (or "the slot is empty"), the
// data vectors, no new length, and the read vector.
asio::awaitable<SlotWriteResult> one_slot_write(std::shared_ptr<grid::IStorageServer> server,
                                                std::string storage_index,
                                                storage::SlotSecrets secrets, std::uint32_t shnum,
                                                std::optional<std::string> checkstring,
                                                storage::DataVector data,
                                                std::uint64_t read_length) {
  std::map<std::uint32_t, grid::ClientTestAndWriteVectors> tw;
  grid::ClientTestAndWriteVectors vectors;
  if (checkstring) {
    vectors.test.push_back(grid::ClientTestVector{0, checkstring->size(), *checkstring});
  } else {
    vectors.test.push_back(grid::ClientTestVector{0, 1, std::string()});
  }
  // Joining comes first, so the piece that may go to the front is usually a whole run.
  vectors.data = farthest_first(join_runs(std::move(data)));
  tw.emplace(shnum, std::move(vectors));
  storage::ReadVector readv;
  // The answer reads read_length bytes from 0. Callers pass a checkstring length, so the answer
  // shows the slot's checkstring before the write.
  readv.emplace_back(0, read_length);
  co_return co_await server->slot_testv_and_readv_and_writev(
      std::move(storage_index), std::move(secrets), std::move(tw), std::move(readv));
}

std::uint64_t total_bytes(const storage::DataVector& data) {
  std::uint64_t total = 0;
  for (const auto& piece : data) total += piece.second.size();
  return total;
}

std::uint64_t end_of(const storage::DataVector& data) {
  std::uint64_t end = 0;
  // Answers the largest end of any piece, or 0 for no pieces.
  for (const auto& piece : data) end = std::max<std::uint64_t>(end, piece.first + piece.second.size());
  return end;
}

// A share written in several calls reaches its final length in the first: the first call
// also writes one zero byte at the share's last offset (the real byte follows in a later
// call). The server makes the data before a longer length durable before it stores that
// length, so a share that grew with every call would wait for the disk once per call, each
// time for everything written since; grown at once, it waits once, for almost nothing.
void claim_length(storage::DataVector& first_call, std::uint64_t share_end) {
  // Example: when the first call ends at 1000 and the share ends at 5000, a zero byte goes at
  // 4999. When the call already reaches the end, nothing is added.
  if (share_end > end_of(first_call)) first_call.emplace_back(share_end - 1, std::string(1, '\0'));
}

// Cuts the data vectors, in their order, into runs of at most MAX_SLOT_WRITE_BYTES. A piece
// that fits a call is moved whole into one (most are blocks); only a larger one is cut.
std::vector<storage::DataVector> split_data(storage::DataVector data) {
  std::vector<storage::DataVector> calls(1);
  std::uint64_t in_call = 0;
  for (auto& [offset, bytes] : data) {
    if (bytes.size() <= MAX_SLOT_WRITE_BYTES) {
      // in_call never passes the limit, so this subtraction cannot wrap. The first piece never
      // opens a new call, so the first call is empty only when there is no data.
      if (bytes.size() > MAX_SLOT_WRITE_BYTES - in_call) {
        calls.emplace_back();
        in_call = 0;
      }
      in_call += bytes.size();
      calls.back().emplace_back(offset, std::move(bytes));
      continue;
    }
    for (std::size_t at = 0; at < bytes.size();) {
      // A large piece first fills the room left in the current call, then opens a new call each
      // time one is full.
      if (in_call == MAX_SLOT_WRITE_BYTES) {
        calls.emplace_back();
        in_call = 0;
      }
      const std::size_t take = static_cast<std::size_t>(
          std::min<std::uint64_t>(bytes.size() - at, MAX_SLOT_WRITE_BYTES - in_call));
      calls.back().emplace_back(offset + at, bytes.substr(at, take));
      in_call += take;
      at += take;
    }
  }
  // Empty data yields one empty call.
  return calls;
}

// Writes one share. Up to MAX_SLOT_WRITE_BYTES this is one call under `checkstring`. A larger
// share does not fit one message of the remote protocol: the first call, under `checkstring`,
// also writes `claim` (the share's new checkstring) at 0, so that every later call can be
// guarded by that claim. A competing writer then finds the slot taken at its first call, and
// a reader meanwhile sees a share whose signature or hashes fail, never a mixed version taken
// as good. The answer is the first call's (what the slot held before), or the first refusal.
asio::awaitable<SlotWriteResult> write_slot(std::shared_ptr<grid::IStorageServer> server,
                                            std::string storage_index,
                                            storage::SlotSecrets secrets, std::uint32_t shnum,
                                            std::optional<std::string> checkstring,
                                            std::string claim, storage::DataVector data,
                                            std::uint64_t read_length) {
  // Data that fits one call is written under the caller's checkstring alone, with no claim.
  if (total_bytes(data) <= MAX_SLOT_WRITE_BYTES) {
    co_return co_await one_slot_write(std::move(server), std::move(storage_index),
                                      std::move(secrets), shnum, std::move(checkstring),
                                      std::move(data), read_length);
  }
  const std::uint64_t share_end = end_of(data);
  std::vector<storage::DataVector> calls = split_data(std::move(data));
  // The claim goes in front, so the first call writes it at 0 after any other write there in that
  // call.
  calls.front().emplace(calls.front().begin(), 0, claim);
  claim_length(calls.front(), share_end);
  SlotWriteResult first;
  // The guard starts as the caller's checkstring (nothing means an empty slot) and afterwards is
  // whatever this writer last put at 0.
  std::optional<std::string> guard = std::move(checkstring);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // What the slot's checkstring is once this call is in: the last write at 0 decides.
    std::optional<std::string> next = guard;
    for (const auto& [offset, bytes] : calls[i]) {
      // A piece at 0 shorter than the claim leaves the expected checkstring unchanged.
      if (offset == 0 && bytes.size() >= claim.size()) next = bytes.substr(0, claim.size());
    }
    SlotWriteResult result = co_await one_slot_write(server, storage_index, secrets, shnum, guard,
                                                     std::move(calls[i]), read_length);
    if (i == 0) first = result;
    // A refusal stops the loop; calls already made stay written. A refused first call answers
    // itself, and a later refusal answers that refusal.
    if (!result.first) co_return i == 0 ? first : result;
    guard = std::move(next);
  }
  // On success the answer is the first call's read, which is what the slot held before.
  co_return first;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// SDMF

SDMFSlotWriteProxy::SDMFSlotWriteProxy(SlotWriterParams params) : p_(std::move(params)) {
  check_parameters(p_);
  const auto k = static_cast<std::uint64_t>(p_.k);
  // Example: data length 1000 with k 3 must give segment size 1002, which makes block_size_ 334.
  if (p_.segment_size != util::next_multiple(p_.data_length, k)) {
    throw LayoutInvalid("SDMF segment size must be the data length rounded up to k");
  }
  block_size_ = p_.segment_size / k;
}

void SDMFSlotWriteProxy::set_checkstring(std::uint64_t seqnum, std::string_view root_hash,
                                         std::optional<std::string_view> salt) {
  if (!salt) throw LayoutInvalid("an SDMF checkstring needs the salt");
  checkstring_ = pack_sdmf_checkstring(seqnum, root_hash, *salt);
}

void SDMFSlotWriteProxy::set_checkstring(std::string_view checkstring) {
  checkstring_ = std::string(checkstring);
}

void SDMFSlotWriteProxy::put_block(std::string_view data, std::uint64_t segnum,
                                   std::string_view salt) {
  if (segnum != 0) throw LayoutInvalid("SDMF shares have one segment");
  if (data.size() != block_size_) {
    throw LayoutInvalid("I was given the wrong size block to write");
  }
  check_salt(salt);
  // SDMF has one block, which is the whole share data.
  share_data_ = std::string(data);
  salt_ = std::string(salt);
}

void SDMFSlotWriteProxy::put_salt(std::string_view salt) {
  check_salt(salt);
  salt_ = std::string(salt);
  // The share data is set empty: the salt is stored with no block.
  share_data_ = std::string();
}

void SDMFSlotWriteProxy::put_encprivkey(std::string_view encprivkey) {
  encprivkey_ = std::string(encprivkey);
}

void SDMFSlotWriteProxy::put_blockhashes(const std::vector<std::string>& hashes) {
  block_hash_tree_ = pack_block_hash_tree(hashes);
}

void SDMFSlotWriteProxy::put_sharehashes(const ShareHashChain& hashes) {
  share_hash_chain_ = pack_share_hash_chain(hashes);
}

void SDMFSlotWriteProxy::put_root_hash(std::string_view root_hash) {
  check_hash(root_hash);
  root_hash_ = std::string(root_hash);
}

std::string SDMFSlotWriteProxy::get_signable() const {
  if (!root_hash_ || !salt_) {
    throw LayoutInvalid("You need to set the root hash and the salt before getting something to sign");
  }
  return pack_prefix(p_.seqnum, *root_hash_, *salt_, p_.k, p_.n, p_.segment_size, p_.data_length);
}

void SDMFSlotWriteProxy::put_signature(std::string_view signature) {
  signature_ = std::string(signature);
}

void SDMFSlotWriteProxy::put_verification_key(std::string_view verification_key) {
  verification_key_ = std::string(verification_key);
}

OffsetsMap SDMFSlotWriteProxy::offsets() const {
  auto length = [](const std::optional<std::string>& piece) -> std::uint64_t {
    return piece ? piece->size() : 0;
  };
  OffsetsMap o;
  // The order here matches how finish_publishing lays out the pieces. A piece not yet set counts
  // as 0 bytes, so later offsets shift once it is set.
  std::uint64_t at = HEADER_LENGTH + length(verification_key_);
  o.emplace(offset_name::SIGNATURE, at);
  at += length(signature_);
  o.emplace(offset_name::SHARE_HASH_CHAIN, at);
  at += length(share_hash_chain_);
  o.emplace(offset_name::BLOCK_HASH_TREE, at);
  at += length(block_hash_tree_);
  o.emplace(offset_name::SHARE_DATA, at);
  at += length(share_data_);
  o.emplace(offset_name::ENC_PRIVKEY, at);
  at += length(encprivkey_);
  o.emplace(offset_name::END_OF_FILE, at);
  return o;
}

Verinfo SDMFSlotWriteProxy::get_verinfo() const {
  Verinfo v;
  v.seqnum = p_.seqnum;
  v.root_hash = root_hash_.value_or(std::string());
  v.salt = salt_;
  v.segment_size = p_.segment_size;
  v.data_length = p_.data_length;
  v.k = p_.k;
  v.n = p_.n;
  // get_signable throws, so verinfo needs the root hash and the salt.
  v.signed_prefix = get_signable();
  v.offsets = offsets();
  return v;
}

asio::awaitable<SlotWriteResult> SDMFSlotWriteProxy::finish_publishing() {
  if (!share_data_ || !encprivkey_ || !signature_ || !verification_key_ || !share_hash_chain_ ||
      !block_hash_tree_) {
    throw LayoutInvalid("an SDMF share needs every piece before it is written");
  }
  // The share is the signed prefix, the offsets table, then the pieces in the same order as
  // offsets().
  std::string share = get_signable();
  share += pack_offsets(verification_key_->size(), signature_->size(), share_hash_chain_->size(),
                        block_hash_tree_->size(), share_data_->size(), encprivkey_->size());
  share += *verification_key_;
  share += *signature_;
  share += *share_hash_chain_;
  share += *block_hash_tree_;
  share += *share_data_;
  share += *encprivkey_;
  // The claim is the new share's own first checkstring-length bytes, which later calls of a split
  // write are tested against.
  std::string claim = share.substr(0, SDMF_CHECKSTRING_LENGTH);
  storage::DataVector data;
  data.emplace_back(0, std::move(share));
  std::optional<std::string> test;
  // An empty checkstring means the slot is expected to be empty.
  if (!checkstring_.empty()) test = checkstring_;
  // The whole share is one piece at 0; write_slot cuts it into calls when it is too large for one.
  co_return co_await write_slot(p_.server, p_.storage_index, p_.secrets, p_.shnum,
                                std::move(test), std::move(claim), std::move(data),
                                SDMF_CHECKSTRING_LENGTH);
}

// ---------------------------------------------------------------------------------------
// MDMF

MDMFSlotWriteProxy::MDMFSlotWriteProxy(SlotWriterParams params) : p_(std::move(params)) {
  check_parameters(p_);
  if (p_.segment_size % static_cast<std::uint64_t>(p_.k) != 0) {
    throw LayoutInvalid("MDMF segment size must be a multiple of k");
  }
  sizes_ = mdmf_share_data_sizes(p_.k, p_.segment_size, p_.data_length);
  // Comparing against a difference keeps the sum from overflowing.
  if (sizes_.share_data_size > MAX_MUTABLE_SHARE_SIZE - MDMF_SHARE_DATA_OFFSET) {
    throw LayoutInvalid("share data too large for a mutable share");
  }
  // The block hash tree starts right after the share data.
  o_block_hash_tree_ = MDMF_SHARE_DATA_OFFSET + sizes_.share_data_size;
}

std::uint64_t MDMFSlotWriteProxy::planned_end() const {
  // Before put_blockhashes sets the real end, the size computed from the parameters stands in.
  if (o_eof_ != 0) return o_eof_;
  return mdmf_share_size(p_.k, p_.segment_size, p_.data_length);
}

void MDMFSlotWriteProxy::set_checkstring(std::uint64_t seqnum, std::string_view root_hash,
                                         std::optional<std::string_view>) {
  // An MDMF checkstring has no salt, so the salt argument is ignored.
  testv_checkstring_ = pack_mdmf_checkstring(seqnum, root_hash);
}

void MDMFSlotWriteProxy::set_checkstring(std::string_view checkstring) {
  // An empty checkstring clears the test, so the next write expects an empty slot.
  if (checkstring.empty()) {
    testv_checkstring_.reset();
  } else {
    testv_checkstring_ = std::string(checkstring);
  }
}

std::string MDMFSlotWriteProxy::get_checkstring() const {
  // Before a root hash is set, an all-zero root fills its place.
  return pack_mdmf_checkstring(p_.seqnum, root_hash_.value_or(std::string(HASH_SIZE, '\0')));
}

void MDMFSlotWriteProxy::queue(std::uint64_t offset, std::string data) {
  queued_bytes_ += data.size();
  queued_.emplace_back(offset, std::move(data));
}

void MDMFSlotWriteProxy::put_block(std::string_view data, std::uint64_t segnum,
                                   std::string_view salt) {
  if (segnum >= sizes_.num_segments) {
    throw LayoutInvalid("I won't overwrite the block hash tree");
  }
  check_salt(salt);
  std::string piece;
  piece.reserve(salt.size() + data.size());
  piece += salt;
  piece += data;
  put_salted_block(std::move(piece), segnum);
}

void MDMFSlotWriteProxy::put_salted_block(std::string salted, std::uint64_t segnum) {
  if (segnum >= sizes_.num_segments) {
    throw LayoutInvalid("I won't overwrite the block hash tree");
  }
  const bool last = segnum + 1 == sizes_.num_segments;
  // Only the last segment may use the shorter tail block size.
  if (salted.size() != SALT_SIZE + (last ? sizes_.tail_block_size : sizes_.block_size)) {
    throw LayoutInvalid("I was given the wrong size block to write");
  }
  // Blocks sit at a fixed stride of block_size plus salt, so the tail block starts where a full
  // one would. Example: block 1000 and salt 16 put segment 2 at 2032 past the share data offset.
  queue(MDMF_SHARE_DATA_OFFSET + (sizes_.block_size + SALT_SIZE) * segnum, std::move(salted));
}

void MDMFSlotWriteProxy::put_encprivkey(std::string_view encprivkey) {
  if (sharehashes_placed_) {
    throw LayoutInvalid(
        "You can't put the encrypted private key after putting the share hash chain");
  }
  if (encprivkey.size() > MDMF_SHARE_DATA_OFFSET - MDMF_ENCPRIVKEY_OFFSET) {
    throw LayoutInvalid("the encrypted private key does not fit before the share data");
  }
  // The share hash chain begins right after the key, so its offset is known only now.
  o_share_hash_chain_ = MDMF_ENCPRIVKEY_OFFSET + encprivkey.size();
  encprivkey_placed_ = true;
  queue(MDMF_ENCPRIVKEY_OFFSET, std::string(encprivkey));
}

void MDMFSlotWriteProxy::put_blockhashes(const std::vector<std::string>& hashes) {
  std::string tree = pack_block_hash_tree(hashes);
  // The end of the share follows the block hash tree.
  o_eof_ = o_block_hash_tree_ + tree.size();
  queue(o_block_hash_tree_, std::move(tree));
}

void MDMFSlotWriteProxy::put_sharehashes(const ShareHashChain& hashes) {
  // o_share_hash_chain_ is set only by put_encprivkey, so the key must come first.
  if (!encprivkey_placed_) {
    throw LayoutInvalid("You must put the block hash tree before putting the share hash chain");
  }
  if (signature_placed_) {
    throw LayoutInvalid("You must write the share hash chain before you write the signature");
  }
  std::string chain = pack_share_hash_chain(hashes);
  o_signature_ = o_share_hash_chain_ + chain.size();
  sharehashes_placed_ = true;
  queue(o_share_hash_chain_, std::move(chain));
}

void MDMFSlotWriteProxy::put_root_hash(std::string_view root_hash) {
  check_hash(root_hash);
  root_hash_ = std::string(root_hash);
  // The checkstring at 0 is queued again with the new root.
  queue(0, get_checkstring());
}

std::string MDMFSlotWriteProxy::get_signable() const {
  if (!root_hash_) {
    throw LayoutInvalid("You need to set the root hash before getting something to sign");
  }
  return pack_mdmf_prefix(p_.seqnum, *root_hash_, p_.k, p_.n, p_.segment_size, p_.data_length);
}

void MDMFSlotWriteProxy::put_signature(std::string_view signature) {
  if (!sharehashes_placed_) {
    throw LayoutInvalid("You must put the share hash chain before putting the signature");
  }
  if (!root_hash_) {
    throw LayoutInvalid("You must complete the signed prefix before computing a signature");
  }
  if (verification_key_placed_) {
    throw LayoutInvalid("You can't put the signature after the verification key");
  }
  // The verification key begins right after the signature.
  o_verification_key_ = o_signature_ + signature.size();
  signature_placed_ = true;
  queue(o_signature_, std::string(signature));
}

void MDMFSlotWriteProxy::put_verification_key(std::string_view verification_key) {
  if (!signature_placed_) {
    throw LayoutInvalid("You must put the signature before you can put the verification key");
  }
  const std::uint64_t end = o_verification_key_ + verification_key.size();
  // The key must end before the share data at MDMF_SHARE_DATA_OFFSET.
  if (end > MDMF_SHARE_DATA_OFFSET) {
    throw LayoutInvalid("the verification key ends at " + std::to_string(end) +
                        ", past the share data at 2167");
  }
  o_verification_key_end_ = end;
  verification_key_placed_ = true;
  queue(o_verification_key_, std::string(verification_key));
}

Verinfo MDMFSlotWriteProxy::get_verinfo() const {
  Verinfo v;
  v.seqnum = p_.seqnum;
  v.root_hash = root_hash_.value_or(std::string());
  v.segment_size = p_.segment_size;
  v.data_length = p_.data_length;
  v.k = p_.k;
  v.n = p_.n;
  v.signed_prefix = get_signable();
  v.offsets.emplace(offset_name::ENC_PRIVKEY, o_encprivkey_);
  v.offsets.emplace(offset_name::SHARE_HASH_CHAIN, o_share_hash_chain_);
  v.offsets.emplace(offset_name::SIGNATURE, o_signature_);
  v.offsets.emplace(offset_name::VERIFICATION_KEY, o_verification_key_);
  v.offsets.emplace(offset_name::VERIFICATION_KEY_END, o_verification_key_end_);
  v.offsets.emplace(offset_name::SHARE_DATA, o_share_data_);
  v.offsets.emplace(offset_name::BLOCK_HASH_TREE, o_block_hash_tree_);
  v.offsets.emplace(offset_name::END_OF_FILE, o_eof_);
  return v;
}

void MDMFSlotWriteProxy::queue_header() {
  std::string table;
  // The table holds eight big-endian 8-byte values in this order.
  for (std::uint64_t value : {o_encprivkey_, o_share_hash_chain_, o_signature_,
                              o_verification_key_, o_verification_key_end_, o_share_data_,
                              o_block_hash_tree_, o_eof_}) {
    append_be(table, value, 8);
  }
  queue(MDMF_OFFSETS_OFFSET, std::move(table));
  std::string parameters;
  // k and n fit one byte each because check_parameters caps n at 255.
  parameters += static_cast<char>(p_.k);
  parameters += static_cast<char>(p_.n);
  append_be(parameters, p_.segment_size, 8);
  append_be(parameters, p_.data_length, 8);
  queue(MDMF_ENCODING_PARAMETERS_OFFSET, std::move(parameters));
  // Until a write succeeds, the checkstring at 0 is queued once more.
  if (!written_) queue(0, get_checkstring());
}

asio::awaitable<SlotWriteResult> MDMFSlotWriteProxy::finish_publishing() {
  if (!verification_key_placed_) {
    throw LayoutInvalid("You must put the verification key before you can publish the offsets");
  }
  queue_header();
  // Once streaming has begun, the slot is already claimed, so the rest must go through flush and
  // its chain of tests.
  if (streamed_) co_return co_await flush();
  storage::DataVector data = std::move(queued_);
  queued_.clear();
  queued_bytes_ = 0;
  SlotWriteResult result =
      co_await write_slot(p_.server, p_.storage_index, p_.secrets, p_.shnum, testv_checkstring_,
                          get_checkstring(), std::move(data), MDMF_CHECKSTRING_LENGTH);
  // After the first success, later writes are tested against this writer's own checkstring.
  if (result.first && !written_) {
    written_ = true;
    testv_checkstring_ = get_checkstring();
  }
  co_return result;
}

asio::awaitable<SlotWriteResult> MDMFSlotWriteProxy::flush() {
  // stopped_ stays set after a flush that failed partway, so no later flush may write.
  if (stopped_) throw LayoutInvalid("this writer's share was refused or failed");
  streamed_ = true;
  std::vector<storage::DataVector> calls = split_data(std::move(queued_));
  queued_.clear();
  queued_bytes_ = 0;
  if (!first_result_) {
    // The first call takes the slot: it writes a checkstring of this writer's own (the real
    // one once the root hash is known, before that one with a random root, which no
    // signature covers), so that every later call, and any competing writer, is tested
    // against it.
    calls.front().emplace(calls.front().begin(), 0,
                          root_hash_ ? get_checkstring()
                                     : pack_mdmf_checkstring(p_.seqnum, util::random_bytes(HASH_SIZE)));
    // The first call also claims the share's planned length, as claim_length describes.
    claim_length(calls.front(), planned_end());
  }
  stopped_ = true;  // until every call below is in
  for (storage::DataVector& call : calls) {
    // An empty queue yields one empty call, which is skipped. A claimed first call is never empty.
    if (call.empty()) continue;
    std::optional<std::string> next = testv_checkstring_;
    for (const auto& [offset, bytes] : call) {
      if (offset == 0 && bytes.size() >= MDMF_CHECKSTRING_LENGTH) {
        next = bytes.substr(0, MDMF_CHECKSTRING_LENGTH);
      }
    }
    SlotWriteResult result = co_await one_slot_write(p_.server, p_.storage_index, p_.secrets,
                                                     p_.shnum, testv_checkstring_,
                                                     std::move(call), MDMF_CHECKSTRING_LENGTH);
    // A refusal after earlier writes answers false with the refusal's read. stopped_ stays true,
    // so later flushes throw.
    if (!result.first) co_return first_result_ ? SlotWriteResult{false, result.second} : result;
    if (!first_result_) first_result_ = result;
    // The next call is tested against whatever this call left at 0.
    testv_checkstring_ = std::move(next);
    written_ = true;
  }
  stopped_ = false;
  // The answer is the first call's read (the slot before this writer), or an empty result when
  // nothing was sent.
  co_return SlotWriteResult{true, first_result_ ? first_result_->second : storage::SlotReadResult{}};
}

}  // namespace ferrowind::mutable_
