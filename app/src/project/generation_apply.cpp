#include "project/generation_apply.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.hpp"

#include "color/image_color_mapping.hpp"
#include "common/elapsed_time.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/record_text_writer.hpp"
#include "common/project_formats.hpp"
#include "common/scoped_workers.hpp"
#include "common/thread_heap.hpp"
#include "document/format_check.hpp"
#include "document/rounded_profile.hpp"
#include "document/save_validation.hpp"
#include "document/shared_array.hpp"
#include "outline/precision_contract.hpp"
#include "outline/precision_request.hpp"
#include "project/owned_apply_support.hpp"

namespace corv {
namespace generation_apply_steps {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPolicyChanged = "Native generation policy changed";
constexpr std::string_view kKeepAnchor = "__keepAnchor59";

// The constants a layout mode's generation is recorded with.
struct GenerationMode {
    std::string_view contract;
    std::string_view kernel;
    std::string_view method;
    std::string_view partition;
};

constexpr GenerationMode kFilledMode{"prepared-filled-editor70z-v1", "integrated-packed70w-v1",
                                     "inherited70j-area-v1", "prepared-native-filled-editor70z-v1"};
constexpr GenerationMode kOutlineMode{"prepared-native-outline-editor70z-v1", "outline-generation70w-v1",
                                      "ordered-outer-outline70w-v1", "prepared-native-outline-editor70z-v1"};
constexpr GenerationMode kContourMode{"prepared-native-contour-editor70z-v1", "contour-generation70w-v1",
                                      "ordered-source-contours70w-v1", "prepared-native-contour-editor70z-v1"};


std::string_view layout_mode_of(const json& options) {
    const json* mode = member(options, "mode");
    if (mode != nullptr && mode->is_string()) return mode->get_ref<const std::string&>();
    return {};
}

const GenerationMode& generation_mode_for(std::string_view layout_mode) {
    if (layout_mode == "outline") return kOutlineMode;
    if (layout_mode == "contour") return kContourMode;
    return kFilledMode;
}

// Whether the captured views still point into the very document the session holds, at the
// members of its body. The session never writes a document that someone else holds (it copies it
// first), and the job has held these views since it began, so that document is the value begin
// read, unchanged, under the same body path: reading the editing source again would give the
// captured one back (the read depends on that value, its body path and the colour alone).
bool views_are_session_values(const DocumentSession& session, const EditingSource& captured) {
    if (!session.document) return false;
    auto body = resolve_session_body(session);
    if (!body) return false;
    const auto same = [&](const SharedJson& view, std::string_view key) {
        return view && view.get() == member(**body, key) && !view.owner_before(session.document) &&
               !session.document.owner_before(view);
    };
    return same(captured.stones, "stones") && same(captured.layers, "layers") && same(captured.source, "source");
}

bool editing_sources_equal(const EditingSource& now, const EditingSource& captured) {
    return shared_json_equal(now.options, captured.options) &&
           shared_json_equal(now.color_settings, captured.color_settings) &&
           now.color_math_profile == captured.color_math_profile && shared_arrays_equal(now.stones, captured.stones) &&
           shared_arrays_equal(now.layers, captured.layers);
}

// A stone centre keyed by the exact bits of its coordinates as doubles (integers converted), so
// 10 and 10.0 meet while -0.0 and 0.0 stay apart.
struct CentreKey {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    bool operator==(const CentreKey&) const = default;
};

struct CentreKeyHash {
    std::size_t operator()(const CentreKey& key) const noexcept {
        std::uint64_t h = key.x * 0x9E3779B97F4A7C15ULL;
        h ^= key.y + 0x7F4A7C159E3779B9ULL + (h << 6) + (h >> 2);
        return static_cast<std::size_t>(h);
    }
};

std::optional<CentreKey> centre_key_of(const json& stone) {
    const json* x = member(stone, "x");
    const json* y = member(stone, "y");
    if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) return std::nullopt;
    return CentreKey{std::bit_cast<std::uint64_t>(x->get<double>()), std::bit_cast<std::uint64_t>(y->get<double>())};
}

// Each retained stone's position by its centre; of two records with one centre the later wins.
std::unordered_map<CentreKey, std::size_t, CentreKeyHash> index_retained_stones_by_centre(const json& stones) {
    std::unordered_map<CentreKey, std::size_t, CentreKeyHash> index;
    if (!stones.is_array()) return index;
    index.reserve(stones.size());
    for (std::size_t i = 0; i < stones.size(); ++i) {
        if (auto key = centre_key_of(stones[i])) index.insert_or_assign(*key, i);
    }
    return index;
}

struct StampedStones {
    json records = json::array();
    // 1: the stone carried the keep mark (bytes: workers write their own). This and the marks below
    // are left unset by their making and written by the stamping, every place of each chunk it
    // stamps, so that nobody fills them first; they are read only when every chunk was stamped.
    std::unique_ptr<std::uint8_t[]> kept;
    bool valid = true;               // every stone passed the generated-stone check; else nothing is owed
    // Each record's centre as the save check reads it, when every record read and none has a radius
    // of its own; else empty.
    std::vector<StoneCentre> centres;
    // With `centres`, when every one lies on the 0.0001 mm grid, their units (grid_units_of each);
    // else empty.
    std::vector<UnitPoint> units;
    // For each new record, the first new record that the worker stamping it met (its own position
    // when it is that one), and 1 where the record has that one's names and scalar kinds: a record of
    // the same names as that first one has the same names as any record the first one has. kNoRecord
    // for kept records and for the records of a worker whose first new record has a member that is
    // not a scalar.
    static constexpr std::uint32_t kNoRecord = UINT32_MAX;
    std::unique_ptr<std::uint32_t[]> range_first;
    std::unique_ptr<std::uint8_t[]> as_range_first;
    // The document text of each chunk of the shared array's cut whose records are all new, as the
    // stamping worker wrote it; empty for the others.
    std::vector<std::string> chunk_texts;
    // For each text of chunk_texts, the bytes its escapes add inside a JSON string, counted while
    // the stamping worker still holds it in its cache (json_string_escape_bytes); 0 for an empty one.
    std::vector<std::size_t> chunk_escapes;
    bool format_passes = false;  // every record passes the document format's stone check
    bool scalar_records = false;  // every record is an object of strings, numbers, booleans or null
};

// The generated-stone check of one stone whose centre members are `centre`: an object with finite
// "x" and "y" and an integer "color" within the palette.
bool invalid_generated_stone(const json& stone, const StoneCentreMembers& centre, std::size_t palette_size) {
    const json* color = centre.color;
    const bool color_ok = color != nullptr && color->is_number_integer() &&
                          (color->is_number_unsigned() ? color->get<std::uint64_t>() < palette_size
                                                       : color->get<std::int64_t>() >= 0 &&
                                                             static_cast<std::uint64_t>(color->get<std::int64_t>()) <
                                                                 palette_size);
    return !stone.is_object() || !is_finite_number(centre.x) || !is_finite_number(centre.y) || !color_ok;
}

bool invalid_generated_stone(const json& stone, std::size_t palette_size) {
    return invalid_generated_stone(stone, stone_centre_members(stone), palette_size);
}

// Texts of a fixed start, a number and a fixed end ("identity:position"), each written over the
// last one in room made once: a record's anchor is its position after the identity. A chunk's
// records ask for one position after another, so the number before is counted up in its own digits
// where it keeps its length (a carry past the first digit, or any other position, writes it anew).
class NumberedText {
public:
    NumberedText(std::string_view start, std::string_view end) : start_(start.size()), end_(end) {
        room_.resize(start.size() + 20 + end.size());
        std::memcpy(room_.data(), start.data(), start.size());
    }

