#pragma once
// Managed shared state: at most one object per type for the life of the process, handed to
// every command, handler and thread that asks for it by type.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace halvenor::shell {

class StateRegistry {
 public:
  // False (and nothing changes) when an object of this type is already managed.
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::lock_guard lock(mutex_);
    return objects_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(object))).second;
  }

  // The managed object of this type, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return objects_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> objects_;
};

}  // namespace halvenor::shell
