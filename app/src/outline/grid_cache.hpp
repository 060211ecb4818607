#pragma once
// The run's shared grid bases and trial counters: the shared prefix cache (at most four bases, by
// frame, hole diameter and pitch, each holding the stones of the longest list seen so far) with the
// proof set of a pass scope, and the trial-grid profile. Both live in the outline run context.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "outline/exact_grid.hpp"
#include "outline/ring.hpp"

namespace corv {

// The bit patterns of frame width, frame height, hole diameter and pitch exactly as passed
// (0.0 and -0.0 are different keys).
struct GridKey {
    std::array<std::uint64_t, 4> bits{};
    friend bool operator==(const GridKey&, const GridKey&) = default;
};

struct GridKeyHash {
    std::size_t operator()(const GridKey& k) const noexcept;
};

GridKey make_grid_key(double width, double height, double hole_diameter, double pitch);

using ProofKeySet = std::unordered_set<GridKey, GridKeyHash>;

// A proof set with the list it vouches for, as a pass scope sets it aside.
struct ProofState {
    std::optional<ProofKeySet> keys;
    std::span<const OutlinePoint> points;
};

struct SharedPrefixCache {
    std::optional<std::deque<GridKey>> recent;  // least recently used first; absent: cache off
    std::unordered_map<GridKey, std::shared_ptr<SharedGridBase>, GridKeyHash> bases;
    // Present only inside a proof scope: keys whose base's source_points were found equal to
    // proof_points. While the scope lasts, that list (the caller's own, never a temporary copy) is
    // neither changed nor freed, which is what lets its address and length stand for its contents.
    std::optional<ProofKeySet> proof_keys;
    std::span<const OutlinePoint> proof_points;
    bool proof_allowed = false;

    // A fresh cache: on or off, proof scopes allowed or not, no bases, no proof set.
    static SharedPrefixCache fresh(bool on, bool allow_proofs);
};

// Counters of the trial grids and the shared prefix cache; they change only while `on`.
struct TrialGridProfile {
    bool on = false;
    std::uint64_t trials = 0;
    std::uint64_t prefix_builds = 0;
    std::uint64_t prefix_inserts = 0;
    std::uint64_t rolled_back = 0;
    std::uint64_t penalty_distance_checks = 0;
    std::uint64_t shared_grid_creates = 0;
    std::uint64_t shared_base_inserts = 0;
    std::uint64_t shared_prefix_checked = 0;
    std::uint64_t shared_rebuilds = 0;
    std::uint64_t shared_cow_clones = 0;
    std::uint64_t shared_detaches = 0;
    std::uint64_t proof_hits = 0;
    std::uint64_t proof_checks_saved = 0;

    void add(std::uint64_t TrialGridProfile::*counter, std::uint64_t n = 1) {
        if (on) this->*counter += n;
    }
};

// The profile line: "KV_GRID_PROFILE " and the 13 counters as one JSON object without spaces (no
// line feed).
std::string grid_profile_line(const TrialGridProfile& profile);

}  // namespace corv