    std::string_view of(std::size_t position) {
        char* const digits = room_.data() + start_;
        if (written_ && position == last_ + 1) {
            char* at = room_.data() + after_;
            while (at != digits && at[-1] == '9') *--at = '0';
            if (at != digits) {
                ++at[-1];
                last_ = position;
                return text();
            }
        }
        char* const after = std::to_chars(digits, digits + 20, position).ptr;
        std::memcpy(after, end_.data(), end_.size());
        after_ = static_cast<std::size_t>(after - room_.data());
        last_ = position;
        written_ = true;
        return text();
    }

private:
    std::string_view text() const { return {room_.data(), after_ + end_.size()}; }

    std::string room_;
    std::size_t start_;
    std::string end_;
    std::size_t after_ = 0;  // where the last number's digits end
    std::size_t last_ = 0;
    bool written_ = false;
};

// How far ahead the stamping asks for a taken record, and the room a record of a generation's few
// members takes from the heap that made it.
constexpr std::size_t kRecordsAhead = 8;
constexpr std::size_t kTakenRecordBytes = 512;

// Fewer stones than this per worker are stamped on the calling thread (a record is a few thousand
// instructions, a worker's wake about as much as a hundred records). The work is handed out in whole
// chunks of the shared array, so that each worker writes the text of the chunks it stamped.
constexpr std::size_t kStonesPerWorker = 1024;
constexpr std::size_t kChunksPerWorker = kStonesPerWorker / kSharedArrayChunkElements;
static_assert(kChunksPerWorker >= 1, "a worker's share holds at least one whole chunk");

// Records and marks of the stones of `generated`, stamped by stamp(range, anchor, centres, out)
// chunk by chunk: each position is stamped from its own stone and number alone into its own slots of
// `out`, so the chunks may be stamped on workers in any order. `anchor.of(position)` is a record's
// anchor, and centres[position - range.begin] its stone's centre members, found by the check. Each
// worker, and the calling thread beside them, takes the next chunk nobody has taken until none is
// left, rather than a fixed range: on a shared machine one worker's processor may run at half the
// speed of another's, and the stage would wait for the slowest range. For each chunk it checks the chunk's stones (the walk
// warms them for the stamp) and stamps none once any worker has met an invalid one: the records are
// then not valid, and a chunk may have been stamped, partly taken from its stones, or not. With
// `taken` (the stones' own array, which `source` is), the records are that very array, moved out of
// it, and each stone is stamped where it lies; else they start as one null for each stone.
// beside() is the calling thread's own work that reads nothing the stamping writes; it runs in the
// calling thread's share of the round, before its chunks.
template <class Stamp>
StampedStones stamp_in_ranges(const json& source, json* taken, std::size_t palette_size, std::size_t layers,
                              const std::string& identity, const std::function<void()>& beside, Stamp stamp) {
    StampedStones out;
    if (taken != nullptr) out.records = std::move(*taken);
    else out.records.get_ref<json::array_t&>().resize(source.size());
    const auto& generated = (taken != nullptr ? out.records : source).get_ref<const json::array_t&>();
    const std::size_t count = generated.size();
    out.kept = std::make_unique_for_overwrite<std::uint8_t[]>(count);
    // A stamped stone gains up to four member nodes and two texts of about the identity's length.
    const std::size_t stamped_bytes =
        4 * heap_chunk_bytes(4 * sizeof(void*) + sizeof(json::object_t::value_type)) +
        2 * (heap_chunk_bytes(sizeof(std::string)) + heap_chunk_bytes(identity.size() + 24));
    out.range_first = std::make_unique_for_overwrite<std::uint32_t[]>(count);
    out.as_range_first = std::make_unique_for_overwrite<std::uint8_t[]>(count);
    const std::size_t chunk_count = (count + kSharedArrayChunkElements - 1) / kSharedArrayChunkElements;
    out.chunk_texts.resize(chunk_count);
    out.chunk_escapes.resize(chunk_count);
    std::atomic<bool> invalid{false};
    std::atomic<bool> centres_refused{false};
    std::atomic<bool> format_refused{false};
    std::atomic<bool> nested{false};
    std::atomic<bool> off_grid{false};
    // `centres` and `units` (value-initialised, most of the set-up) are sized by the calling thread
    // while the workers stamp their first chunks: a chunk's centres and units are gathered beside it
    // and go into them once they are there, or wait in `pending` until the round has ended.
    std::atomic<bool> centres_sized{false};
    struct ChunkCentres {
        std::array<StoneCentre, kSharedArrayChunkElements> centres;
        std::array<UnitPoint, kSharedArrayChunkElements> units;
    };
    std::vector<std::unique_ptr<ChunkCentres>> pending(chunk_count);
    const std::size_t workers = item_workers(chunk_count, kChunksPerWorker);
    FreeBlocks chunks(count, kSharedArrayChunkElements);
    // The writer's text of the identity; empty when the writer refuses the identity (its records
    // then go to the document writer, which answers for them).
    std::string identity_text;
    if (!append_json_string(identity_text, identity)) identity_text.clear();
    const auto stamp_chunks = [&] {
        if (workers > 1) {
            // About a worker's share, and room for the chunks a faster worker takes over from a
            // slower one.
            const std::size_t share = (count + workers - 1) / workers;
            reserve_thread_heap(stamped_bytes * std::min(count, share + share / 2));
        }
        const auto& records = out.records.get_ref<const json::array_t&>();
        NumberedText anchor(identity + ":", {});
        // The document format's check, the names of each new record against the first new record
        // this worker met and the save check's reading of the centres, chunk by chunk while the
        // records are still in this cache. A record with the first one's names has a radius of its
        // own exactly when that one has (the answer reads the names alone), so only the records of
        // other names are walked for it.
        std::size_t first = count;  // the first new record this worker met, once a chunk has one
        std::optional<RecordNames> first_names;
        OrderNodePtr first_shape;
        bool first_radius = false;
        bool first_scalar = false;  // the first record matches its own names: an object of scalars
        const auto scalar = [](const auto& member) { return !member.second.is_structured() && !member.second.is_binary(); };
        // The new records' texts: each new record's anchor and identity are texts this stamping
        // made, so their texts are the identity's text written once, and the anchor's is that text
        // with the record's number before its closing quote.
        std::optional<RecordTextWriter> record_texts;
        std::vector<std::string_view> given;
        std::optional<std::size_t> anchor_at;
        NumberedText anchor_text(
            identity_text.empty() ? std::string() : identity_text.substr(0, identity_text.size() - 1) + ":", "\"");
        bool format_seen = false;
        bool nested_seen = false;
        bool centres_seen = false;
        std::size_t last_text = 0;
        // The chunk's stones' "x", "y" and "color", found once by the check: the stamp sets none of
        // them and moves no member, so they are its records' own too (or equal copies of them), for
        // the home coordinates and the document format's check.
        std::array<StoneCentreMembers, kSharedArrayChunkElements> centres;
        ChunkCentres read;  // the chunk's centres and units as the save check reads them
        for (ItemRange part; chunks.take(part);) {
            const std::size_t chunk = chunks.index_of(part);
            for (std::size_t i = part.begin; i < part.end; ++i) {
                if (taken != nullptr && i + kRecordsAhead < part.end) {
                    // A taken record's blocks, which its stamping rebalances, were made on another
                    // core, one after another in its heap: asked for a few records ahead, they come
                    // over side by side instead of one missed line after another.
                    ask_lines_for_writing(generated[i + kRecordsAhead].get_ptr<const json::object_t*>(),
                                          kTakenRecordBytes);
                }
                StoneCentreMembers& centre = centres[i - part.begin];
                centre = stone_centre_members(generated[i]);
                if (invalid_generated_stone(generated[i], centre, palette_size)) {
                    invalid.store(true, std::memory_order_relaxed);
                    return;
                }
            }
            if (invalid.load(std::memory_order_relaxed)) return;
            stamp(part, anchor, std::span<const StoneCentreMembers>(centres.data(), part.end - part.begin), out);
            bool any_kept = false;
            for (std::size_t i = part.begin; i < part.end && !any_kept; ++i) any_kept = out.kept[i] != 0;
            if (first == count) {
                std::size_t at = part.begin;
                while (at < part.end && out.kept[at]) ++at;
                if (at < part.end) {
                    first = at;
                    auto first_node = order_node_of_value(records[first], OrderNodePtr{}, "Native generated point order");
                    if (first_node && *first_node) {
                        first_shape = std::move(*first_node);
                        first_names.emplace(*first_shape);
                        first_radius = has_own_radius(records[first]);
                        first_scalar = first_names->matches(records[first]);
                    }
                    record_texts.emplace(records[first]);
                    given.assign(record_texts->size(), std::string_view());
                    if (!identity_text.empty()) {
                        anchor_at = record_texts->index_of("anchorId");
                        if (const auto name = record_texts->index_of("generationId")) given[*name] = identity_text;
                    }
                }
            }
            // A new record's order node is the one its own text reads back to (its keys ascending,
            // as the record holds them), so its text with that node is its text with none: a chunk
            // of new records is written here, before the order walk has made the nodes. A kept
            // record is written with its retained node, after the walk; so is a chunk the writer
            // refuses, which answers there.
            std::string text;
            bool written = !any_kept;
            if (written) text.reserve(last_text + last_text / 8);
            for (std::size_t i = part.begin; i < part.end; ++i) {
                const json& record = records[i];
                // The record writer takes only a record of the first one's names and of scalars
                // alone, which answers the name match and the scalar check for it.
                bool scalars_of_first_names = false;
                if (written) {
                    if (i != part.begin) text.push_back(',');
                    if (record_texts) {
                        if (anchor_at) given[*anchor_at] = anchor_text.of(i);
                        scalars_of_first_names = record_texts->append(text, record, given);
                    }
                    if (!scalars_of_first_names) written = append_ordered_project_json(text, record, nullptr);
                }
                const StoneCentreMembers& members = centres[i - part.begin];
                bool within_bound = false;  // the record passed the format check just now
                if (!format_seen) {
                    within_bound = !document_stone_failure(members, layers);
                    if (!within_bound) {
                        format_refused.store(true, std::memory_order_relaxed);
                        format_seen = true;
                    }
                }
                bool named_as_first = false;
                if (first_names && !out.kept[i]) {
                    out.range_first[i] = static_cast<std::uint32_t>(first);
                    named_as_first = (scalars_of_first_names && first_scalar) || first_names->matches(record);
                    out.as_range_first[i] = named_as_first ? 1 : 0;
                } else {
                    out.range_first[i] = StampedStones::kNoRecord;
                    out.as_range_first[i] = 0;
                }
                if (!nested_seen && !scalars_of_first_names) {
                    const auto* members = record.get_ptr<const json::object_t*>();
                    if (members == nullptr || !std::all_of(members->begin(), members->end(), scalar)) {
                        nested.store(true, std::memory_order_relaxed);
                        nested_seen = true;
                    }
                }
                if (centres_seen) continue;
                // The format check's centre bound is the save check's coordinate bound, so a record
                // within it reads as its "x" and "y" (read_stone_center's own answer, without the
                // walk to find them again).
                static_assert(kMaxStoneCenterMagnitude == kMaxStoneCoordinateMM);
                auto centre = within_bound ? std::expected<StoneCentre, std::string>(
                                                 StoneCentre{members.x->get<double>(), members.y->get<double>()})
                                           : read_stone_center(record);
                if (!centre || (named_as_first ? first_radius : has_own_radius(record))) {
                    centres_refused.store(true, std::memory_order_relaxed);
                    centres_seen = true;
                    continue;
                }
                read.centres[i - part.begin] = *centre;
                if (const auto units = grid_units_of(*centre)) read.units[i - part.begin] = *units;
                else off_grid.store(true, std::memory_order_relaxed);
            }
            // Once any centre is refused none is kept, so a chunk after it needs no place.
            if (!centres_seen) {
                const std::size_t n = part.end - part.begin;
                if (centres_sized.load(std::memory_order_acquire)) {
                    std::copy_n(read.centres.begin(), n, out.centres.begin() + static_cast<std::ptrdiff_t>(part.begin));
                    std::copy_n(read.units.begin(), n, out.units.begin() + static_cast<std::ptrdiff_t>(part.begin));
                } else {
                    pending[chunk] = std::make_unique<ChunkCentres>(read);
                }
            }
            if (!written) continue;
            last_text = text.size();
            out.chunk_escapes[chunk] = json_string_escape_bytes(text);
            out.chunk_texts[chunk] = std::move(text);
        }
    };
    // The calling thread's share: the sizing first (the workers meanwhile keep what they read), its
    // own work, then chunks like any worker.
    const auto size_then_stamp = [&] {
        out.centres.resize(count);
        out.units.resize(count);
        centres_sized.store(true, std::memory_order_release);
        if (beside) beside();
        if (chunk_count != 0) stamp_chunks();
    };
    if (workers > 1) run_scoped_workers_or_in_turn(workers, [&](std::size_t) { stamp_chunks(); }, size_then_stamp);
    else size_then_stamp();
    for (std::size_t chunk = 0; chunk < chunk_count; ++chunk) {
        if (!pending[chunk]) continue;
        const std::size_t begin = chunk * kSharedArrayChunkElements;
        const std::size_t n = std::min(count - begin, kSharedArrayChunkElements);
        std::copy_n(pending[chunk]->centres.begin(), n, out.centres.begin() + static_cast<std::ptrdiff_t>(begin));
        std::copy_n(pending[chunk]->units.begin(), n, out.units.begin() + static_cast<std::ptrdiff_t>(begin));
    }
    out.valid = !invalid.load(std::memory_order_relaxed);
    out.format_passes = !format_refused.load(std::memory_order_relaxed);
    out.scalar_records = !nested.load(std::memory_order_relaxed);
    if (centres_refused.load(std::memory_order_relaxed)) out.centres = {};
    if (out.centres.empty() || off_grid.load(std::memory_order_relaxed)) out.units = {};
    return out;
}

// Every generated stone is an object (checked before). A record is built member by member in key
// order, the members the stamp sets merged into the stone's own, so that no member is looked up,
// inserted in the middle or erased again.
StampedStones stamp_generated_stones(const json& generated, std::size_t palette_size, std::size_t layers,
                                     const std::string& identity, const std::function<void()>& beside) {
    return stamp_in_ranges(generated, nullptr, palette_size, layers, identity, beside,
                           [&](ItemRange range, NumberedText& anchor, std::span<const StoneCentreMembers> centres,
                               StampedStones& out) {
        auto& records = out.records.get_ref<json::array_t&>();
        for (std::size_t position = range.begin; position < range.end; ++position) {
            const auto& stone = generated[position].get_ref<const json::object_t&>();
            const auto keep = stone.find(std::string(kKeepAnchor));
            const bool kept = keep != stone.end() && keep->second.is_boolean() && keep->second.get<bool>();
            json record(json::value_t::object);
            auto& members = record.get_ref<json::object_t&>();
            if (kept) {
                for (auto it = stone.begin(); it != stone.end(); ++it) {
                    if (it != keep) members.emplace_hint(members.end(), it->first, it->second);
                }
            } else {
                // The four stamped members in key order ("x" and "y" are there: checked before).
                const std::string_view anchor_id = anchor.of(position);
                constexpr std::string_view kStamped[] = {"anchorId", "generationId", "homeX", "homeY"};
                const auto put_stamped = [&](std::size_t k) {
                    std::string key(kStamped[k]);
                    switch (k) {
                    case 0: members.emplace_hint(members.end(), std::move(key), anchor_id); break;
                    case 1: members.emplace_hint(members.end(), std::move(key), identity); break;
                    case 2: members.emplace_hint(members.end(), std::move(key), *centres[position - range.begin].x); break;
                    default: members.emplace_hint(members.end(), std::move(key), *centres[position - range.begin].y); break;
                    }
                };
                std::size_t next = 0;
                for (auto it = stone.begin(); it != stone.end(); ++it) {
                    while (next < std::size(kStamped) && kStamped[next] < it->first) put_stamped(next++);
                    if (next < std::size(kStamped) && kStamped[next] == it->first) {
                        put_stamped(next++);  // replaces the stone's own member
                        continue;
                    }
                    members.emplace_hint(members.end(), it->first, it->second);
                }
                while (next < std::size(kStamped)) put_stamped(next++);
            }
            records[position] = std::move(record);
            out.kept[position] = kept ? 1 : 0;
        }
    });
}

// How a member's name sorts against `key` (not empty), as the record's tree sorts them (bytes
// unsigned): below zero before it, zero the same. A stone's names and the stamped ones nearly always
// differ in their first letter, which then answers without comparing the rest.
int name_order(std::string_view name, std::string_view key) {
    if (!name.empty() && name.front() != key.front())
        return static_cast<unsigned char>(name.front()) < static_cast<unsigned char>(key.front()) ? -1 : 1;
    return name.compare(key);
}

// The same records from stones the apply may take: the records are the stones' own array and each
// record its stone's own object, given the stamped members (or rid of the keep mark), so only the
// stamped members are made. Each goes in just before the first member whose key follows its own, a
// hint that spares the tree a search.
StampedStones take_generated_stones(json& generated, std::size_t palette_size, std::size_t layers,
                                    const std::string& identity, const std::function<void()>& beside) {
    return stamp_in_ranges(generated, &generated, palette_size, layers, identity, beside,
                           [&](ItemRange range, NumberedText& anchor, std::span<const StoneCentreMembers> centres,
                               StampedStones& out) {
        auto& records = out.records.get_ref<json::array_t&>();
        for (std::size_t position = range.begin; position < range.end; ++position) {
            json& record = records[position];
            auto& members = record.get_ref<json::object_t&>();
            // The keep mark sorts before every stamped name ('_' before the lower-case letters) and
            // before nearly every member a stone has, so the walk that places the stamped members
            // starts by passing it, a step or two instead of a search of the tree.
            auto at = members.begin();
            int order = 1;  // of the name at `at` against the one sought; 1 past the end
            while (at != members.end() && (order = name_order(at->first, kKeepAnchor)) < 0) ++at;
            const auto keep = at != members.end() && order == 0 ? at : members.end();
            const bool kept = keep != members.end() && keep->second.is_boolean() && keep->second.get<bool>();
            if (kept) {
                members.erase(keep);
            } else {
                const std::string_view anchor_id = anchor.of(position);
                // "x" and "y" are there (checked before) and stay where they are: a member inserted
                // into the tree moves no other.
                const json* x = centres[position - range.begin].x;
                const json* y = centres[position - range.begin].y;
                // Each value is made in its member's place, from the text or the centre it copies.
                const auto put = [&](std::string_view key, const auto& value) {
                    order = 1;
                    while (at != members.end() && (order = name_order(at->first, key)) < 0) ++at;
                    if (at != members.end() && order == 0) {
                        (at++)->second = value;  // replaces the stone's own member
                        return;
                    }
                    const auto made = members.emplace_hint(at, std::piecewise_construct, std::forward_as_tuple(key),
                                                           std::forward_as_tuple(value));
                    ask_heap_room_after(&*made, 256);
                };
                put("anchorId", anchor_id);
                put("generationId", identity);
                put("homeX", *x);
                put("homeY", *y);
            }
            out.kept[position] = kept ? 1 : 0;
        }
    });
}

json generation_record(const GenerationMode& mode, std::string_view profile) {
    json record{{"schema", 1},
                {"kernel", mode.kernel},
                {"method", mode.method},
                {"partition", mode.partition},
                {"colorMathProfile70z", profile}};
    for (const auto& [key, value] : kGenerationRecordTags) record[std::string(key)] = value;
    return record;
}

// An object member the apply writes into: absent or null starts an empty object; any other kind
// means the body is not one the job started from.
std::expected<json, std::string> writable_object_member(const json& body, std::string_view key) {
    const json* value = member(body, key);
    if (value == nullptr || value->is_null()) return json::object();
    if (!value->is_object()) return fail(kPolicyChanged);
    return *value;
}

// A copy of `level` with the value at `path` replaced by `value`; only the objects on the path
// are rebuilt, so the old body is never copied. The path was resolved before.
json with_value_at_path(const json& level, std::span<const std::string> path, json value) {
    if (path.empty()) return value;
    json copy = json::object();
    for (auto it = level.begin(); it != level.end(); ++it) {
        if (it.key() != path.front()) copy.emplace(it.key(), *it);
    }
    copy.emplace(path.front(), with_value_at_path(level.at(path.front()), path.subspan(1), std::move(value)));
    return copy;
}

json take_value_at_path(json& root, std::span<const std::string> path) {
    json* level = &root;
    for (const std::string& key : path) level = &level->at(key);
    return std::move(*level);
}

}  // namespace
}  // namespace generation_apply_steps

