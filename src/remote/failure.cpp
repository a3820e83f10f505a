/*
 * Names handler failures for the peer and decides which failure texts the peer may see. A
 * process-wide registry, guarded by a mutex and seeded with the three protocol failures, maps each
 * declared type to a dynamic_cast matcher. failure_text_for_peer consults that registry for any
 * failure that is not a RemoteFailure.
 */
#include "remote/failure.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <typeinfo>

namespace remote {

RemoteFailure::RemoteFailure(std::string kind, std::string text)
    : Failure(kind + ": " + text), kind_(std::move(kind)), text_(std::move(text)) {}

// Uses the dynamic type, demangled through the C++ ABI, and falls back to the raw mangled name
// when demangling fails. Each "::" then becomes one dot, so a::b::C yields "a.b.C".
std::string failure_kind_name(const std::exception& failure) {
  if (auto* remote = dynamic_cast<const RemoteFailure*>(&failure)) return remote->kind();
  const char* mangled = typeid(failure).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : mangled;
  std::string dotted;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name.compare(i, 2, "::") == 0) {
      dotted.push_back('.');
      ++i;
    } else {
      dotted.push_back(name[i]);
    }
  }
  return dotted;
}

namespace {

struct DeclaredKinds {
  std::mutex mutex;
  std::map<std::type_index, std::function<bool(const std::exception&)>> matchers;

  DeclaredKinds() {
    add<RemoteFailure>();
    add<Violation>();
    add<DeadReferenceError>();
  }
  template <class T>
  void add() {
    // emplace keeps the first entry for a type, so declaring the same type a second time changes
    // nothing.
    matchers.emplace(typeid(T), [](const std::exception& failure) {
      return dynamic_cast<const T*>(&failure) != nullptr;
    });
  }
};

DeclaredKinds& declared_kinds() {
  static DeclaredKinds kinds;
  return kinds;
}

}  // namespace

namespace detail {

void declare_failure_kind(std::type_index type,
                          std::function<bool(const std::exception&)> matches) {
  auto& kinds = declared_kinds();
  std::lock_guard lock(kinds.mutex);
  kinds.matchers.emplace(type, std::move(matches));
}

}  // namespace detail

std::string failure_text_for_peer(const std::exception& failure) {
  // Sends only the text, without the "kind: " prefix that what() carries.
  if (auto* remote = dynamic_cast<const RemoteFailure*>(&failure)) return remote->text();
  auto& kinds = declared_kinds();
  std::lock_guard lock(kinds.mutex);
  for (const auto& [type, matches] : kinds.matchers) {
    // The dynamic_cast matchers also accept derived classes, so declaring a base class covers its
    // subclasses.
    if (matches(failure)) return failure.what();
  }
  return undeclared_failure_text;
}

}  // namespace remote
