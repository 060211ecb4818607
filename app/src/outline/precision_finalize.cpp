#include "outline/precision_finalize.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <utility>

#include "common/json.hpp"

#include "common/elapsed_time.hpp"
#include "common/exact_rounding.hpp"
#include "common/failure.hpp"
#include "common/int128.hpp"
#include "common/number_text.hpp"
#include "common/safe_hypot.hpp"
#include "common/stone_protection.hpp"

namespace corv {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;
using Paths = std::optional<std::vector<std::vector<PrecisionPathPoint>>>;

// `units` charges at once: the same count, the same cancel test and the same budget sentence as
// charging them one by one, for an inspection whose positions have not changed since it last ran.
std::expected<void, std::string> replay_charges(WorkMeter& meter, std::uint64_t units) {
    if (units == 0) return {};
    meter.units += units;
    if (is_cancelled(meter.cancel)) return fail("Native finalization cancelled");
    if (meter.units > kPrecisionWorkBudget) return fail("Native finalization work budget exceeded");
    return {};
}

json disabled_reply(const json& points) {
    json metrics = json::object();
    metrics["enabled"] = false;
    metrics["modified"] = 0;
    metrics["removed"] = 0;
    json reply = json::object();
    reply["metrics"] = std::move(metrics);
    reply["points"] = points;
    return reply;
}

// The request's points for a reply that keeps them as they are: taken over from an array the caller
// handed over when nothing else holds it, copied otherwise.
json kept_points(const PrecisionRequest& request) {
    const std::shared_ptr<json>& handed = request.handed_points;
    if (handed && handed.get() == request.points.get() && handed.use_count() == 2) return std::move(*handed);
    return *request.points;
}

json untouched_reply(const PrecisionRequest& request, const json& inspection, Clock::time_point started) {
    json metrics = json::object();
    metrics["changes"] = json::array();
    metrics["enabled"] = true;
    metrics["final"] = inspection;
    metrics["initial"] = inspection;
    metrics["maxDisplacementMM"] = 0;
    metrics["modified"] = 0;
    metrics["removed"] = 0;
    metrics["finalizationMS"] = elapsed_ms(started);
    json reply = json::object();
    reply["metrics"] = std::move(metrics);
    reply["points"] = kept_points(request);
    return reply;
}

// A copy of `stone` with its "x" and "y" replaced by doubles: one copy of its members, the two
// coordinates found walking back from the last member (they sort after nearly every other name)
// instead of two keyed look-ups.
json with_centre(const json& stone, double x, double y) {
    json moved = stone;
    bool set_x = false;
    bool set_y = false;
    if (auto* members = moved.get_ptr<json::object_t*>()) {
        for (auto it = members->rbegin(); it != members->rend(); ++it) {
            const std::string_view key = it->first;
            if (key < std::string_view("x")) break;
            if (key == "y") {
                it->second = y;
                set_y = true;
            } else if (key == "x") {
                it->second = x;
                set_x = true;
                break;
            }
        }
    }
    if (!set_x) moved["x"] = x;
    if (!set_y) moved["y"] = y;
    return moved;
}

json centre_object(const json& x, const json& y) {
    json c = json::object();
    c["x"] = x;
    c["y"] = y;
    return c;
}

// One stone the finalization moved, from `before` to `after`.
json stone_change(std::size_t id, json after, json before, double displacement, bool is_protected) {
    json change = json::object();
    change["after"] = std::move(after);
    change["before"] = std::move(before);
    change["displacementMM"] = displacement;
    change["id"] = static_cast<std::uint64_t>(id);
    change["protected"] = is_protected;
    return change;
}

// The reply of a finalization that ran to its end: the stones it moved and the largest move, the
// inspections after and before, and the points as they now stand.
json finished_reply(json changes, double largest, json final_report, json initial_report,
                    std::optional<json> cooperative, Clock::time_point started, json points) {
    json metrics = json::object();
    metrics["modified"] = static_cast<std::uint64_t>(changes.size());
    metrics["changes"] = std::move(changes);
    if (cooperative) metrics["cooperative"] = std::move(*cooperative);
    metrics["enabled"] = true;
    metrics["final"] = std::move(final_report);
    metrics["initial"] = std::move(initial_report);
    metrics["maxDisplacementMM"] = largest;
    metrics["removed"] = 0;
    metrics["finalizationMS"] = elapsed_ms(started);
    json reply = json::object();
    reply["metrics"] = std::move(metrics);
    reply["points"] = std::move(points);
    return reply;
}

// ---------------------------------------------------------------------------------------------
// The 0.0001 mm grid.

// Everything one grid finalisation owns. `version` counts position changes, so an inspection of
// unchanged positions is not computed twice.
struct GridWork {
    StoneSpan stones;
    const Paths* paths = nullptr;
    GridSettings settings;
    std::vector<UnitPoint> positions;
    std::vector<UnitPoint> starts;
    // Protection by stone, asked only where a stone may move: -1 not asked yet.
    std::vector<std::int8_t> protection;
    UnitCellGrid grid;  // every cell's list kept ascending, so the inspections can use it as it is
    std::vector<MoveOffset> offsets;
    WorkMeter meter;
    std::uint64_t version = 0;

    // The largest |dx| or |dy| of the offsets: how far from its start a stone's walk reaches.
    std::int64_t reach = 0;
    // grid_collision_bound of the settings (0: the walks take the 128-bit test).
    std::uint64_t collision_bound = 0;

    struct Inspection {
        json report;
        CollisionList collisions;
    };
    // Shared, so that asking again about unchanged positions copies no findings.
    std::shared_ptr<Inspection> last;
    std::uint64_t last_version = 0;
    std::uint64_t last_units = 0;
    // The stones moved since the last inspection, each once with its position then, so that the
    // next inspection tests only their pairs again. A stone is listed when its mark is `epoch`.
    std::vector<GridMove> moved_since;
    std::vector<std::uint32_t> moved_mark;
    std::uint32_t epoch = 1;