using namespace generation_apply_steps;

std::optional<GenerationGuid> system_generation_guid() {
    GenerationGuid bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got <= 0) return std::nullopt;
        filled += static_cast<std::size_t>(got);
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return bytes;
}

std::string generation_identity_text(std::string_view prefix, const GenerationGuid& guid) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text(prefix);
    for (std::size_t i = 0; i < guid.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(kHex[guid[i] >> 4]);
        text.push_back(kHex[guid[i] & 0x0F]);
    }
    return text;
}

std::string_view prepared_editor_contract(const json& options) {
    return generation_mode_for(layout_mode_of(options)).contract;
}

bool generation_contract_holds(const json& result, std::string_view contract) {
    if (!text_equals(member(result, "nativeContract"), contract)) return false;
    const json* precision = member(result, "precision57b");
    const json* final_metrics = precision != nullptr ? member(*precision, "final") : nullptr;
    return is_true_boolean(final_metrics != nullptr ? member(*final_metrics, "pass") : nullptr);
}

std::optional<std::size_t> find_invalid_generated_stone(const json& stones, std::size_t palette_size) {
    // A long layout is looked through in ranges by workers; the lowest position found answers.
    constexpr std::size_t kCheckedStonesPerWorker = 4096;
    return first_in_item_ranges(stones.size(), kCheckedStonesPerWorker,
                                [&](std::size_t i) { return invalid_generated_stone(stones[i], palette_size); });
}

