#pragma once
// The ordinary drop context: one layout of uniformly sized stones prepared once for the many
// placement questions of a drag, a drop or an import check. It holds the stones that stay where
// they are in a stone index, the physical settings with the effective gap and the pitch, the exact
// math that lets clearance tests decide in decimal integers without re-reading every coordinate,
// the trigonometry cache and the switches of the colour-math profile, and the caller's cancel flag.
//
// A context is built (`build_ordinary_drop_context`), profiled once (`init_drop_context`) and then
// only read, by any number of threads; the exact-frame cache and the trigonometry cache grow behind
// their own locks, held only for a lookup or an insertion.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/exact_decimal.hpp"
#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "common/poisonable_mutex.hpp"
#include "editing/drop_stone_index.hpp"
#include "outline/precision_contract.hpp"

namespace corv {

inline constexpr std::size_t kMaxDropContextPoints = 100'000;
inline constexpr std::size_t kMaxDropTrigEntries = 8192;
inline constexpr std::size_t kMaxDropDecimalEntries = 4096;
inline constexpr std::size_t kMaxDropExactFrames = 330;
inline constexpr double kMaxDropWidth = 600;
inline constexpr double kMaxDropDiameter = 12;
inline constexpr double kMaxDropHoleExtra = 2;
inline constexpr double kMaxDropGap = 10;
inline constexpr double kMaxDropDensity = 1000;

inline constexpr std::string_view kDropCancelledText = "Native drop cancelled";
inline constexpr std::string_view kUnsupportedDropContextText = "Unsupported ordinary drop context";
inline constexpr std::string_view kInvalidDropCoordinateText = "Invalid source drop coordinate";
inline constexpr std::string_view kNonUniformDropText =
    "Ordinary drop context requires uniform supported coordinates; mixed editing uses its separate contract";
inline constexpr std::string_view kUnsupportedDropProfileText = "Unsupported native drop math profile";

// ---------------------------------------------------------------------------------------------
// Trigonometry cache: exact sine, cosine and arccosine results by the argument's bit pattern
// (+0 and -0 are two keys). At most 8192 entries, no eviction; only successes are stored.

enum class DropTrigKind : std::uint8_t { cosine, sine, arccosine };

struct DropTrigKey {
    DropTrigKind kind = DropTrigKind::cosine;
    std::uint64_t bits = 0;
    bool operator==(const DropTrigKey&) const = default;
};

struct DropTrigKeyHash {
    SeededIdHash seeded;  // a seed per map
    std::size_t operator()(const DropTrigKey& key) const noexcept;
};

struct DropTrigCache {
    PoisonableMutex mutex;
    std::unordered_map<DropTrigKey, double, DropTrigKeyHash> entries;  // guarded by mutex
    std::uint64_t hits = 0;                                            // guarded by mutex
    std::uint64_t misses = 0;                                          // guarded by mutex
};

struct DropTrigStats {
    std::uint64_t entries = 0;
    std::uint64_t hits = 0;
    std::uint64_t misses = 0;
};

// The stored value (one hit) or nothing (one miss).
std::expected<std::optional<double>, std::string> lookup_drop_trig(DropTrigCache& cache, DropTrigKind kind, double x);
// Stores while the cache holds fewer than 8192 entries; a value another task stored meanwhile for
// the same key is replaced (it is the same value).
std::expected<void, std::string> store_drop_trig(DropTrigCache& cache, DropTrigKind kind, double x, double value);
std::expected<DropTrigStats, std::string> read_drop_trig_stats(DropTrigCache& cache);

// ---------------------------------------------------------------------------------------------
// Exact math.

// grid: candidate centres are rounded to 0.0001 mm before an exact test; fine: used as they are;
// unavailable: setting up the exact math failed and every exact test answers the kept sentence.
enum class DropRoundingMode : std::uint8_t { grid, fine, unavailable };

// Exact frames by decimal scale, shared by reference among the checks that use them.
struct DropFrameCache {
    PoisonableMutex mutex;
    std::unordered_map<std::uint32_t, std::shared_ptr<const ExactDecimalFrame>> frames;  // guarded by mutex
};

struct DropExactMath {
    // Exact decimals of the layout's coordinates by bit pattern; complete when the build ends and
    // read without a lock afterwards.
    IdMap<ExactDecimal> decimals;
    PhysicalSettings settings;  // effective gap
    std::unique_ptr<DropFrameCache> frames = std::make_unique<DropFrameCache>();
    std::uint32_t base_scale = 0;  // max(5, places of the six settings)
    DropRoundingMode mode = DropRoundingMode::unavailable;
    std::string unavailable_reason;
};

// Never fails: a failure becomes the unavailable mode with its sentence.
DropExactMath init_drop_exact_math(const PhysicalSettings& settings);
// Whether a drop context made with these settings (the page's, before the gap floor) judges a
// candidate centre after rounding it to the 0.0001 mm grid rather than as given. The editor actions'
// answers keep their plain numbers; a project that keeps an aligned or duplicated stone keeps the
// rounded centre in that case, or its save check later meets a position no check judged.
bool drop_check_rounds_to_grid(const PhysicalSettings& given);
// The kept decimal of the value's bit pattern, else parse_exact_decimal of it (not kept).
std::expected<ExactDecimal, std::string> exact_coordinate_decimal(const DropExactMath& math, double value);

// ---------------------------------------------------------------------------------------------
// The context.

struct OrdinaryDropContext {
    DropExactMath exact;
    PhysicalSettings settings;  // the given settings with the effective gap in place of `gap`
    std::unique_ptr<DropTrigCache> trig = std::make_unique<DropTrigCache>();
    double hole_radius = 0;  // mm
    double pitch = 0;        // the least centre distance, mm; also the index's cell size
    DropStoneIndex index;    // the unselected stones as {x, y, id}
    CancelFlag cancel;
    bool exact_switch = false;     // a rounded colour-math profile: correctly rounded trigonometry
    bool portable_switch = false;  // a portable colour-math profile
    bool fine_position = false;    // replies keep unrounded coordinates: the check judges them so
};

// The centre the context's clearance test judges for a candidate coordinate: on the 0.0001 mm grid
// the rounded value, otherwise the value itself. The checks meet the context's stones and a call's
// earlier changes as given, never rounded, because the page keeps the numbers it sent. A caller that
// keeps the stones it checks at their judged centres passes the judged copies into the check, so
// that each is also judged against the others where they will be kept: a stone kept at a plain sum
// the check rounded would lie where no check looked.
double judged_drop_coordinate(const OrdinaryDropContext& context, double value);
// A copy of the change whose floating "x" and "y" are the judged coordinates (integers and other
// members as they are).
nlohmann::json judged_drop_change(const OrdinaryDropContext& context, const nlohmann::json& change);

// `points` are stone objects (numeric `x`, `y`; no `radius` or `size70a`), `selected` indices of
// the stones being moved (checked like the others but not indexed), `settings` as given.
std::expected<OrdinaryDropContext, std::string> build_ordinary_drop_context(StoneSpan points,
                                                                            std::span<const std::uint64_t> selected,
                                                                            const PhysicalSettings& settings,
                                                                            CancelFlag cancel);

// The members of one point the context reads, found on one walk over its members (none for a
// value that is not an object). `hole_diameter` is not read by the context: it is there for a
// caller that checks stones for sizes of their own on the same walk.
struct DropPointMembers {
    const nlohmann::json* x = nullptr;
    const nlohmann::json* y = nullptr;
    bool radius = false;
    bool size70a = false;
    bool hole_diameter = false;
};
DropPointMembers read_drop_point_members(const nlohmann::json& point);

// Points read for a context on a walk the caller makes over them anyway: the centre of every point
// up to the first one the context refuses, each with its index as id, and that point's sentence.
struct DropPointsRead {
    std::vector<IndexedStone> centres;
    std::string_view refusal;  // empty while every point so far was read
};
// Appends the point's centre, or keeps the sentence that refuses it and answers false.
bool read_drop_point(DropPointsRead& read, const DropPointMembers& point);

// build_ordinary_drop_context of `point_count` points that were read into `read` in order (all of
// them, or up to the refused one): the same context and the same sentences in the same order,
// without walking the points again.
std::expected<OrdinaryDropContext, std::string> build_ordinary_drop_context(std::size_t point_count,
                                                                            DropPointsRead read,
                                                                            std::span<const std::uint64_t> selected,
                                                                            const PhysicalSettings& settings,
                                                                            CancelFlag cancel);

// The request's colour-math profile name (empty: none): sets the two switches and empties the
// trigonometry cache. An unknown name changes nothing.
std::expected<void, std::string> init_drop_context(OrdinaryDropContext& context, std::string_view profile);

}  // namespace corv
