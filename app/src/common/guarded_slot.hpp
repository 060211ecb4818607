#pragma once
// One value behind its own lock, shared between the commands that take turns with it: a
// registry of a single entry.

#include <memory>

#include "common/poisonable_mutex.hpp"

namespace corv {

template <class T>
struct GuardedSlot {
    PoisonableMutex mutex;
    std::shared_ptr<T> value;  // guarded by mutex; null while the slot is empty
};

}  // namespace corv
