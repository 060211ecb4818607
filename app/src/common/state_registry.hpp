#pragma once
// The host's managed states: one value per state type for the life of the process, looked up by
// type. Values are held by shared pointers so background threads can hold the same contents;
// they are never replaced or removed.

#include <memory>
#include <mutex>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <utility>

namespace corv {

// The name a missing managed state is reported by ("managed state {name} is not registered"); the
// host names each of its state types (shell/managed_states.hpp).
template <class T>
inline constexpr std::string_view managed_state_name = T::kManagedStateName;

class StateRegistry {
public:
    // Registering a type a second time keeps the first value and returns false.
    template <class T>
    bool add(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return states_.try_emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    template <class T, class... Args>
    bool emplace(Args&&... args) {
        return add<T>(std::make_shared<T>(std::forward<Args>(args)...));
    }

    // Null when the type was never registered.
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace corv