std::expected<ProjectTransaction, std::string> apply_generation_result_g143(DocumentSessions& sessions,
                                                                            GenerationApplyJob job) {
    return apply_generation_result_g143(sessions, std::move(job), system_generation_guid, nullptr);
}

std::expected<ProjectTransaction, std::string> apply_generation_result_g143(DocumentSessions& sessions,
                                                                            GenerationApplyJob job,
                                                                            const GenerationGuidSource& guid_source,
                                                                            GenerationApplyTimings* timings) {
    // Whatever the outcome, the result (what is left of it once its stones are taken) goes to the
    // caller's slot when there is one.
    struct LeaveResult {
        GenerationApplyJob& job;
        ~LeaveResult() {
            if (job.leftover != nullptr) *job.leftover = std::move(job.result);
        }
    } leave{job};
    if (auto live = check_transaction_cancelled(job.cancel); !live) return std::unexpected(std::move(live.error()));
    const EditingSource& captured = job.source;
    auto found = find_document_session(sessions, captured.owner, captured.session, captured.revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;

    std::optional<std::string_view> explicit_color;
    if (!captured.saved_colors) explicit_color = captured.single_color;
    const auto source_started = Clock::now();
    if (!views_are_session_values(session, captured)) {
        // Only compared, under the caller's lock: the layout is read where it lies, not copied.
        auto current =
            read_editing_source_in_place(sessions, captured.owner, captured.session, captured.revision, explicit_color);
        if (!current) return std::unexpected(std::move(current.error()));
        if (!editing_sources_equal(*current, captured)) return fail(kPolicyChanged);
    }
    add_elapsed(timings ? &timings->source_check : nullptr, source_started);

    static const json kEmptyObject = json::object();
    const json& options = captured.options ? *captured.options : kEmptyObject;
    const std::string_view layout_mode = layout_mode_of(options);
    const GenerationMode& mode = generation_mode_for(layout_mode);

    const json& result = job.result ? *job.result : kEmptyObject;
    if (!generation_contract_holds(result, mode.contract)) return fail("Native generation final contract or geometry failed");
    const json* generated = member(result, "stones");
    if (generated == nullptr || !generated->is_array() || generated->size() > kMaxGeneratedStones)
        return fail("Missing bounded generated stones");
    const json* palette = member(result, "palette");
    if (palette == nullptr || !palette->is_array() || palette->empty() || palette->size() > kMaxGeneratedPalette)
        return fail("Invalid generated palette");

    // The stones are checked as they are stamped, so the identity is drawn first; without one, the
    // check alone answers before the identity's failure, as when it ran first.
    constexpr std::string_view kInvalidStones = "Invalid retained native generation records";
    const auto guid = guid_source ? guid_source() : std::nullopt;
    if (!guid) {
        if (find_invalid_generated_stone(*generated, palette->size())) return fail(kInvalidStones);
        return fail("Native generation identity unavailable");
    }
    const std::string identity = generation_identity_text(kOwnedGenerationIdentityPrefix, *guid);

    // A result that is the apply's own gives its stones to the records; the job ends with this
    // apply whatever its outcome, so nothing reads them again.
    const bool take = job.result_is_own && job.result.use_count() == 1;
    json layers = image_color_layers_from_palette(palette->get_ref<const json::array_t&>());

    // The body's members other than the stones and the body order's nodes for them depend on the
    // result and the session alone: they are made by the calling thread while the workers stamp, and
    // their failures (a sentence or a throw) answer where they did when made after the stones' checks.
    struct PreparedBody {
        json new_body = json::object();  // the body's members that the apply does not write
        json new_options;
        json source;
        json integration;
        json settings;
        json record;
    };
    std::optional<std::expected<PreparedBody, std::string>> prepared_body;
    std::optional<std::expected<OrderNodePtr, std::string>> prepared_order;  // the body's order but the stones
    std::exception_ptr body_thrown;
    std::exception_ptr order_thrown;
    const auto prepare_body = [&] {
        prepared_body = [&]() -> std::expected<PreparedBody, std::string> {
            const json* profile = member(result, "colorMathProfile70z");
            if (!text_equals(profile, kRoundedStaticProfile) && !text_equals(profile, kPortableRoundedProfile))
                return fail("Missing or invalid native generated color math provenance");
            const std::string& profile_text = profile->get_ref<const std::string&>();
            if (captured.color_math_profile && *captured.color_math_profile != profile_text)
                return fail("Retained color math profile changed; layout retained");

            auto resolved = resolve_document_path(*session.document, session.body_path);
            if (!resolved) return std::unexpected(std::move(resolved.error()));
            const json& body = **resolved;
            PreparedBody made;
            auto source = writable_object_member(body, "source");
            if (!source) return std::unexpected(std::move(source.error()));
            auto integration = writable_object_member(body, "integration");
            if (!integration) return std::unexpected(std::move(integration.error()));
            made.source = std::move(*source);
            made.integration = std::move(*integration);

            made.settings = member_or_null(result, "sourceColorSettings");
            const bool single_color =
                text_equals(member(made.settings, "mode"), "single") ||
                (layout_mode == "outline" && text_equals(member(made.settings, "outlineColor"), "single"));
            made.new_options = options;
            made.new_options["colors"] = static_cast<std::uint64_t>(single_color ? 1 : 8);
            made.source["colorSettings"] = made.settings;
            made.record = generation_record(mode, profile_text);
            made.integration["nativeGeneration70x"] = made.record;
            for (auto it = body.begin(); it != body.end(); ++it) {
                const std::string& key = it.key();
                if (key != "stones" && key != "layers" && key != "options" && key != "source" && key != "integration")
                    made.new_body.emplace(key, *it);
            }
            return made;
        }();
    };
    const auto prepare_order = [&] {
        const auto order_started = Clock::now();
        prepared_order = [&]() -> std::expected<OrderNodePtr, std::string> {
            const OrderNode* body_order = order_tree_get(session.order, session.body_path);
            if (body_order == nullptr || !body_order->is_object()) return fail("Missing native body order");
            auto order_after = std::make_shared<OrderNode>(*body_order);
            auto layers_node = order_node_of_value(layers, "Native generated layer order");
            if (!layers_node) return std::unexpected(std::move(layers_node.error()));
            order_after->put("layers", std::move(*layers_node));
            OrderNodePtr integration_node = object_child_copy(*order_after, "integration");
            auto record_node = order_node_of_value((*prepared_body)->record, "Native integration order encoding");
            if (!record_node) return std::unexpected(std::move(record_node.error()));
            integration_node->put("nativeGeneration70x", std::move(*record_node));
            order_after->put("integration", std::move(integration_node));
            OrderNodePtr options_node = object_child_copy(*order_after, "options");
            for (const char* key : {"gap", "colors"}) {
                if (options_node->child(key) == nullptr) options_node->put(key, OrderNode::shared_leaf());
            }
            order_after->put("options", std::move(options_node));
            OrderNodePtr source_node = object_child_copy(*order_after, "source");
            auto settings_node = order_node_of_value((*prepared_body)->settings, "Native source color order encoding");
            if (!settings_node) return std::unexpected(std::move(settings_node.error()));
            source_node->put("colorSettings", std::move(*settings_node));
            order_after->put("source", std::move(source_node));
            return order_after;
        }();
        add_elapsed(timings ? &timings->order_nodes : nullptr, order_started);
    };
    const auto prepare = [&] {
        try {
            prepare_body();
        } catch (...) {
            body_thrown = std::current_exception();
            return;
        }
        if (!*prepared_body) return;
        try {
            prepare_order();
        } catch (...) {
            order_thrown = std::current_exception();
        }
    };
    StampedStones stamped =
        take ? take_generated_stones(const_cast<json&>(*generated), palette->size(), layers.size(), identity, prepare)
             : stamp_generated_stones(*generated, palette->size(), layers.size(), identity, prepare);
    if (!stamped.valid) return fail(kInvalidStones);

    auto order_started = Clock::now();
    const std::vector<std::string> stones_path = body_member_path(session.body_path, "stones");
    auto retained_elements = order_array_nodes(session.order, stones_path, "Missing retained native stone order");
    if (!retained_elements) return std::unexpected(std::move(retained_elements.error()));

    static const json kEmptyArray = json::array();
    // Made when the first preserved record asks for it: a generation that keeps none needs no index.
    std::optional<std::unordered_map<CentreKey, std::size_t, CentreKeyHash>> by_centre;
    // The new array's element nodes, gathered at their final size before the node takes them.
    std::vector<OrderNodePtr> stone_nodes;
    stone_nodes.reserve(stamped.records.size());
    OrderNodePtr shape;  // the last new record's node, which records of its keys share
    std::optional<RecordNames> shape_names;  // its names
    // A new record of the shape's keys and kinds takes the shape without its texts and floats being
    // judged here: the text written next judges them. Should it refuse one, the first such record
    // answers as the order check would have, before anything the check of a later record says.
    bool judged_later = false;
    const auto refused_before = [&](std::size_t end) -> std::expected<void, std::string> {
        for (std::size_t i = 0; judged_later && i < end; ++i) {
            if (stamped.kept[i]) continue;
            auto node = order_node_of_value(stamped.records[i], "Native generated point order");
            if (!node) return std::unexpected(std::move(node.error()));
        }
        return {};
    };
    // The first new record's shape, and which later new records have its names and kinds, are
    // found ahead (the stamping workers compared each with the first new record its worker met,
    // which is compared here): the walk below then takes each answer where it would have asked, while
    // that shape is the one it holds. A record the workers cannot answer for is asked as another
    // shape's.
    const auto& records = stamped.records.get_ref<const json::array_t&>();
    const std::size_t record_count = records.size();
    std::size_t first_new = 0;
    while (first_new < record_count && stamped.kept[first_new]) ++first_new;
    std::optional<std::expected<OrderNodePtr, std::string>> first_node;
    OrderNodePtr first_shape;
    std::optional<RecordNames> first_names;
    if (first_new < record_count) {
        first_node = order_node_of_value(records[first_new], OrderNodePtr{}, "Native generated point order");
        if (*first_node) {
            first_shape = **first_node;
            first_names.emplace(*first_shape);
        }
    }
    std::uint32_t asked = StampedStones::kNoRecord;  // the workers' first record last compared
    bool asked_matches = false;
    const auto has_first_shape = [&](std::size_t i) {
        const std::uint32_t range_first = stamped.range_first[i];
        if (range_first == StampedStones::kNoRecord || !stamped.as_range_first[i]) return false;
        if (range_first != asked) {
            asked = range_first;
            asked_matches = first_names->matches(records[range_first]);
        }
        return asked_matches;
    };
    for (std::size_t i = 0; i < record_count; ++i) {
        const json& record = records[i];
        if (stamped.kept[i]) {
            if (!by_centre) by_centre = index_retained_stones_by_centre(captured.stones ? *captured.stones : kEmptyArray);
            const auto key = centre_key_of(record);
            const auto match = key ? by_centre->find(*key) : by_centre->end();
            if (match == by_centre->end() || match->second >= retained_elements->size()) {
                if (auto earlier = refused_before(i); !earlier) return std::unexpected(std::move(earlier.error()));
                return fail("Preserved point lacks retained native identity");
            }
            stone_nodes.push_back((*retained_elements)[match->second]);
            continue;
        }
        const bool first_shape_held = first_shape && shape == first_shape;
        if (shape_names && (first_shape_held ? has_first_shape(i) : shape_names->matches(record))) {
            judged_later = true;
            // While the first shape is held, each following record the workers answer for as having
            // its names takes it too (a kept record is never answered for), so that run is found
            // first and given its nodes at once, instead of one turn of this walk a record.
            std::size_t run_end = i + 1;
            if (first_shape_held) {
                // Within one worker's records the answer already asked for stands: only the mark is
                // read, and a record of another worker's first one asks again.
                const std::uint32_t* range_first = stamped.range_first.get();
                const std::uint8_t* as_range_first = stamped.as_range_first.get();
                while (run_end < record_count) {
                    const bool same_first = asked_matches && range_first[run_end] == asked;
                    if (same_first ? as_range_first[run_end] == 0 : !has_first_shape(run_end)) break;
                    ++run_end;
                }
            }
            stone_nodes.insert(stone_nodes.end(), run_end - i, shape);
            i = run_end - 1;
            continue;
        }
        auto node = i == first_new ? *first_node : order_node_of_value(record, shape, "Native generated point order");
        if (!node) {
            if (auto earlier = refused_before(i); !earlier) return std::unexpected(std::move(earlier.error()));
            return std::unexpected(std::move(node.error()));
        }
        if (*node != shape) shape_names.emplace(**node);
        shape = *node;
        stone_nodes.push_back(std::move(*node));
    }
    OrderNodePtr stones_node = array_node(std::move(stone_nodes));
    add_elapsed(timings ? &timings->order_nodes : nullptr, order_started);

    // The new stones' text is written once, into the chunks that the session keeps for its
    // document text after the commit; the save check measures the document around it. A text the
    // writer refuses in a record the order check did not judge answers as that check; any other
    // refusal answers where the save check does.
    auto text_started = Clock::now();
    auto shared_stones = share_json_array(stamped.records, stones_node.get(), stamped.chunk_texts, stamped.chunk_escapes);
    if (!shared_stones) {
        if (auto earlier = refused_before(stamped.records.size()); !earlier)
            return std::unexpected(std::move(earlier.error()));
    }
    add_elapsed(timings ? &timings->save_validation : nullptr, text_started);

    if (!prepared_body && !body_thrown) prepare();  // the round always runs it; this keeps the answer without it
    if (body_thrown) std::rethrow_exception(body_thrown);
    if (!*prepared_body) return std::unexpected(std::move(prepared_body->error()));
    PreparedBody& prepared = **prepared_body;
    json& new_body = prepared.new_body;
    std::vector<StoneCentre> stamped_centres = std::move(stamped.centres);
    std::vector<UnitPoint> stamped_units = std::move(stamped.units);
    const void* scalar_records = stamped.scalar_records ? stamped.records.get_ptr<const json::array_t*>() : nullptr;
    PassingStones passing;
    if (stamped.format_passes) passing = {stamped.records.get_ptr<const json::array_t*>(), layers.size()};
    new_body["stones"] = std::move(stamped.records);
    new_body["layers"] = layers;
    new_body["options"] = std::move(prepared.new_options);
    new_body["source"] = std::move(prepared.source);
    new_body["integration"] = std::move(prepared.integration);

    auto check_started = Clock::now();
    json document = with_value_at_path(*session.document, session.body_path, std::move(new_body));
    if (auto format = check_document_format(document, passing); !format)
        return std::unexpected(std::move(format.error()));
    add_elapsed(timings ? &timings->format_check : nullptr, check_started);
    auto validation_started = Clock::now();
    // The save check runs its checks on the document itself.
    const json* new_stones = member(**resolve_document_path(document, session.body_path), "stones");
    if (!shared_stones) return fail("Native generated validation encoding");
    auto text_size = ordered_project_json_size(document, new_stones, shared_stones->text_size());
    if (!text_size) return fail("Native generated validation encoding");
    const auto write = [&] { return encode_ordered_project_json(document, nullptr); };
    const bool size_supported = *text_size > 0 && *text_size <= kMaxSaveTextBytes;
    KnownSaveContract known;
    known.grid_inspection = job.final_inspection;
    if (!stamped_centres.empty()) known.stone_centres = &stamped_centres;
    if (!stamped_units.empty()) known.stone_units = &stamped_units;
    known.plain_records = scalar_records;
    if (auto saved = validate_measured_project_save(size_supported, document, write, known); !saved)
        return std::unexpected(std::move(saved.error()));
    add_elapsed(timings ? &timings->save_validation : nullptr, validation_started);
    json body_after = take_value_at_path(document, session.body_path);

    if (order_thrown) std::rethrow_exception(order_thrown);
    if (!*prepared_order) return std::unexpected(std::move(prepared_order->error()));
    // The body's order holds the stones (the walk found them there), so they keep their place in it.
    OrderNodePtr order_after = std::move(**prepared_order);
    order_after->put("stones", std::move(stones_node));

    auto body_before = resolve_document_path(*session.document, session.body_path);
    if (!body_before) return std::unexpected(std::move(body_before.error()));
    if (auto live = check_transaction_cancelled(job.cancel); !live) return std::unexpected(std::move(live.error()));
    const OrderNode* order_before = order_tree_get(session.order, session.body_path);
    if (order_before == nullptr) return fail("Missing native body order");

    HistoryEntry entry;
    entry.target = HistoryTargetKind::body;
    // The view is read only while the entry is recorded, under the caller's lock; the commit moves
    // the changed members into the entry, which takes the new body's changed members as its own.
    entry.value_before = session_value_view(session, **body_before);
    entry.before_is_session = true;
    // The previous stones are counted by the text the session knows for them, where it knows one.
    if (const auto known = session_stones_text_size(session)) {
        entry.before_known = session_stones_value(session);
        entry.before_known_size = *known;
    }
    entry.value_after = make_history_value(std::move(body_after));
    entry.after_is_own = true;
    entry.body_stones_after = std::make_shared<const SharedJsonArray>(std::move(*shared_stones));
    entry.order_before = std::make_shared<OrderNode>(*order_before);
    entry.order_after = std::move(order_after);
    const auto history_started = Clock::now();
    auto recorded = record_session_history(std::move(entry));
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    add_elapsed(timings ? &timings->history : nullptr, history_started);
    return change_transaction(std::move(*recorded), captured.owner, captured.session, captured.revision);
}

}  // namespace corv
