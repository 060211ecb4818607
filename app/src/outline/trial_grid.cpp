/*
 * Builds stone grids that share cached bases, and rolls a trial grid back to its prefix. A request
 * is keyed by the bits of its frame, hole diameter and pitch; the base under that key is matched
 * against the caller's list, then reused, extended or replaced, and the new grid points at it. A
 * proof scope names one list whose match may be remembered per key, so a repeated request for it
 * can skip the comparison. The cache, its proof set and the counters all live in the run context,
 * so nested scopes must close in reverse order.
 */
#include "outline/trial_grid.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstring>


namespace corv {

// A multiplication carries differences only upward, and round doubles such as 2.0 and 4.0 differ
// only in their top bits. The shift after each word brings those high bits down again, so that
// they also reach lower bits of the hash.
std::size_t GridKeyHash::operator()(const GridKey& k) const noexcept {
    std::uint64_t h = 0x84222325CBF29CE4ull;
    for (const std::uint64_t b : k.bits) {
        h ^= b;
        h *= 0x100000001B3ull;
        h ^= h >> 29;
    }
    return static_cast<std::size_t>(h);
}

// The key holds bit patterns, so a pitch that differs in its last bit gets a base of its own, and
// 0.0 and -0.0 make different keys.
GridKey make_grid_key(double width, double height, double hole_diameter, double pitch) {
    return {{std::bit_cast<std::uint64_t>(width), std::bit_cast<std::uint64_t>(height),
             std::bit_cast<std::uint64_t>(hole_diameter), std::bit_cast<std::uint64_t>(pitch)}};
}

SharedPrefixCache SharedPrefixCache::fresh(bool on, bool allow_proofs) {
    SharedPrefixCache c;
    // An engaged `recent` is what marks the cache as on: shared_prefix_grid and ProofScope both
    // test it, so without it `allow_proofs` has no effect.
    if (on) c.recent.emplace();
    c.proof_allowed = allow_proofs;
    return c;
}

std::string grid_profile_line(const TrialGridProfile& p) {
    char buf[1024];
    // Thirteen counters of up to 20 digits take 260 characters, which with the names stays well
    // below the buffer size. The arguments must keep the order of the names in the text.
    std::snprintf(buf, sizeof buf,
                  "KV_GRID_PROFILE {\"trials\":%llu,\"prefix_builds\":%llu,\"prefix_inserts\":%llu,\"rolled_back\":%llu,"
                  "\"penalty_distance_checks\":%llu,\"shared_grid_creates\":%llu,\"shared_base_inserts\":%llu,"
                  "\"shared_prefix_checked\":%llu,\"shared_rebuilds\":%llu,\"shared_cow_clones\":%llu,"
                  "\"shared_detaches\":%llu,\"proof_hits\":%llu,\"proof_checks_saved\":%llu}",
                  static_cast<unsigned long long>(p.trials), static_cast<unsigned long long>(p.prefix_builds),
                  static_cast<unsigned long long>(p.prefix_inserts), static_cast<unsigned long long>(p.rolled_back),
                  static_cast<unsigned long long>(p.penalty_distance_checks),
                  static_cast<unsigned long long>(p.shared_grid_creates),
                  static_cast<unsigned long long>(p.shared_base_inserts),
                  static_cast<unsigned long long>(p.shared_prefix_checked),
                  static_cast<unsigned long long>(p.shared_rebuilds),
                  static_cast<unsigned long long>(p.shared_cow_clones),
                  static_cast<unsigned long long>(p.shared_detaches), static_cast<unsigned long long>(p.proof_hits),
                  static_cast<unsigned long long>(p.proof_checks_saved));
    return buf;
}

namespace {

// Stricter than == for zeros of opposite sign and looser for NaN, which equals itself here when
// the bits agree. This matches the memcmp in shared_prefix_grid.
bool same_bits(const OutlinePoint& a, const OutlinePoint& b) {
    return std::bit_cast<std::uint64_t>(a.x) == std::bit_cast<std::uint64_t>(b.x) &&
           std::bit_cast<std::uint64_t>(a.y) == std::bit_cast<std::uint64_t>(b.y);
}

[[maybe_unused]] bool all_same_bits(std::span<const OutlinePoint> a, std::span<const OutlinePoint> b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), same_bits);
}

// No placement test is made: the centres count as accepted already. They go in list order, so in
// an empty grid a stone's index is its place in the list.
void insert_all(ExactStoneGrid& g, std::span<const OutlinePoint> centres) {
    g.points.reserve(g.points.size() + centres.size());
    g.fixed_points.reserve(g.fixed_points.size() + centres.size());
    for (const OutlinePoint& p : centres) insert_stone_fixed4(g, p.x, p.y);
}

}  // namespace