    void move(std::uint32_t index, UnitPoint to) {
        if (moved_mark.empty()) moved_mark.assign(positions.size(), 0);
        if (moved_mark[index] != epoch) {
            moved_mark[index] = epoch;
            moved_since.push_back(GridMove{index, positions[index]});
        }
        const PrecisionCellKey from = cell_of(grid, positions[index]);
        grid.cells.remove(from.column, from.row, index);
        positions[index] = to;
        const PrecisionCellKey into = cell_of(grid, to);
        grid.cells.insert_sorted(into.column, into.row, index);
        ++version;
    }

    bool is_protected(std::size_t i) {
        if (protection[i] < 0) protection[i] = is_protected_stone(stones[i]) ? 1 : 0;
        return protection[i] == 1;
    }
};

std::expected<std::shared_ptr<GridWork::Inspection>, std::string> inspect(GridWork& w) {
    if (w.last && w.last_version == w.version) {
        if (auto charged = replay_charges(w.meter, w.last_units); !charged)
            return std::unexpected(std::move(charged.error()));
        return w.last;
    }
    const std::uint64_t before = w.meter.units;
    auto ins = std::make_shared<GridWork::Inspection>();
    // After moves, the last inspection with the pairs of the moved stones tested again; otherwise
    // the inspection files the current positions for itself (by index rather than by hash): the
    // same cells with the same ascending lists as w.grid holds once the moves have built it.
    auto report = w.last && !w.moved_since.empty()
                      ? reinspect_grid_layout(w.positions, w.settings, w.meter, w.last->report, w.last->collisions,
                                              w.last_units, w.moved_since, w.grid, ins->collisions)
                      : inspect_grid_layout(w.positions, w.settings, w.meter, &ins->collisions);
    if (!report) return std::unexpected(std::move(report.error()));
    ins->report = std::move(*report);
    w.last = ins;
    w.last_version = w.version;
    w.last_units = w.meter.units - before;
    w.moved_since.clear();
    ++w.epoch;
    return ins;
}

// The report of an inspection for the reply: taken over when nothing else holds it any more.
json report_of(std::shared_ptr<GridWork::Inspection>&& ins) {
    std::shared_ptr<GridWork::Inspection> held = std::move(ins);
    if (held.use_count() == 1) return std::move(held->report);
    return held->report;
}

bool passes(const json& report) { return report.at("pass").get<bool>(); }

// The final inspection where the request asks to keep it: the positions are the final ones, and its
// report is inspect_grid_layout's of them (a reinspection's is the same). With `taken` (w's own
// positions, which the caller reads no more) they are moved instead of copied.
void keep_final_inspection(const PrecisionRequest& request, const GridWork& w, const GridWork::Inspection& final,
                           std::vector<UnitPoint>* taken = nullptr) {
    if (!request.keep_final_inspection) return;
    KnownGridInspection& kept = *request.keep_final_inspection;
    if (taken != nullptr) kept.positions = std::move(*taken);
    else kept.positions = w.positions;
    kept.settings = w.settings;
    kept.report = std::make_shared<const json>(final.report);
}

UnitPoint shifted(UnitPoint p, const MoveOffset& o) { return UnitPoint{p.x + o.dx, p.y + o.dy}; }

bool usable_position(const GridWork& w, UnitPoint p) {
    return !grid_outside(w.settings, p) && inside_paths(p, *w.paths);
}

// A stone that the 3 x 3 cells around some position of a walk can hold, with the cell it is filed
// under.
struct WalkNeighbour {
    std::uint32_t index = 0;
    UnitPoint at;
    PrecisionCellKey cell;
};

// One stone's walk over the offsets from its start. Positions do not change during it, so the
// stones it can meet are gathered once instead of asking the hash grid for nine cells at every
// offset: those of the cells around every position it can form, less the moving stone and any
// stone that no such position comes near enough to collide with.
struct Walk {
    std::vector<WalkNeighbour> near;
    // Every position of the walk lies in the start's cell, so `near` holds stones of its 3 x 3
    // cells only and no candidate's cell needs working out.
    bool one_cell = false;
};

void begin_walk(const GridWork& w, std::uint32_t moving, Walk& walk) {
    const UnitPoint start = w.starts[moving];
    walk.near.clear();
    const PrecisionCellKey lo = cell_of(w.grid, UnitPoint{start.x - w.reach, start.y - w.reach});
    const PrecisionCellKey hi = cell_of(w.grid, UnitPoint{start.x + w.reach, start.y + w.reach});
    walk.one_cell = lo == hi;
    // Nearer than d on an axis at no position: the pair's squared distance is at least the sum of
    // the squares of those gaps everywhere on the walk.
    const auto gap = [&](std::int64_t a, std::int64_t b) {
        const i128 d = static_cast<i128>(a) - b;
        const i128 g = (d < 0 ? -d : d) - w.reach;
        return g > 0 ? g : i128{0};
    };
    for (std::int64_t cx = lo.column - 1; cx <= hi.column + 1; ++cx) {
        for (std::int64_t cy = lo.row - 1; cy <= hi.row + 1; ++cy) {
            for (const std::uint32_t j : w.grid.cells.find(cx, cy)) {
                if (j == moving) continue;
                const UnitPoint at = w.positions[j];
                if (w.collision_bound != 0) {
                    const i128 gx = gap(at.x, start.x);
                    const i128 gy = gap(at.y, start.y);
                    if (gx >= (i128{1} << 32) || gy >= (i128{1} << 32) ||
                        gx * gx + gy * gy >= static_cast<i128>(w.collision_bound))
                        continue;
                }
                walk.near.push_back(WalkNeighbour{j, at, PrecisionCellKey{cx, cy}});
            }
        }
    }
}

// any_neighbour_collides over the cell_grid_neighbours of q, read from the walk's gathered stones:
// those filed within one cell of q's on both axes are the stones of its 3 x 3 cells that can
// collide with it.
bool walk_collides(const GridWork& w, UnitPoint q, const Walk& walk) {
    PrecisionCellKey home;
    if (!walk.one_cell) home = cell_of(w.grid, q);
    for (const WalkNeighbour& n : walk.near) {
        if (!walk.one_cell && (n.cell.column < home.column - 1 || n.cell.column > home.column + 1 || n.cell.row < home.row - 1 ||
                               n.cell.row > home.row + 1))
            continue;
        std::int64_t dx = 0;
        std::int64_t dy = 0;
        constexpr std::int64_t kNear = std::int64_t{1} << 31;
        if (w.collision_bound == 0 || __builtin_sub_overflow(q.x, n.at.x, &dx) ||
            __builtin_sub_overflow(q.y, n.at.y, &dy) || dx <= -kNear || dx >= kNear || dy <= -kNear || dy >= kNear) {
            if (grid_pair_collides(w.settings, q, n.at)) return true;
            continue;
        }
        // Less than 2^31 apart on each axis: d2 fits 64 bits.
        if (static_cast<std::uint64_t>(dx * dx) + static_cast<std::uint64_t>(dy * dy) < w.collision_bound) return true;
    }
    return false;
}

// The single-stone sweeps: for each colliding pair, the unprotected stone with the shorter first
// clearing offset from its start moves (the lower index on equal lengths).
std::expected<void, std::string> single_stone_sweeps(GridWork& w) {
    Walk walk;
    for (int sweep = 0; sweep < 4; ++sweep) {
        auto inspected = inspect(w);
        if (!inspected) return std::unexpected(std::move(inspected.error()));
        const GridWork::Inspection& ins = **inspected;
        bool moved = false;
        for (const auto& [a, b] : ins.collisions) {
            std::optional<std::pair<std::uint32_t, std::size_t>> best;  // stone, offset index
            for (const std::uint32_t s : {a, b}) {
                if (w.is_protected(s)) continue;
                if (!w.offsets.empty()) begin_walk(w, s, walk);
                for (std::size_t k = 0; k < w.offsets.size(); ++k) {
                    if (auto charged = charge_finalization_work(w.meter); !charged)
                        return std::unexpected(std::move(charged.error()));
                    const UnitPoint q = shifted(w.starts[s], w.offsets[k]);
                    if (!usable_position(w, q)) continue;
                    if (walk_collides(w, q, walk)) continue;
                    if (!best || w.offsets[k].length2 < w.offsets[best->second].length2) best.emplace(s, k);
                    break;
                }
            }
            if (best) {
                w.move(best->first, shifted(w.starts[best->first], w.offsets[best->second]));
                moved = true;
            }
        }
        if (!moved) break;
    }
    return {};
}

bool packed_and_free(const json& stone, GridWork& w) {
    if (!stone.is_object()) return false;
    const auto role = stone.find("placementRole");
    if (role == stone.end() || !role->is_string() || role->get_ref<const std::string&>() != "packed") return false;
    const auto manual = stone.find("perStoneManual59");
    if (manual != stone.end() && json_truthy(&*manual)) return false;
    return !w.is_protected(static_cast<std::size_t>(&stone - w.stones.data()));
}

// The two-stone pass: a packed stone steps to a position that collides with exactly one other
// packed stone, and that one steps aside too. Returns the "cooperative" summary.
std::expected<json, std::string> grid_pass(GridWork& w) {
    const std::uint64_t budget = static_cast<std::uint64_t>(w.offsets.size()) * w.offsets.size() * 2;
    std::uint64_t pair_tests = 0;
    json commits = json::array();
    std::vector<std::int8_t> packed(w.stones.size(), -1);  // asked only where needed
    auto eligible = [&](std::uint32_t i) {
        if (packed[i] < 0) packed[i] = packed_and_free(w.stones[i], w) ? 1 : 0;
        return packed[i] == 1 && w.positions[i] == w.starts[i];
    };

    struct Move {
        std::uint32_t u = 0;
        UnitPoint y;
        std::uint32_t v = 0;
        UnitPoint p;
        std::int64_t total = 0;
    };
    std::vector<std::uint32_t> near;
    bool out_of_budget = false;
    for (int sweep = 0; sweep < 4 && pair_tests < budget && !out_of_budget; ++sweep) {
        auto inspected = inspect(w);
        if (!inspected) return std::unexpected(std::move(inspected.error()));
        const GridWork::Inspection& ins = **inspected;
        if (passes(ins.report) || ins.collisions.empty()) break;
        bool moved = false;
        for (const auto& [a, b] : ins.collisions) {
            std::optional<Move> known;
            for (const std::uint32_t u : {a, b}) {
                if (out_of_budget) break;
                if (!eligible(u)) continue;
                for (const MoveOffset& ou : w.offsets) {
                    if (auto charged = charge_finalization_work(w.meter); !charged)
                        return std::unexpected(std::move(charged.error()));
                    if (known && ou.length2 >= known->total) break;
                    const UnitPoint y = shifted(w.starts[u], ou);
                    if (!usable_position(w, y)) continue;
                    cell_grid_neighbours(w.grid, y, near);
                    std::optional<std::uint32_t> partner;
                    bool several = false;
                    for (const std::uint32_t j : near) {
                        if (j == u || !grid_pair_collides(w.settings, y, w.positions[j])) continue;
                        if (partner) {
                            several = true;
                            break;
                        }
                        partner = j;
                    }
                    if (several || !partner || !eligible(*partner)) continue;
                    const std::uint32_t v = *partner;
                    for (const MoveOffset& ov : w.offsets) {
                        if (pair_tests >= budget) {
                            out_of_budget = true;
                            break;
                        }
                        const std::int64_t total = ou.length2 + ov.length2;
                        if (known && total > known->total) break;
                        if (auto charged = charge_finalization_work(w.meter); !charged)
                            return std::unexpected(std::move(charged.error()));
                        ++pair_tests;
                        const UnitPoint p = shifted(w.starts[v], ov);
                        if (!usable_position(w, p) || grid_pair_collides(w.settings, p, y)) continue;
                        cell_grid_neighbours(w.grid, p, near);
                        bool blocked = false;
                        for (const std::uint32_t j : near) {
                            if (j != u && j != v && grid_pair_collides(w.settings, p, w.positions[j])) {
                                blocked = true;
                                break;
                            }
                        }
                        if (blocked) continue;
                        if (!known || total < known->total) known = Move{u, y, v, p, total};
                        break;
                    }
                    if (out_of_budget) break;
                }
            }
            if (known) {
                w.move(known->u, known->y);
                w.move(known->v, known->p);
                json commit = json::object();
                commit["ids"] = json::array({known->u, known->v});
                commit["squaredGridMovement"] = known->total;
                commits.push_back(std::move(commit));
                moved = true;
            }
            if (pair_tests >= budget) {
                out_of_budget = true;
                break;
            }
        }
        if (!moved) break;
    }
    json summary = json::object();
    summary["attempted"] = true;
    summary["budget"] = budget;
    summary["commits"] = std::move(commits);
    summary["pairTests"] = pair_tests;
    return summary;
}

// The centres in units and whether each already lies on the grid, read in the same pass as the
// contract's stone checks.
struct GridCentres {
    std::vector<UnitPoint> units;
    std::vector<bool> on_grid;
    std::size_t off_grid = 0;  // centres not on the grid already
    // Every stone's centre as read_stone_center gives it: the caller's, or `own` when it read none.
    std::span<const StoneCentre> read;
    std::vector<StoneCentre> own;
};

// key > "size70a" as texts compare (unsigned bytes, then length), written out: the names met here
// differ from it in their first byte or two.
bool sorts_after_size70a(std::string_view key) {
    constexpr std::string_view kLast = "size70a";
    const std::size_t common = std::min(key.size(), kLast.size());
    for (std::size_t k = 0; k < common; ++k) {
        const auto a = static_cast<unsigned char>(key[k]);
        const auto b = static_cast<unsigned char>(kLast[k]);
        if (a != b) return a > b;
    }
    return key.size() > kLast.size();
}

// Whether a stone has a member "holeMM", "radius" or "size70a". Its members are held in name order,
// so one walk up to "size70a" answers all three.
bool has_mixed_radius_member(const json& stone) {
    const auto* members = stone.get_ptr<const json::object_t*>();
    if (members == nullptr) return false;
    for (const auto& member : *members) {
        const std::string_view key = member.first;
        // A name before "h" is none of the three and before "size70a": the next member decides.
        if (key.empty() || static_cast<unsigned char>(key.front()) < 'h') continue;
        if (key == "holeMM" || key == "radius" || key == "size70a") return true;
        if (sorts_after_size70a(key)) return false;
    }
    return false;
}

// `read`, when not empty, holds every stone's centre as read_stone_center gives it; `read_on_grid`
// says that each of them already equals its four-decimal rounding. The request's handed units, when
// they are those of the read centres, move into `centres`.
std::expected<void, std::string> check_grid_contract(PrecisionRequest& request, GridCentres& centres,
                                                     std::span<const StoneCentre> read, bool read_on_grid) {
    const double movement = request.max_movement_mm;
    if (request.schema != 1 || request.algorithm != kGridFinalizationAlgorithm || request.points == nullptr ||
        !request.points->is_array() || request.points->size() > kMaxPrecisionStones || !std::isfinite(movement) ||
        movement < 0.0 || movement > 1.0)
        return fail("Unsupported native finalization contract");
    if (request.paths && !precision_paths_usable(*request.paths))
        return fail("Unsupported native finalization contour domain");
    const StoneSpan stones = stones_of(*request.points);
    const bool known = read.size() == stones.size();
    // The centres were handed with the caller's word that no stone names a radius of its own.
    const bool single_radius = known && request.handed_single_radius;
    if (known && read_on_grid && request.handed_units.size() == stones.size()) {
        // Every centre is on the grid and converted already: only the stones' members are checked.
        for (std::size_t i = 0; i < (single_radius ? 0 : stones.size()); ++i) {
            if (has_mixed_radius_member(stones[i]))
                return fail("Mixed-radius finalization requires its separate native contract");
        }
        centres.units = std::move(request.handed_units);
        centres.on_grid.assign(stones.size(), true);
        centres.read = read;
        return {};
    }
    centres.units.reserve(stones.size());
    centres.on_grid.reserve(stones.size());
    if (!known) centres.own.reserve(stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        const json& stone = stones[i];
        if (!single_radius && has_mixed_radius_member(stone))
            return fail("Mixed-radius finalization requires its separate native contract");
        StoneCentre c;
        if (known) {
            c = read[i];
        } else {
            auto centre = read_stone_center(stone);
            if (!centre) return std::unexpected(std::move(centre.error()));
            c = *centre;
            centres.own.push_back(c);
        }
        const double rx = known && read_on_grid ? c.x : round_to_4_decimals(c.x);
        const double ry = known && read_on_grid ? c.y : round_to_4_decimals(c.y);
        centres.units.push_back(UnitPoint{mm_to_units(rx), mm_to_units(ry)});
        const bool on_grid = rx == c.x && ry == c.y;
        centres.on_grid.push_back(on_grid);
        if (!on_grid) ++centres.off_grid;
    }
    centres.read = known ? read : std::span<const StoneCentre>(centres.own);
    return {};
}

std::expected<json, std::string> finalize_grid_positions(PrecisionRequest request, WorkMeter& meter,
                                                         std::span<const StoneCentre> read, bool read_on_grid);

// ---------------------------------------------------------------------------------------------
// The fine-decimal path.

// The working stones' centres by cell, for gathering the stones around a position in index order.
class CentreIndex {
public:
    CentreIndex(std::span<const StoneCentre> centres, double cell) : centres_(centres.begin(), centres.end()) {
        cell_ = std::isfinite(cell) && cell > 0 ? cell : 1.0;
        cells_.reserve(centres_.size());
        for (std::size_t i = 0; i < centres_.size(); ++i) cells_[key(centres_[i])].push_back(static_cast<std::uint32_t>(i));
    }

