#include "remote/failure.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace remote {

RemoteFailure::RemoteFailure(std::string kind, std::string text)
    : Failure(kind + ": " + text), kind_(std::move(kind)), text_(std::move(text)) {}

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

}  // namespace remote
