#pragma once
// Shared application state: one entry per type, registered before the event loop starts and
// looked up by type from command bodies and tasks.
#include <any>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <utility>

namespace halvo::platform::shell {

class StateRegistry {
 public:
  // Registers `value` under its type. False (and nothing changes) when the type is already
  // registered.
  template <class T>
  bool manage(T value) {
    std::lock_guard l(m_);
    return entries_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  bool has() const {
    std::lock_guard l(m_);
    return entries_.count(std::type_index(typeid(T))) != 0;
  }
  // The entry of type T. A type that was never registered is a programming error: it throws
  // std::logic_error naming the type.
  template <class T>
  T& get() {
    std::lock_guard l(m_);
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end())
      throw std::logic_error(std::string("state not managed for type ") + typeid(T).name());
    return std::any_cast<T&>(it->second);
  }

 private:
  mutable std::mutex m_;
  std::map<std::type_index, std::any> entries_;  // node-based: references stay valid
};

}  // namespace halvo::platform::shell