    const StoneCentre& centre(std::size_t i) const { return centres_[i]; }

    void move(std::uint32_t i, StoneCentre to) {
        const auto it = cells_.find(key(centres_[i]));
        if (it != cells_.end()) {
            auto& list = it->second;
            list.erase(std::find(list.begin(), list.end(), i));
            if (list.empty()) cells_.erase(it);
        }
        centres_[i] = to;
        cells_[key(to)].push_back(i);
    }

    // Indices other than `skip` with |x - c.x| <= reach and |y - c.y| <= reach, ascending.
    void gather(StoneCentre c, double reach, std::size_t skip, std::vector<std::uint32_t>& out) const {
        out.clear();
        auto within = [&](std::size_t j) {
            return j != skip && std::fabs(centres_[j].x - c.x) <= reach && std::fabs(centres_[j].y - c.y) <= reach;
        };
        const double lo_x = std::floor((c.x - reach) / cell_) - 1, hi_x = std::floor((c.x + reach) / cell_) + 1;
        const double lo_y = std::floor((c.y - reach) / cell_) - 1, hi_y = std::floor((c.y + reach) / cell_) + 1;
        const double span = (hi_x - lo_x + 1) * (hi_y - lo_y + 1);
        if (!std::isfinite(span) || span > static_cast<double>(centres_.size())) {
            for (std::size_t j = 0; j < centres_.size(); ++j)
                if (within(j)) out.push_back(static_cast<std::uint32_t>(j));
            return;
        }
        for (auto cx = static_cast<std::int64_t>(lo_x); cx <= static_cast<std::int64_t>(hi_x); ++cx) {
            for (auto cy = static_cast<std::int64_t>(lo_y); cy <= static_cast<std::int64_t>(hi_y); ++cy) {
                const auto it = cells_.find(PrecisionCellKey{cx, cy});
                if (it == cells_.end()) continue;
                for (const std::uint32_t j : it->second)
                    if (within(j)) out.push_back(j);
            }
        }
        std::sort(out.begin(), out.end());
    }

private:
    PrecisionCellKey key(StoneCentre c) const {
        auto index = [](double v) {
            if (std::isnan(v)) return std::int64_t{0};
            return static_cast<std::int64_t>(std::clamp(v, -4e18, 4e18));
        };
        return PrecisionCellKey{index(std::floor(c.x / cell_)), index(std::floor(c.y / cell_))};
    }