ExactStoneGrid shared_prefix_grid(OutlineRunContext& ctx, double width, double height, double hole_diameter,
                                  double pitch, std::span<const OutlinePoint> centres) {
    ExactStoneGrid g = new_exact_grid(width, height, hole_diameter, pitch);
    if (!ctx.prefix_cache || !ctx.prefix_cache->recent) {
        insert_all(g, centres);
        return g;
    }
    SharedPrefixCache& cache = *ctx.prefix_cache;
    TrialGridProfile& profile = ctx.grid_profile;
    const GridKey key = make_grid_key(width, height, hole_diameter, pitch);
    const std::size_t n = centres.size();
    std::deque<GridKey>& recent = *cache.recent;

    // At most four bases are kept. A new key arriving at a full cache evicts the keys requested
    // longest ago until three remain, then takes the fourth place. Grids that still hold an
    // evicted base keep it alive through their shared pointer.
    if (!cache.bases.contains(key) && cache.bases.size() >= 4) {
        while (cache.bases.size() > 3) {
            if (recent.empty()) {
                cache.bases.clear();
                if (cache.proof_keys) cache.proof_keys->clear();
                break;
            }
            const GridKey old = recent.front();
            recent.pop_front();
            cache.bases.erase(old);
            // A proof is a statement about the base just dropped, so it goes with it.
            if (cache.proof_keys) cache.proof_keys->erase(old);
        }
    }
    // Taking the key out before appending it keeps it in the queue once, with the latest request
    // at the back.
    if (const auto it = std::find(recent.begin(), recent.end(), key); it != recent.end()) recent.erase(it);
    recent.push_back(key);

    bool proven = false;
    bool remember = false;
    if (cache.proof_keys) {
        // The scope's list is recognised by address and length, not by content. Another list under
        // the same key may replace or extend the base, so it cancels the proof.
        if (centres.data() == cache.proof_points.data() && n == cache.proof_points.size()) {
            proven = cache.proof_keys->contains(key);
            remember = true;
        } else {
            cache.proof_keys->erase(key);
        }
    }

    std::shared_ptr<SharedGridBase>& slot = cache.bases[key];
    if (!slot) slot = std::make_shared<SharedGridBase>();

    bool checked = false;
    if (proven) {
        // The scope's list is unchanged while it lasts, so the earlier match still holds. Checking
        // builds compare anyway, and a list that changed under the scope is compared in full.
#ifdef CORV_CHECK_PROOFS
        if (!all_same_bits(slot->source_points, centres)) proven = false;
#endif
    }
    if (proven) {
        if (slot->source_points.size() == n) {
            profile.add(&TrialGridProfile::proof_hits);
            profile.add(&TrialGridProfile::proof_checks_saved, n);
            checked = true;
        } else {
            cache.proof_keys->erase(key);
        }
    }
    if (!checked) {
        const std::size_t m = slot->source_points.size();
        profile.add(&TrialGridProfile::shared_prefix_checked, std::min(n, m));
        // Centres are the same bit for bit exactly when their bytes are (a centre is two doubles and
        // nothing between them), so the prefix is compared as one block.
        static_assert(sizeof(OutlinePoint) == 2 * sizeof(double));
        // A base longer than the list is replaced even when the list is its prefix, because the
        // grid must hold exactly n stones. Base 5 and list 7 with equal first five: two stones are
        // added. Base 7 and list 5: rebuilt. Testing m > n first also keeps memcmp within the
        // list.
        const bool differs =
            m > n || (m > 0 && std::memcmp(slot->source_points.data(), centres.data(), m * sizeof(OutlinePoint)) != 0);
        if (differs) {
            // A new object is put in the slot instead of clearing the old one, which earlier grids
            // may still be reading.
            slot = std::make_shared<SharedGridBase>();
            profile.add(&TrialGridProfile::shared_rebuilds);
        }
    }

    const std::size_t m = slot->source_points.size();
    if (m < n) {
        // The cache itself accounts for one owner; a higher count means some grid stands on this
        // base and must not see stones appended to it.
        if (slot.use_count() > 1) {
            slot = std::make_shared<SharedGridBase>(*slot);
            profile.add(&TrialGridProfile::shared_cow_clones);
        }
        SharedGridBase& b = *slot;
        if (b.points.capacity() < n) {
            // Room to grow: a base is extended call after call by a few stones and must not copy
            // itself each time.
            const std::size_t cap = std::max(n + n / 2, 2 * b.points.capacity());
            b.source_points.reserve(cap);
            b.points.reserve(cap);
            b.fixed_points.reserve(cap);
        }
        // The source list keeps the centres as given, unrounded, since the next call compares raw
        // input with it. Rounded values go to `points` and their integer units to `fixed_points`,
        // index for index.
        b.source_points.insert(b.source_points.end(), centres.begin() + static_cast<std::ptrdiff_t>(m), centres.end());
        for (std::size_t i = m; i < n; ++i) {
            const OutlinePoint p = centres[i];
            std::int64_t ux = 0;
            std::int64_t uy = 0;
            double rx = 0;
            double ry = 0;
            if (small_fixed4_rounded(p.x, ux, rx) && small_fixed4_rounded(p.y, uy, ry)) {
                // Field by field: the values are in registers, and a record put together first was
                // read back whole before its halves had been written.
                OutlinePoint& q = b.points.emplace_back();
                q.x = rx;
                q.y = ry;
                Fixed4Point& f = b.fixed_points.emplace_back();
                f.x = ux;
                f.y = uy;
            } else {
                const Fixed4Rounded x = fixed4_rounded(p.x);
                const Fixed4Rounded y = fixed4_rounded(p.y);
                b.points.push_back({x.rounded, y.rounded});
                b.fixed_points.push_back({x.units, y.units});
            }
        }
        // `m` tells where the new stones start; those before it were filed when the base was last
        // extended.
        file_base_stones(b, g, m);
        profile.add(&TrialGridProfile::shared_base_inserts, n - m);
    }
    // Recorded only here, once the base is known to match the whole list.
    if (remember && cache.proof_keys) cache.proof_keys->insert(key);

    g.base = slot;
    profile.add(&TrialGridProfile::shared_grid_creates);
    return g;
}

