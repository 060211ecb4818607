#pragma once
// A registry of sessions by handle: one lock over the map, the next handle to give out and a few
// further counters of the owning feature.

#include <array>
#include <cstdint>
#include <memory>

#include "common/job_registry.hpp"
#include "common/poisonable_mutex.hpp"

namespace corv {

template <class Session, unsigned FurtherNumbers>
struct SessionTable {
    PoisonableMutex mutex;
    IdMap<std::shared_ptr<Session>> sessions;      // guarded by mutex
    std::uint64_t next_session = 1;                 // guarded by mutex
    std::array<std::uint64_t, FurtherNumbers> further{};  // guarded by mutex
};

}  // namespace corv