    std::vector<StoneCentre> centres_;
    double cell_ = 1.0;
    std::unordered_map<PrecisionCellKey, std::vector<std::uint32_t>, PrecisionCellKeyHash> cells_;
};

// The double of the decimal v + units / 10000, v read as the decimal it denotes. A sum in doubles
// would land an ulp off (19.70031 - 0.0003 is 19.700010000000002), and on the exact-decimal path
// that ulp decides: a stone moved back exactly onto the pitch would still collide.
std::expected<double, std::string> shift_decimal(double v, std::int64_t units) {
    auto d = parse_exact_decimal(v);
    if (!d) return std::unexpected(std::move(d.error()));
    const std::uint32_t places = std::max<std::uint32_t>(d->places, 4);
    mpz_class scale;
    mpz_ui_pow_ui(scale.get_mpz_t(), 10, places - d->places);
    mpz_class step;
    mpz_ui_pow_ui(step.get_mpz_t(), 10, places - 4);
    const mpz_class sum = d->coefficient * scale + mpz_class(static_cast<long>(units)) * step;
    const std::string text = exact_decimal_text(sum.get_str(), places);
    double out = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (error != std::errc() || end != text.data() + text.size())
        return std::unexpected(std::string("Physical values and positions must be finite."));
    return out;
}

// shift_decimal(v, units), kept in `made` by units for one v.
std::expected<double, std::string> shifted_once(std::unordered_map<std::int64_t, double>& made, double v,
                                                std::int64_t units) {
    if (const auto it = made.find(units); it != made.end()) return it->second;
    auto out = shift_decimal(v, units);
    if (out) made.emplace(units, *out);
    return out;
}

bool candidate_rejected(const json& trial) {
    for (const json& k : trial.at("outside"))
        if (k == 0) return true;
    for (const json& finding : trial.at("pairs"))
        if (finding.at("a") == 0 || finding.at("b") == 0) return true;
    return false;
}

std::expected<json, std::string> finalize_fine_decimal(const PrecisionRequest& request, WorkMeter& meter,
                                                       Clock::time_point started) {
    const PhysicalSettings& o = request.options;
    const StoneSpan stones = stones_of(*request.points);
    const std::uint64_t units_before_initial = meter.units;
    // Every inspection below meets the request's values (the working stones start as copies, a
    // candidate moves one stone), so each is read once.
    ExactDecimalMemo memo;
    auto initial = inspect_exact_layout(stones, o, meter, memo);
    if (!initial) return std::unexpected(std::move(initial.error()));
    if (passes(*initial)) return untouched_reply(request, *initial, started);

    std::vector<json> working(stones.begin(), stones.end());
    std::vector<StoneCentre> starts;
    starts.reserve(stones.size());
    for (const json& stone : stones) {
        auto c = read_stone_center(stone);
        if (!c) return std::unexpected(std::move(c.error()));
        starts.push_back(*c);
    }
    const std::vector<MoveOffset> offsets = build_move_offsets(request.max_movement_mm);
    const double pitch = (o.diameter + o.hole_extra + o.gap) / std::sqrt(o.density / 100.0);
    CentreIndex index(starts, 2 * pitch);

    // The inspection of unchanged working stones is the last one again (the initial one at first:
    // the working stones start as copies of the request's).
    std::uint64_t version = 0;
    std::uint64_t last_version = 0;
    json last = *initial;
    std::uint64_t last_units = meter.units - units_before_initial;
    bool last_known = true;
    auto inspect_working = [&]() -> std::expected<json, std::string> {
        if (last_known && last_version == version) {
            if (auto charged = replay_charges(meter, last_units); !charged)
                return std::unexpected(std::move(charged.error()));
            return last;
        }
        const std::uint64_t before = meter.units;
        auto report = inspect_exact_layout(working, o, meter, memo);
        if (!report) return std::unexpected(std::move(report.error()));
        last = *report;
        last_version = version;
        last_units = meter.units - before;
        last_known = true;
        return report;
    };

    std::unordered_map<std::int64_t, double> shifted_x, shifted_y;
    std::vector<std::uint32_t> near;
    std::vector<json> trial;
    std::vector<json> neighbours;
    for (int sweep = 0; sweep < 4; ++sweep) {
        auto ins = inspect_working();
        if (!ins) return std::unexpected(std::move(ins.error()));
        std::vector<std::uint32_t> bad;
        std::vector<bool> listed(working.size(), false);
        auto list = [&](const json& k) {
            const auto i = k.get<std::uint64_t>();
            if (i < working.size() && !listed[i]) {
                listed[i] = true;
                bad.push_back(static_cast<std::uint32_t>(i));
            }
        };
        for (const json& k : ins->at("outside")) list(k);
        for (const json& finding : ins->at("pairs")) {
            list(finding.at("a"));
            list(finding.at("b"));
        }
        std::optional<double> required;
        if (!ins->at("pairs").empty()) required = json_required_mm(ins->at("pairs").front());

        bool moved = false;
        for (const std::uint32_t i : bad) {
            if (auto charged = charge_finalization_work(meter); !charged)
                return std::unexpected(std::move(charged.error()));
            if (is_protected_stone(stones[i])) continue;
            auto c = read_stone_center(working[i]);
            if (!c) return std::unexpected(std::move(c.error()));
            index.gather(*c, 2 * pitch, i, near);
            neighbours.clear();
            for (const std::uint32_t j : near) neighbours.push_back(working[j]);
            auto clear = can_place_at_centre(working[i], neighbours, o, meter);
            if (!clear) return std::unexpected(std::move(clear.error()));
            if (*clear) continue;

            auto c0 = read_stone_center(stones[i]);
            if (!c0) return std::unexpected(std::move(c0.error()));
            // The offsets share few distinct steps along each axis: each shifted value is made once.
            shifted_x.clear();
            shifted_y.clear();
            for (const MoveOffset& off : offsets) {
                if (auto charged = charge_finalization_work(meter); !charged)
                    return std::unexpected(std::move(charged.error()));
                auto x = shifted_once(shifted_x, c0->x, off.dx);
                if (!x) return std::unexpected(std::move(x.error()));
                auto y = shifted_once(shifted_y, c0->y, off.dy);
                if (!y) return std::unexpected(std::move(y.error()));
                const StoneCentre at{*x, *y};
                if (request.paths && !inside_paths_mm(at.x, at.y, request.paths)) continue;
                json candidate = working[i];
                candidate["x"] = at.x;
                candidate["y"] = at.y;
                trial.clear();
                trial.push_back(candidate);
                if (required) {
                    index.gather(at, 2 * *required, i, near);
                    for (const std::uint32_t j : near) trial.push_back(working[j]);
                } else {
                    for (std::size_t j = 0; j < working.size(); ++j)
                        if (j != i) trial.push_back(working[j]);
                }
                auto verdict = inspect_exact_layout(trial, o, meter, memo);
                if (!verdict) return std::unexpected(std::move(verdict.error()));
                if (candidate_rejected(*verdict)) continue;
                working[i] = std::move(candidate);
                index.move(i, at);
                ++version;
                moved = true;
                break;
            }
        }
        if (!moved) break;
    }

    auto final_inspection = inspect_working();
    if (!final_inspection) return std::unexpected(std::move(final_inspection.error()));
    if (!passes(*final_inspection)) return fail(kSpacingNotFinalizable);

    json changes = json::array();
    double largest = 0.0;
    for (std::size_t i = 0; i < working.size(); ++i) {
        const StoneCentre before = starts[i];
        const StoneCentre after = index.centre(i);
        if (after.x == before.x && after.y == before.y) continue;
        const double displacement = safe_hypot(after.x - before.x, after.y - before.y);
        if (displacement > largest) largest = displacement;
        changes.push_back(stone_change(i, centre_object(after.x, after.y), centre_object(before.x, before.y),
                                       displacement, false));
    }
    return finished_reply(std::move(changes), largest, std::move(*final_inspection), std::move(*initial),
                          std::nullopt, started, json(std::move(working)));
}

}  // namespace