ExactStoneGrid& reset_trial_grid(OutlineRunContext& ctx, TrialGrid& trial) {
    TrialGridProfile& profile = ctx.grid_profile;
    const std::size_t p = trial.prefix.size();
    profile.add(&TrialGridProfile::trials);
    // Rollback needs a grid that holds at least the prefix (trials only append); anything else is
    // built again from the prefix.
    if (trial.use_shared && trial.grid && trial.grid->stone_count() >= p) {
        ExactStoneGrid& g = *trial.grid;
        const std::size_t total = g.stone_count();
        const std::size_t r = total - p;
        // Removing the newest stones must not reach into the shared base, so a grid whose base is
        // longer than the prefix is rebuilt first.
        if (g.base_count() > p) rebuild_exact_grid(g, &profile);
        while (g.stone_count() > p) remove_newest_stone(g);
        profile.add(&TrialGridProfile::rolled_back, r);
        return g;
    }
    if (trial.use_shared) {
        trial.grid = shared_prefix_grid(ctx, trial.width, trial.height, trial.diameter, trial.pitch, trial.prefix);
    } else {
        trial.grid = new_exact_grid(trial.width, trial.height, trial.diameter, trial.pitch);
        insert_all(*trial.grid, trial.prefix);
    }
    profile.add(&TrialGridProfile::prefix_builds);
    // Stones on a shared base were already counted as base inserts, so the prefix counts here only
    // when the grid owns it.
    if (!trial.grid->base) profile.add(&TrialGridProfile::prefix_inserts, p);
    return *trial.grid;
}

void reset_outline_caches(OutlineRunContext& ctx, ProofState saved) {
    if (!ctx.prefix_cache) return;
    SharedPrefixCache& cache = *ctx.prefix_cache;
    // The outer set is emptied because calls inside the closing scope may have changed bases it
    // had proofs for. Its list is restored, so the outer scope earns its proofs again after one
    // comparison each.
    if (saved.keys) saved.keys->clear();
    cache.proof_keys = std::move(saved.keys);  // the scope's set is released here
    cache.proof_points = saved.points;
}

ProofScope::ProofScope(OutlineRunContext& ctx, std::span<const OutlinePoint> stones) : ctx_(ctx) {
    if (!ctx_.prefix_cache || !ctx_.prefix_cache->recent || !ctx_.prefix_cache->proof_allowed) return;
    SharedPrefixCache& cache = *ctx_.prefix_cache;
    saved_.keys = std::move(cache.proof_keys);
    saved_.points = cache.proof_points;
    // A moved-from optional stays engaged, so emplace is what gives the scope an empty set of its
    // own.
    cache.proof_keys.emplace();
    cache.proof_points = stones;
    installed_ = true;
}

ProofScope::~ProofScope() {
    // A scope that installed nothing must not touch the cache, or it would wipe the proofs of the
    // scope around it.
    if (installed_) reset_outline_caches(ctx_, std::move(saved_));
}

}  // namespace corv
