#include "filled/field_fill_engine.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "common/exact_rounding.hpp"
#include "common/json.hpp"

#include "common/json_access.hpp"
#include "common/mask_bits.hpp"
#include "common/project_formats.hpp"
#include "common/scoped_workers.hpp"
#include "common/thread_heap.hpp"
#include "filled/field_fill_color.hpp"
#include "filled/field_fill_core.hpp"
#include "filled/field_fill_fields.hpp"
#include "filled/field_fill_placement.hpp"

namespace corv {
namespace {

using Clock = std::chrono::steady_clock;

// Stones a worker of the record takes at the least.
constexpr std::size_t kStonesPerWorkerRange = 1024;
// Stones of the record's blocks handed out beside the palette: small enough that the workers and
// the palette's thread end together, large enough that taking one is a small part of it.
constexpr std::size_t kStonesPerBlock = 128;
// What one stone's object takes of a heap: the object, its four members' tree nodes (the member's
// name and value beside the node's links) and its id's text object.
constexpr std::size_t kStoneMemberNodeBytes = 4 * sizeof(void*) + sizeof(std::string) + sizeof(nlohmann::json);
constexpr std::size_t kStoneHeapBytes = heap_chunk_bytes(sizeof(nlohmann::json::object_t)) +
                                        4 * heap_chunk_bytes(kStoneMemberNodeBytes) +
                                        heap_chunk_bytes(sizeof(std::string));
// How far ahead the stones' colouring asks for a stone's blocks.
constexpr std::size_t kStonesAhead = 8;

bool raster_fits(std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> mask, std::uint64_t W,
                 std::uint64_t H, std::size_t& pixels) {
    std::uint64_t n = 0;
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(W, H, &n) || __builtin_mul_overflow(n, std::uint64_t{4}, &bytes)) return false;
    pixels = static_cast<std::size_t>(n);
    return mask.size() >= n && rgba.size() >= bytes;
}

std::string source_color_id(const std::vector<nlohmann::json>& clusters, std::uint32_t color) {
    if (color < clusters.size()) {
        const nlohmann::json* id = member(clusters[color], "id");
        if (id != nullptr && id->is_string()) return id->get<std::string>();
    }
    return std::string(kSingleSourceColorId);
}

// `metrics` -> `final` -> `pass` is the boolean true (a missing member counts as null).
bool finalisation_passed(const nlohmann::json& result) {
    const nlohmann::json* metrics = member(result, "metrics");
    const nlohmann::json* final_report = metrics != nullptr ? member(*metrics, "final") : nullptr;
    const nlohmann::json* pass = final_report != nullptr ? member(*final_report, "pass") : nullptr;
    return is_true_boolean(pass);
}

}  // namespace

FilledV5Stages default_filled_v5_stages() {
    FilledV5Stages stages;
    stages.place = [](const PlacementFields& fields, std::uint64_t W, std::uint64_t H, const PhysicalSettings& physical,
                      double detail, const CancelFlag& cancel, std::size_t processors) {
        return place_nextgen_v5(fields, W, H, physical, detail, cancel, processors);
    };
    stages.finalize = finalize_filled_v5_layout;
    return stages;
}

std::expected<nlohmann::json, std::string> generate_filled_nextgen_v5(std::span<const std::uint8_t> rgba,
                                                                      std::span<const std::uint8_t> mask,
                                                                      std::uint64_t W, std::uint64_t H,
                                                                      const PhysicalSettings& physical, double detail,
                                                                      const nlohmann::json& color_settings,
                                                                      std::uint64_t job_id, const CancelFlag& cancel,
                                                                      double mask_prep_ms) {
    return generate_filled_nextgen_v5(rgba, mask, W, H, physical, detail, color_settings, job_id, cancel, mask_prep_ms,
                                      default_filled_v5_stages());
}