std::vector<MoveOffset> build_move_offsets(double max_movement_mm) {
    const std::int64_t h = std::min(saturating_to_i64(std::floor(max_movement_mm * 10000.0)), kMaxMoveUnits);
    std::vector<MoveOffset> offsets;
    if (h <= 0) return offsets;
    for (std::int64_t dy = -h; dy <= h; ++dy) {
        for (std::int64_t dx = -h; dx <= h; ++dx) {
            const std::int64_t l2 = dx * dx + dy * dy;
            if (l2 > 0 && l2 <= h * h) offsets.push_back(MoveOffset{dx, dy, l2});
        }
    }
    std::sort(offsets.begin(), offsets.end(), [](const MoveOffset& a, const MoveOffset& b) {
        if (a.length2 != b.length2) return a.length2 < b.length2;
        if (a.dy != b.dy) return a.dy < b.dy;
        return a.dx < b.dx;
    });
    return offsets;
}

std::optional<double> json_required_mm(const json& finding) {
    if (!finding.is_object()) return std::nullopt;
    const auto it = finding.find("requiredMM");
    if (it == finding.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

std::expected<json, std::string> finalize_stone_positions(PrecisionRequest request, const CancelFlag& cancel) {
    WorkMeter meter{cancel, 1};
    return finalize_stone_positions_metered(std::move(request), meter);
}

std::expected<json, std::string> finalize_stone_positions_metered(PrecisionRequest request, WorkMeter& meter) {
    return finalize_grid_positions(std::move(request), meter, {}, false);
}

namespace {

std::expected<json, std::string> finalize_grid_positions(PrecisionRequest request, WorkMeter& meter,
                                                         std::span<const StoneCentre> read, bool read_on_grid) {
    const Clock::time_point started = Clock::now();
    if (is_cancelled(meter.cancel)) return fail("Native finalization cancelled");
    GridCentres centres;
    if (auto checked = check_grid_contract(request, centres, read, read_on_grid); !checked)
        return std::unexpected(std::move(checked.error()));
    if (!request.enabled) return disabled_reply(*request.points);

    GridWork w;
    w.stones = stones_of(*request.points);
    w.paths = &request.paths;
    w.meter = meter;
    // The caller's meter sees every unit charged, however the call ends.
    struct MeterSync {
        WorkMeter& caller;
        const WorkMeter& own;
        ~MeterSync() { caller.units = own.units; }
    } sync{meter, w.meter};
    auto settings = derive_grid_settings(request.options);
    if (!settings) return std::unexpected(std::move(settings.error()));
    w.settings = *settings;
    // The centres are the ones collect_stone_units gives, read once with the contract's checks.
    w.positions = std::move(centres.units);
    w.protection.assign(w.stones.size(), -1);

    // An inspection worked out ahead of exactly these positions and settings stands for the first:
    // it found what this one would find, and its units are charged here as an inspection asked
    // again charges them.
    if (const GridInspectionAhead* ahead = request.inspection_ahead.get();
        ahead != nullptr && ahead->report && ahead->settings == w.settings && ahead->positions == w.positions) {
        auto known = std::make_shared<GridWork::Inspection>();
        known->report = *ahead->report;
        known->collisions = ahead->collisions;
        w.last = std::move(known);
        w.last_version = w.version;
        w.last_units = ahead->units;
        ++w.epoch;
    }
    auto inspected = inspect(w);
    if (!inspected) return std::unexpected(std::move(inspected.error()));
    std::shared_ptr<GridWork::Inspection> initial = std::move(*inspected);
    if (!initial->report.at("outside").empty()) return fail("Finalized layout falls outside physical bounds.");
    const bool all_on_grid = centres.off_grid == 0;
    for (std::size_t i = 0; !all_on_grid && i < w.stones.size(); ++i) {
        if (!centres.on_grid[i] && w.is_protected(i)) return fail("Protected positions cannot be rounded automatically.");
    }
    if (passes(initial->report) && all_on_grid) {
        keep_final_inspection(request, w, *initial, &w.positions);
        return untouched_reply(request, initial->report, started);
    }
    // Only the moves start from the positions read: an untouched layout never copies them.
    w.starts = w.positions;

    // Only the moves read the cell grid (the inspections file the positions for themselves): a
    // layout that comes back untouched never builds it.
    w.grid = build_cell_grid(w.positions, w.settings.pitch);
    w.offsets = build_move_offsets(request.max_movement_mm);
    for (const MoveOffset& o : w.offsets) w.reach = std::max({w.reach, o.dx, -o.dx, o.dy, -o.dy});
    w.collision_bound = grid_collision_bound(w.settings);
    if (auto swept = single_stone_sweeps(w); !swept) return std::unexpected(std::move(swept.error()));

    std::optional<json> cooperative;
    auto settled = inspect(w);
    if (!settled) return std::unexpected(std::move(settled.error()));
    if (!passes((*settled)->report)) {
        auto summary = grid_pass(w);
        if (!summary) return std::unexpected(std::move(summary.error()));
        cooperative = std::move(*summary);
    }
    settled = {};
    auto finished = inspect(w);
    if (!finished) return std::unexpected(std::move(finished.error()));
    std::shared_ptr<GridWork::Inspection> final_inspection = std::move(*finished);
    if (!passes(final_inspection->report)) return fail(kSpacingNotFinalizable);
    keep_final_inspection(request, w, *final_inspection);
    w.last.reset();

    json points = json::array();
    points.get_ref<json::array_t&>().reserve(w.stones.size());
    json changes = json::array();
    double largest = 0.0;
    for (std::size_t i = 0; i < w.stones.size(); ++i) {
        const json& stone = w.stones[i];
        const double x = static_cast<double>(w.positions[i].x) / 10000.0;
        const double y = static_cast<double>(w.positions[i].y) / 10000.0;
        points.get_ref<json::array_t&>().push_back(with_centre(stone, x, y));
        // The request's own "x" and "y", as the contract check read them.
        const double dx = x - centres.read[i].x;
        const double dy = y - centres.read[i].y;
        const double displacement = safe_hypot(dx, dy);
        if (displacement == 0.0) continue;
        if (displacement > largest) largest = displacement;
        changes.push_back(stone_change(i, centre_object(x, y), centre_object(stone.at("x"), stone.at("y")),
                                       displacement, w.is_protected(i)));
    }
    // The final inspection can be the initial one itself (no stone moved): then it is copied once.
    json final_report = report_of(std::move(final_inspection));
    json initial_report = report_of(std::move(initial));
    return finished_reply(std::move(changes), largest, std::move(final_report), std::move(initial_report),
                          std::move(cooperative), started, std::move(points));
}

}  // namespace

std::expected<json, std::string> run_grid_finalization(const GridPassInput& in, std::vector<UnitPoint>& positions,
                                                       UnitCellGrid& grid, WorkMeter& meter) {
    GridWork w;
    w.stones = in.stones;
    w.paths = &in.paths;
    w.settings = in.settings;
    w.positions = std::move(positions);
    w.starts.assign(in.starts.begin(), in.starts.end());
    w.protection.assign(in.stones.size(), -1);
    // The pass keeps every cell's list ascending so that its inspections can read the grid as it is.
    w.grid = build_cell_grid(w.positions, in.settings.pitch);
    w.offsets.assign(in.offsets.begin(), in.offsets.end());
    w.meter = meter;
    auto summary = grid_pass(w);
    positions = std::move(w.positions);
    grid = std::move(w.grid);
    meter = w.meter;
    return summary;
}

std::expected<json, std::string> finalize_outline_layout(PrecisionRequest request, const CancelFlag& cancel) {
    return finalize_stone_positions(std::move(request), cancel);
}

namespace {

// has_at_most_four_decimals, keeping the centres it reads: when it holds, `out` has every stone's
// centre, so that the grid finaliser does not read the stones a second time.
std::expected<bool, std::string> on_grid_keeping_centres(const PhysicalSettings& options, StoneSpan stones,
                                                         std::vector<StoneCentre>& out) {
    auto options_on_grid = centres_have_at_most_four_decimals(options, {});
    if (!options_on_grid || !*options_on_grid) return options_on_grid;
    out.reserve(stones.size());
    for (const json& stone : stones) {
        auto c = read_stone_center(stone);
        if (!c) return std::unexpected(std::move(c.error()));
        if (!on_4_decimal_grid(c->x) || !on_4_decimal_grid(c->y)) {
            out.clear();
            return false;
        }
        out.push_back(*c);
    }
    return true;
}

// `given` is the request itself when the caller gives it up: the grid finaliser then takes it over
// (its handed points with it) instead of a copy. `read` holds every stone's centre when the caller
// has read them (or is empty).
std::expected<json, std::string> finalize_layout_of(const PrecisionRequest& request, PrecisionRequest* given,
                                                    WorkMeter& meter, std::span<const StoneCentre> read) {
    const Clock::time_point started = Clock::now();
    if (request.points == nullptr || !request.points->is_array())
        return fail("Unsupported native precision contract");
    if (!request.enabled) return disabled_reply(*request.points);
    const StoneSpan stones = stones_of(*request.points);
    if (read.size() != stones.size()) read = {};
    std::vector<StoneCentre> own;
    // Centres the caller found on the grid leave the settings alone to be checked.
    const bool handed_on_grid = !read.empty() && request.handed_units.size() == read.size();
    auto on_grid = read.empty()      ? on_grid_keeping_centres(request.options, stones, own)
                   : handed_on_grid ? centres_have_at_most_four_decimals(request.options, {})
                                    : centres_have_at_most_four_decimals(request.options, read);
    if (!on_grid) return std::unexpected(std::move(on_grid.error()));
    if (read.empty()) read = own;
    if (*on_grid) {
        PrecisionRequest grid_request = given != nullptr ? std::move(*given) : request;
        grid_request.algorithm = std::string(kGridFinalizationAlgorithm);
        // The grid finaliser's own meter, starting at 1 over the same cancel flag.
        WorkMeter grid_meter{meter.cancel, 1};
        // The decision found every read centre on the grid already.
        return finalize_grid_positions(std::move(grid_request), grid_meter, read, true);
    }
    return finalize_fine_decimal(request, meter, started);
}

}  // namespace

std::optional<GridInspectionAhead> inspect_grid_ahead(std::vector<UnitPoint> positions,
                                                      const PhysicalSettings& options, const CancelFlag& cancel) {
    auto settings = derive_grid_settings(options);
    if (!settings) return std::nullopt;
    GridInspectionAhead ahead;
    WorkMeter meter{cancel, 0};
    auto report = inspect_grid_layout(positions, *settings, meter, &ahead.collisions);
    if (!report) return std::nullopt;
    ahead.positions = std::move(positions);
    ahead.settings = *settings;
    ahead.report = std::make_shared<const json>(std::move(*report));
    ahead.units = meter.units;
    return ahead;
}

std::expected<json, std::string> finalize_layout(const PrecisionRequest& request, WorkMeter& meter) {
    return finalize_layout_of(request, nullptr, meter, {});
}

std::expected<json, std::string> finalize_layout(PrecisionRequest&& request, WorkMeter& meter) {
    return finalize_layout_of(request, &request, meter, {});
}

std::expected<json, std::string> finalize_layout(PrecisionRequest&& request, WorkMeter& meter,
                                                 std::span<const StoneCentre> centres) {
    return finalize_layout_of(request, &request, meter, centres);
}

std::expected<OutlineFinalization, std::string> finalize_outline_run(const json& stones,
                                                                     const PhysicalSettings& options,
                                                                     const CancelFlag& cancel) {
    auto request_for = [&](const json& points, std::string_view algorithm) {
        return make_precision_request(make_shared_json(points), options, true, algorithm);
    };
    OutlineFinalization out;
    auto before = inspect_outline_precision(request_for(stones, kPrecisionAlgorithm), cancel);
    if (!before) return std::unexpected(std::move(before.error()));
    out.before = std::make_shared<const json>(std::move(*before));
    auto finalized = finalize_outline_layout(request_for(stones, kGridFinalizationAlgorithm), cancel);
    if (!finalized) return std::unexpected(std::move(finalized.error()));
    out.finalized = std::make_shared<const json>(std::move(*finalized));
    auto after = inspect_outline_precision(request_for(out.finalized->at("points"), kPrecisionAlgorithm), cancel);
    if (!after) return std::unexpected(std::move(after.error()));
    out.after = std::make_shared<const json>(std::move(*after));
    return out;
}

}  // namespace corv
