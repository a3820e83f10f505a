/*
 * Implements the export and import tables of one connection. ExportTable keeps two maps in step,
 * id to entry and object pointer to id, so a repeated send of an object reuses its id. ImportTable
 * maps ids to weak ImportedObject pointers. Each ImportedObject returns its arrival count to the
 * channel when it is destroyed.
 */
#include "remote/reference_table.hpp"

#include "remote/referenceable.hpp"
#include "remote/value.hpp"

namespace remote::detail {

ImportedObject::ImportedObject(std::weak_ptr<Channel> channel_,
                               boost::asio::any_io_executor executor_, std::uint64_t id_,
                               std::string interface_name_)
    : channel(std::move(channel_)),
      executor(std::move(executor_)),
      id(id_),
      interface_name(std::move(interface_name_)) {}

ImportedObject::~ImportedObject() {
  // Returns all arrivals in one release; nothing is sent if the channel is already gone.
  if (auto c = channel.lock()) c->release_import(id, received);
}

std::uint64_t ExportTable::add(const std::shared_ptr<Referenceable>& object) {
  auto known = by_object_.find(object.get());
  if (known != by_object_.end()) {
    ++by_id_[known->second].sent;
    return known->second;
  }
  // Ids start at 1 and only grow, so a released id is never handed out again by this table.
  std::uint64_t id = next_id_++;
  by_id_[id] = Entry{object, 1};
  by_object_[object.get()] = id;
  return id;
}

std::shared_ptr<Referenceable> ExportTable::find(std::uint64_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second.object;
}

std::optional<std::uint64_t> ExportTable::id_of(const Referenceable* object) const {
  auto it = by_object_.find(object);
  if (it == by_object_.end()) return std::nullopt;
  return it->second;
}

bool ExportTable::release(std::uint64_t id, std::uint64_t count) {
  auto it = by_id_.find(id);
  // Example: with sent at 3, release(id, 2) leaves 1; a later release(id, 2) is refused and
  // changes nothing.
  if (it == by_id_.end() || count > it->second.sent || count == 0) return false;
  it->second.sent -= count;
  if (it->second.sent == 0) {
    by_object_.erase(it->second.object.get());
    by_id_.erase(it);
  }
  return true;
}

void ExportTable::clear() {
  // Objects may own further references whose release touches this table: move out first.
  auto doomed = std::move(by_id_);
  // A moved-from map is in an unspecified state, so it is cleared explicitly before any release
  // code can look into it.
  by_id_.clear();
  by_object_.clear();
  doomed.clear();
}

std::shared_ptr<ImportedObject> ImportTable::arrive(const std::shared_ptr<Channel>& channel,
                                                    const boost::asio::any_io_executor& executor,
                                                    std::uint64_t id,
                                                    const std::string& interface_name) {
  auto it = by_id_.find(id);
  if (it != by_id_.end()) {
    if (auto existing = it->second.lock()) {
      if (existing->interface_name != interface_name) return nullptr;
      ++existing->received;
      return existing;
    }
  }
  auto imported = std::make_shared<ImportedObject>(channel, executor, id, interface_name);
  by_id_[id] = imported;
  return imported;
}

}  // namespace remote::detail