std::expected<nlohmann::json, std::string> generate_filled_nextgen_v5(
    std::span<const std::uint8_t> rgba, std::span<const std::uint8_t> mask, std::uint64_t W, std::uint64_t H,
    const PhysicalSettings& physical, double detail, const nlohmann::json& color_settings, std::uint64_t job_id,
    const CancelFlag& cancel, double mask_prep_ms, const FilledV5Stages& stages, WrittenStones* written) {
    const Clock::time_point start = Clock::now();
    if (nextgen_cancel_requested(cancel)) return std::unexpected(std::string(kNextGenCancelled));
    std::size_t pixels = 0;
    if (!raster_fits(rgba, mask, W, H, pixels)) return std::unexpected(std::string(kNextGenRasterMismatch));
    const std::span<const std::uint8_t> design = mask.first(pixels);
    const std::size_t processors =
        nextgen_worker_limit(stages.processors != 0 ? stages.processors : reported_processor_count());

    // Distance fields.
    const Clock::time_point fields_start = Clock::now();
    const PlacementParams params = placement_params(physical, W, H, detail);
    PlacementResult placement;
    double dist_ms = 0.0;
    {
        auto fields = compute_nextgen_v5_fields(design, W, H, params.sx, params.sy, params.r, params.t, cancel,
                                                processors);
        if (!fields) return std::unexpected(std::move(fields.error()));
        dist_ms = nextgen_elapsed_ms(fields_start, Clock::now());

        // Placement; the fields are released as soon as it is done.
        if (!stages.place) return std::unexpected(std::string("Native NextGen V4 placement unavailable"));
        const PlacementFields borrowed{design, fields->fill(), fields->edge, fields->hole ? &*fields->hole : nullptr,
                                       fields->wide ? &*fields->wide : nullptr};
        auto placed = stages.place(borrowed, W, H, physical, detail, cancel, processors);
        if (!placed) return std::unexpected(std::move(placed.error()));
        placement = std::move(*placed);
    }

    // Colour stage.
    const Clock::time_point color_start = Clock::now();
    ColorStageInput color_input;
    color_input.centres = placement.points;
    color_input.rgba = rgba.first(4 * pixels);
    color_input.mask = design;
    color_input.width = W;
    color_input.height = H;
    color_input.frame_width = physical.width;
    color_input.frame_height = physical.height;
    color_input.diameter = physical.diameter;
    color_input.pitch = params.P;
    // The stones' record. Every stone's object is a copy of one pattern with its values set in
    // place: a copy builds the four members' nodes in their order without comparing names or
    // rebalancing the tree, and the values keep the pattern's kinds (an unsigned colour, the id
    // text, two doubles).
    nlohmann::json stones = nlohmann::json::array();
    nlohmann::json::array_t& items = *stones.get_ptr<nlohmann::json::array_t*>();
    const std::size_t count = placement.points.size();
    // The centres written into the stones, handed to the finalisation beside them when every one
    // reads back as a valid centre (which the finalisation would otherwise read from each stone).
    std::vector<StoneCentre> centres;
    // Whether every centre lies on the 0.0001 mm grid, and the units of each: what the finalisation
    // would work out from the centres one after another, made in the same places.
    std::vector<UnitPoint> centre_units;
    nlohmann::json::object_t pattern;
    pattern.emplace("color", std::uint32_t{0});
    pattern.emplace("sourceColorId", std::string());
    pattern.emplace("x", 0.0);
    pattern.emplace("y", 0.0);
    // A stone's object, its centre and its units need only the placement: they are made in blocks
    // while the colour stage extracts its palette (where its workers would wait for this thread),
    // and a stone's colour and id are set in place once the stage has given them. Each block's
    // verdicts: bit 0 every centre valid, bit 1 every centre on the grid, bit 2 made.
    constexpr std::uint8_t kBlockMade = 4;
    FreeBlocks stone_blocks(count, kStonesPerBlock);
    std::vector<std::uint8_t> block_verdicts(stone_blocks.count(), 0);
    // When the palette alone settles the colours (one colour for every stone), the blocks still to
    // be made copy a pattern that carries them, and those made before are coloured in the same
    // round: the stones are then not visited again after the stage, nor the workers woken for it.
    // A block's colouring: 0 not made, 1 made without its colours, 2 coloured (or being coloured by
    // the one thread that took it from 1).
    constexpr std::uint8_t kBlockBare = 1;
    constexpr std::uint8_t kBlockColoured = 2;
    const std::unique_ptr<std::atomic<std::uint8_t>[]> block_colouring(
        new std::atomic<std::uint8_t>[stone_blocks.count()]{});
    nlohmann::json::object_t settled_pattern;
    std::atomic<bool> colours_settled{false};
    const auto block_range = [&](std::size_t b) {
        return ItemRange{b * kStonesPerBlock, std::min(count, (b + 1) * kStonesPerBlock)};
    };
    const auto prepare_stones = [&] {
        // Nulls first, each replaced by its stone: every block writes only its own places, so the
        // list is the same for any number of workers and blocks.
        items.resize(count);
        centres.resize(count);
        centre_units.resize(count);
    };
    // Copies the settled pattern once the colours are settled (read after the flag that publishes it).
    const auto make_block = [&](ItemRange range) {
        const bool coloured = colours_settled.load(std::memory_order_acquire);
        const nlohmann::json::object_t& copied = coloured ? settled_pattern : pattern;
        bool valid = true;
        bool on_grid = true;
        for (std::size_t i = range.begin; i < range.end; ++i) {
            items[i] = copied;
            nlohmann::json::object_t* const object = items[i].get_ptr<nlohmann::json::object_t*>();
            ask_heap_room_after(object, kStoneHeapBytes);
            auto member = std::next(object->begin(), 2);
            *(member++)->second.get_ptr<nlohmann::json::number_float_t*>() = placement.points[i].x;
            *member->second.get_ptr<nlohmann::json::number_float_t*>() = placement.points[i].y;
            const StoneCentre centre{placement.points[i].x, placement.points[i].y};
            valid = valid && std::isfinite(centre.x) && std::fabs(centre.x) <= kMaxStoneCoordinateMM &&
                    std::isfinite(centre.y) && std::fabs(centre.y) <= kMaxStoneCoordinateMM;
            centres[i] = centre;
            on_grid = on_grid && on_4_decimal_grid(centre.x) && on_4_decimal_grid(centre.y);
            centre_units[i] = UnitPoint{mm_to_units(centre.x), mm_to_units(centre.y)};
        }
        const std::size_t b = stone_blocks.index_of(range);
        block_verdicts[b] = static_cast<std::uint8_t>((valid ? 1 : 0) | (on_grid ? 2 : 0) | kBlockMade);
        return coloured;
    };
    // Sets the settled colour and id on a block made without them, unless another thread has.
    const auto colour_bare_block = [&](std::size_t b) {
        std::uint8_t state = kBlockBare;
        if (!block_colouring[b].compare_exchange_strong(state, kBlockColoured, std::memory_order_seq_cst)) return;
        const auto colour = *settled_pattern.begin()->second.get_ptr<const nlohmann::json::number_unsigned_t*>();
        const std::string& id = *std::next(settled_pattern.begin())->second.get_ptr<const std::string*>();
        const ItemRange range = block_range(b);
        for (std::size_t i = range.begin; i < range.end; ++i) {
            auto member = items[i].get_ptr<nlohmann::json::object_t*>()->begin();
            *(member++)->second.get_ptr<nlohmann::json::number_unsigned_t*>() = colour;
            *member->second.get_ptr<std::string*>() = id;
        }
    };
    // A block made beside the palette: a thread that made it bare colours it itself when the
    // colours were settled meanwhile, or leaves it to the sweep that follows the settling. Both
    // sides publish first and look second, in one total order, so at least one of them sees the
    // other.
    const auto make_round_block = [&](ItemRange range) {
        const std::size_t b = stone_blocks.index_of(range);
        if (make_block(range)) {
            block_colouring[b].store(kBlockColoured, std::memory_order_release);
            return;
        }
        block_colouring[b].store(kBlockBare, std::memory_order_seq_cst);
        if (colours_settled.load(std::memory_order_seq_cst)) colour_bare_block(b);
    };
    // Once the colours are settled, every thread that runs out of blocks to make shares out the
    // blocks made bare before, each looked at once.
    FreeBlocks bare_sweep(stone_blocks.count(), 1);
    const auto make_free_blocks = [&] {
        ItemRange range;
        while (stone_blocks.take(range)) make_round_block(range);
        if (!colours_settled.load(std::memory_order_seq_cst)) return;
        while (bare_sweep.take(range)) colour_bare_block(range.begin);
    };
    // The mask's bits for the record, made on a worker beside the palette when it runs.
    std::string mask_bits;
    bool mask_bits_made = false;
    bool centres_valid = true;
    bool centres_on_grid = true;
    // Sets the colour and id of every stone (making the blocks not made beside the palette) in at
    // most `workers` ranges; false when a worker failed (its sentence in `failure`).
    std::string failure;
    const auto finish_record_stones = [&](const ColorStageResult& color, std::size_t workers) {
        // The id of each colour, looked up once.
        std::vector<std::string> ids;
        ids.reserve(color.clusters.size());
        for (std::uint32_t c = 0; c < color.clusters.size(); ++c) ids.push_back(source_color_id(color.clusters, c));
        const std::string single_id =
            source_color_id(color.clusters, static_cast<std::uint32_t>(color.clusters.size()));
        // Sizing beside the palette may have failed part way: every list is sized again (a list
        // already at its size is left as it is).
        prepare_stones();
        // A block coloured beside the palette holds its colours already.
        const auto coloured = [&](std::size_t b) {
            return (block_verdicts[b] & kBlockMade) != 0 &&
                   block_colouring[b].load(std::memory_order_relaxed) == kBlockColoured;
        };
        const auto finish = [&](ItemRange range) {
            for (std::size_t b = stone_blocks.index_of(range); b * kStonesPerBlock < range.end; ++b) {
                const ItemRange block = block_range(b);
                if ((block_verdicts[b] & kBlockMade) == 0 && make_block(block)) continue;
                if (coloured(b)) continue;
                for (std::size_t i = block.begin; i < block.end; ++i) {
                    // A stone's blocks lie one after another in the heap of the thread that made
                    // it, most often another core's: asked for a few stones ahead, they come over
                    // side by side.
                    if (i + kStonesAhead < block.end) {
                        ask_lines_for_writing(items[i + kStonesAhead].get_ptr<nlohmann::json::object_t*>(),
                                              kStoneHeapBytes);
                    }
                    const std::uint32_t c = color.stone_colors[i];
                    auto member = items[i].get_ptr<nlohmann::json::object_t*>()->begin();
                    *(member++)->second.get_ptr<nlohmann::json::number_unsigned_t*>() = c;
                    *member->second.get_ptr<std::string*>() = c < ids.size() ? ids[c] : single_id;
                }
            }
        };
        // Ranges of whole blocks. A range that makes its stones here is about two thousand
        // instructions a stone, most of them its five allocations; one that only sets colours is
        // far less: a worker is woken only for a range long enough to repay it.
        const std::size_t block_count = stone_blocks.count();
        bool all_coloured = true;
        for (std::size_t b = 0; b < block_count && all_coloured; ++b) all_coloured = coloured(b);
        const std::size_t parts =
            std::min(block_count, std::clamp<std::size_t>(count / kStonesPerWorkerRange, 1, workers));
        std::vector<ItemRange> ranges;
        for (const ItemRange blocks : cut_into_ranges(block_count, std::max<std::size_t>(parts, 1))) {
            if (blocks.begin == blocks.end) continue;
            ranges.push_back(ItemRange{blocks.begin * kStonesPerBlock, std::min(count, blocks.end * kStonesPerBlock)});
        }
        if (all_coloured) {
            // Every stone took its colours beside the palette.
        } else if (ranges.size() > 1) {
            try {
                run_scoped_workers(ranges.size(), [&](std::size_t k) { finish(ranges[k]); });
            } catch (...) {
                failure = nextgen_worker_failure(std::current_exception());
                return false;
            }
        } else if (count > 0) {
            finish(ItemRange{0, count});
        }
        for (const std::uint8_t v : block_verdicts) {
            centres_valid = centres_valid && (v & 1) != 0;
            centres_on_grid = centres_on_grid && (v & 2) != 0;
        }
        return true;
    };

    // The finalisation's first inspection reads the centres alone. With a processor to spare it is
    // planned on this thread while the colour stage's workers make the gradient plane, and its parts
    // are inspected on those workers while this thread extracts the palette, where the stage would
    // leave them idle. The finalisation takes it only for exactly the positions and settings it
    // inspects; it is only a head start: when any of it fails, the finalisation inspects on its own.
    // The stones' blocks follow the parts on the workers, and this thread joins them once the
    // palette is extracted.
    std::shared_ptr<const GridInspectionAhead> inspection_ahead;
    std::expected<ColorStageResult, std::string> colored = std::unexpected(std::string());
    double color_ms = 0.0;
    bool stones_built = false;
    if (processors > 1 && !placement.points.empty()) {
        std::shared_ptr<GridInspectionParts> inspection_parts;
        // The stones' lists are sized beside the palette by the first worker (this thread's part
        // beside the gradient plane, the inspection's plan, is as long as the workers' already), or
        // by whoever comes first should it not start: 0 until then, 3 while being sized, 1 once
        // sized, 2 when they could not be (the stones are then all made after the colour stage).
        // The blocks wait for it, which they rarely do: each worker inspects its part first, this
        // thread extracts the palette.
        std::atomic<int> stones_sized{0};
        const auto size_stones = [&] {
            int state = 0;
            if (stones_sized.compare_exchange_strong(state, 3, std::memory_order_acq_rel)) {
                state = 2;
                try {
                    prepare_stones();
                    state = 1;
                } catch (...) {
                    // Left to the pass after the stage.
                }
                stones_sized.store(state, std::memory_order_release);
                stones_sized.notify_all();
            }
            while (state == 3) {
                stones_sized.wait(3, std::memory_order_acquire);
                state = stones_sized.load(std::memory_order_acquire);
            }
            return state == 1;
        };
        // A cancelled stage answers without its record: the blocks are left unmade.
        // Each thread's heap is given room for about its share of the stones first (and of the
        // blocks a faster thread takes over), so that the heaps grow once each instead of page by
        // page while nine threads fault in their first pages at once.
        const auto make_blocks_once_sized = [&] {
            if (nextgen_cancel_requested(cancel) || !size_stones()) return;
            const std::size_t share = (count + processors) / (processors + 1);
            reserve_thread_heap(kStoneHeapBytes * std::min(count, share + share / 2));
            make_free_blocks();
        };
        ColorStageTuning tuning{processors, nullptr};
        tuning.beside_planes = [&] {
            try {
                inspection_parts = plan_filled_v5_inspection(placement.points, inspection_physical(physical), processors);
            } catch (...) {
                inspection_parts = nullptr;
            }
        };
        // The round's pieces of fixed length (the lists' sizing, the inspection's parts, the mask's
        // bits) go to whichever thread asks first, this one included once the palette is extracted:
        // a worker the system starts late, behind another thread on its processor, then finds them
        // taken and leaves at once, where a piece of its own would have ended the round after all
        // the others. The inspection is planned in at most `processors` parts (a piece past them
        // inspects nothing).
        std::atomic<std::size_t> next_piece{0};
        const auto take_pieces = [&] {
            for (;;) {
                const std::size_t piece = next_piece.fetch_add(1, std::memory_order_relaxed);
                if (piece == 0) {
                    size_stones();
                } else if (piece <= processors) {
                    if (inspection_parts == nullptr) continue;
                    try {
                        inspect_filled_v5_part(*inspection_parts, piece - 1, cancel);
                    } catch (...) {
                        // The part stays unfinished, and with it the whole inspection ahead.
                    }
                } else if (piece == processors + 1) {
                    try {
                        mask_bits = pack_mask_bits_base64(design);
                        mask_bits_made = true;
                    } catch (...) {
                        // Made again after the finalisation.
                    }
                } else {
                    return;
                }
            }
        };
        tuning.beside_palette = [&](std::size_t) {
            take_pieces();
            make_blocks_once_sized();
        };
        // Once the palette settles every stone's colours, the blocks still to be made are made
        // coloured, and those made bare so far are coloured by the threads left without blocks to
        // make (their makers colour those they end after this).
        const auto settle_colours = [&](const ColorStageResult& settled) {
            if (count == 0 || settled.stone_colors.size() != count) return;
            const std::uint32_t c = settled.stone_colors.front();
            if (!std::all_of(settled.stone_colors.begin(), settled.stone_colors.end(),
                             [c](std::uint32_t other) { return other == c; })) {
                return;
            }
            settled_pattern = pattern;
            auto member = settled_pattern.begin();
            *(member++)->second.get_ptr<nlohmann::json::number_unsigned_t*>() = c;
            *member->second.get_ptr<std::string*>() = source_color_id(settled.clusters, c);
            colours_settled.store(true, std::memory_order_seq_cst);
        };
        tuning.after_palette = [&](const ColorStageResult* settled) {
            if (settled != nullptr && !nextgen_cancel_requested(cancel)) settle_colours(*settled);
            take_pieces();
            make_blocks_once_sized();
        };
        try {
            colored = color_nextgen_v5(color_input, color_settings, cancel, tuning);
            color_ms = nextgen_elapsed_ms(color_start, Clock::now());
            if (inspection_parts != nullptr) {
                try {
                    inspection_ahead = merge_filled_v5_inspection(*inspection_parts);
                } catch (...) {
                    inspection_ahead = nullptr;
                }
            }
            if (colored) stones_built = finish_record_stones(*colored, processors);
        } catch (...) {
            return std::unexpected(nextgen_worker_failure(std::current_exception()));
        }
    } else {
        colored = color_nextgen_v5(color_input, color_settings, cancel, ColorStageTuning{processors, nullptr});
        color_ms = nextgen_elapsed_ms(color_start, Clock::now());
        if (colored) stones_built = finish_record_stones(*colored, processors);
    }
    if (!colored) return std::unexpected(std::move(colored.error()));
    if (!stones_built) return std::unexpected(std::move(failure));
    ColorStageResult& color = *colored;

    // Exact finalisation.
    const Clock::time_point finalize_start = Clock::now();
    PrecisionRequest request;
    request.schema = 1;
    request.algorithm = std::string(kPrecisionAlgorithm);
    // Handed over: an untouched layout comes back in the reply without a copy. The finalisation
    // reads the handed stones and never changes them: the very array it was handed comes back only
    // when it kept every stone as it was made.
    const void* made = &items;
    auto handed = std::make_shared<nlohmann::json>(std::move(stones));
    request.points = handed;
    request.handed_points = std::move(handed);
    if (centres_valid) {
        request.handed_centres = std::move(centres);
        if (centres_on_grid) request.handed_units = std::move(centre_units);
        // Every stone is the pattern's four members.
        request.handed_single_radius = true;
    }
    request.inspection_ahead = std::move(inspection_ahead);
    request.options = inspection_physical(physical);
    request.enabled = true;
    request.max_movement_mm = kNextGenMaxMovementMM;
    if (!stages.finalize) return std::unexpected(std::string("Native NextGen V4 finalization unavailable"));
    auto finalized = stages.finalize(std::move(request), cancel);
    if (!finalized) return std::unexpected(std::move(finalized.error()));
    if (!finalisation_passed(*finalized)) return std::unexpected(std::string(kNextGenPrecisionFailed));
    const double finalize_ms = nextgen_elapsed_ms(finalize_start, Clock::now()) + placement.exact_ms;

    if (!mask_bits_made) mask_bits = pack_mask_bits_base64(design);

    const bool original = read_color_stage_settings(color_settings).original;
    nlohmann::json source_settings = color_settings;
    nlohmann::json clusters(color.clusters);
    if (source_settings.is_object() && !color.clusters.empty()) source_settings["clusters"] = clusters;

    const double total_ms = mask_prep_ms + nextgen_elapsed_ms(start, Clock::now());
    nlohmann::json record = nlohmann::json::object();
    // The finalised points move into the record; the reply is read no further for them.
    nlohmann::json finalized_points;
    if (finalized->is_object()) {
        if (const auto points = finalized->find("points"); points != finalized->end()) {
            finalized_points = std::move(*points);
        }
    }
    if (written != nullptr && finalized_points.get_ptr<const nlohmann::json::array_t*>() == made &&
        placement.points.size() == count && color.stone_colors.size() == count) {
        // Each stone is the pattern with the placement's centre and the colour stage's colour set.
        written->stones = made;
        written->centres = std::move(placement.points);
        written->colors = std::move(color.stone_colors);
    }
    record["stones"] = std::move(finalized_points);
    record["palette"] = color.palette;
    record["w"] = W;
    record["h"] = H;
    record["maskBits"] = std::move(mask_bits);
    // Every placing stage stops at the limit, so a full layout is one that was cut off there.
    record["outlineWarning"] =
        count >= kNextGenMaxStones ? std::string(kNextGenStoneLimitWarning) : std::string();
    record["precision57b"] = member_or_null(*finalized, "metrics");
    record["colorAnalysis"] = nlohmann::json{{"clusters", std::move(clusters)}, {"detectedRegime", color.detected_regime}};
    record["sourceColorSettings"] = std::move(source_settings);
    record["geometryMetrics"] = nlohmann::json{{"removedIsolated", 0}, {"engine", kNextGenEngine}};
    record["nativeJobId"] = job_id;
    record["nativeContract"] = kFilledEditorContract;
    record["qaEngine"] = kNextGenEngine;
    record["v4OriginalApplied"] = original;
    record["preservePalette70"] = original;
    record["qaEngineTimings"] = nlohmann::json{{"maskPrepMs", finite_or_null(mask_prep_ms)},
                                               {"distContourMs", finite_or_null(dist_ms)},
                                               {"placementMs", finite_or_null(placement.seed_ms)},
                                               {"colorMs", finite_or_null(color_ms)},
                                               {"finalizeMs", finite_or_null(finalize_ms)},
                                               {"totalEngineMs", finite_or_null(total_ms)}};
    return record;
}

}  // namespace corv
