/*
 * Turns an image with its mask and JSON settings into source clusters mapped to stone colours,
 * plus two label planes with one byte per pixel. The combined pipeline validates the request, has
 * the analysis find the clusters, maps them to palette or manual colours and then labels the
 * pixels twice, once by source cluster and once by output colour number. In both planes 0 means no
 * label. Labelling goes run by run or pixel by pixel, and both ways share the same colour test and
 * colour table. The two step functions at the end wrap the pipeline for single-colour settings.
 */
#include "color/color_pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "color/color_math_selftest.hpp"
#include "color/source_color_analysis.hpp"
#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/field_storage.hpp"
#include "common/json_access.hpp"
#include "common/json_equal.hpp"
#include "common/json_number_reading.hpp"
#include "common/typed_reader.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corv {

using json = nlohmann::json;

namespace {

// The limit itself is accepted: 100,000 stones pass and 100,001 are refused.
constexpr std::size_t kMaxSourceColorStones = 100'000;

}  // namespace

// The rows keep the order of NAMED_STONE_COLORS, not that of allowedIds, so a repeated id adds
// nothing and an unknown one is passed over. If no id matches, the result is an empty palette and
// not an error; the callers have to handle that case before they search it.
std::expected<std::vector<NamedStoneColor>, std::string> allowed_stone_palette(const json& settings) {
    std::vector<NamedStoneColor> rows;
    if (!is_true_boolean(member(settings, "onlySelected"))) {
        rows.assign(NAMED_STONE_COLORS.begin(), NAMED_STONE_COLORS.end());
        return rows;
    }
    // Read only when the palette is restricted, so settings without the restriction may leave
    // allowedIds out.
    const json& allowed = member_or_null(settings, "allowedIds");
    if (!allowed.is_array()) return fail("Missing allowed color IDs");
    for (const NamedStoneColor& row : NAMED_STONE_COLORS) {
        const bool named = std::any_of(allowed.begin(), allowed.end(), [&](const json& id) {
            return id.is_string() && id.get_ref<const std::string&>() == row.name;
        });
        if (named) rows.push_back(row);
    }
    return rows;
}

// The text is returned as it was written, without changing the case of its letters. That matters
// because the mapping below compares colour texts exactly.
std::expected<std::string, std::string> parse_source_color_hex(const json& value) {
    if (!value.is_string() || !is_hex_color(value.get_ref<const std::string&>())) return fail("Invalid source-color hex");
    return value.get<std::string>();
}

std::expected<Oklab, std::string> source_hex_to_oklab(std::string_view hex, ColorMathProfile profile) {
    if (!is_hex_color(hex)) return std::unexpected(color_internal_fault("colour text is not #rrggbb"));
    // Joins two hex digits into one channel. In "#9e9762" position 1 gives 9 * 16 + 14 = 158, and
    // positions 3 and 5 give 151 and 98.
    const auto byte = [&](std::size_t i) { return static_cast<double>(hex_digit_value(hex[i]) * 16 + hex_digit_value(hex[i + 1])); };
    return srgb_to_oklab({byte(1), byte(3), byte(5)}, profile);
}

// Returns one row per cluster, in the order of the clusters. The pipeline relies on that when it
// pairs the rows with colours by position. The first bad colour text ends the whole mapping with
// an error, while clusters that are not an array give an empty result.
std::expected<json, std::string> map_source_clusters(const json& clusters, const json& settings,
                                                     ColorMathProfile profile) {
    auto palette = allowed_stone_palette(settings);
    if (!palette) return std::unexpected(std::move(palette.error()));
    // Runs parallel to the palette: the index found in this list is used to pick the row in the
    // other.
    std::vector<Oklab> palette_labs;
    for (const NamedStoneColor& row : *palette) {
        auto lab = source_hex_to_oklab(row.hex, profile);
        if (!lab) return std::unexpected(std::move(lab.error()));
        palette_labs.push_back(*lab);
    }
    const bool only_selected = is_true_boolean(member(settings, "onlySelected"));
    const json& entries = member_or_null(settings, "clusters");
    json out = json::array();
    if (!clusters.is_array()) return out;
    for (const json& c : clusters) {
        auto source_hex = parse_source_color_hex(member_or_null(c, "sourceHex"));
        if (!source_hex) return std::unexpected(std::move(source_hex.error()));
        const json& id = member_or_null(c, "id");
        const json* entry = nullptr;
        if (entries.is_array()) {
            for (const json& e : entries) {
                // The first entry with the same id wins; later duplicates are not looked at.
                if (json_equal_exact(member_or_null(e, "id"), id)) {
                    entry = &e;
                    break;
                }
            }
        }
        std::string mapped_hex;
        // Left unset when a manual entry has no mappedId, so that the output row then lacks the
        // key instead of carrying a null.
        std::optional<json> mapped_id;
        bool applied = false;
        if (entry && is_true_boolean(member(*entry, "manual"))) {
            const json& manual_hex = member_or_null(*entry, "mappedHex");
            applied = true;
            if (only_selected) {
                // With a restricted but empty palette even a manual mapping is refused, since no
                // colour could be allowed.
                if (palette->empty()) return fail(kNoAllowedColor);
                // Under the restriction a manual colour counts only if its text equals a palette
                // row exactly. Otherwise applied becomes false and the cluster falls through to
                // the nearest palette colour.
                applied = manual_hex.is_string() &&
                          std::any_of(palette->begin(), palette->end(), [&](const NamedStoneColor& row) {
                              return manual_hex.get_ref<const std::string&>() == row.hex;
                          });
            }
            if (applied) {
                if (entry->is_object() && entry->contains("mappedId")) mapped_id = (*entry)["mappedId"];
                // Without the restriction any well-formed colour is accepted, in the palette or
                // not, but a malformed or missing one is an error here and does not fall back to
                // the nearest.
                auto hex = parse_source_color_hex(manual_hex);
                if (!hex) return std::unexpected(std::move(hex.error()));
                mapped_hex = std::move(*hex);
            }
        }
        if (!applied) {
            // Must come before the search: the index it returns is used on the palette at once,
            // and an empty palette has no row to give.
            if (palette->empty()) return fail(kNoAllowedColor);
            auto lab = source_hex_to_oklab(*source_hex, profile);
            if (!lab) return std::unexpected(std::move(lab.error()));
            const std::size_t best = nearest_oklab(palette_labs, *lab);
            mapped_hex = std::string((*palette)[best].hex);
            mapped_id = json(std::string((*palette)[best].name));
        }
        json m = json::object();
        m["id"] = id;
        m["sourceHex"] = *source_hex;
        m["weight"] = member_or_null(c, "weight");
        m["mappedHex"] = mapped_hex;
        const json& entry_hex = entry ? member_or_null(*entry, "mappedHex") : member_or_null(json(), "");
        // Says whether the manual colour is the one in effect, not merely whether the entry is
        // marked manual. An entry whose colour was replaced by a different palette colour is
        // reported as false.
        m["manual"] = entry != nullptr && is_true_boolean(member(*entry, "manual")) && entry_hex.is_string() &&
                      entry_hex.get_ref<const std::string&>() == mapped_hex;
        if (mapped_id) m["mappedId"] = std::move(*mapped_id);
        out.push_back(std::move(m));
    }
    return out;
}

std::expected<void, std::string> check_source_color_stones(const json& stones) {
    // Tested before the loop, so an oversized list is refused without visiting its stones. An
    // empty list passes.
    if (stones.size() > kMaxSourceColorStones) return fail("Invalid source-color stone positions");
    for (const json& s : stones)
        if (!s.is_object() || !finite_number_within(member_or_null(s, "x"), 1200) ||
            !finite_number_within(member_or_null(s, "y"), 1200))
            return fail("Invalid source-color stone positions");
    return {};
}

// The entry is a zero-based index into the stones: with three stones, 2 is the last one accepted
// and 3 is refused. The coordinates are copied as JSON values and are not checked to be numbers
// here.
std::expected<json, std::string> eligible_stone_point(const json& entry, const json& stones) {
    const auto index = unsigned_value(&entry);
    if (!index) return fail("Invalid native color eligibility");
    const std::uint64_t i = *index;
    if (!stones.is_array() || i >= stones.size()) return fail("Color eligibility outside generated image");
    const json& stone = stones[static_cast<std::size_t>(i)];
    return json{{"x", member_or_null(stone, "x")}, {"y", member_or_null(stone, "y")}};
}

namespace {

// The colour table of one labelling: a slot per 24-bit colour that reads as zero, of which only the
// slots of the colours that occur are written. Its 16 MB block is kept for the next labelling with
// the pages it wrote cleared again: a colour step labels twice and a finish runs one, and a block
// calloc hands back from the heap is cleared whole each time (or faulted in afresh, when the heap
// has to grow for it), while the table of an artwork writes a few slots.
class LabelColourSlots {
public:
    static constexpr std::size_t kSlots = std::size_t{1} << 24;
    // The unit in which used slots are tracked. 2^24 slots in pages of 4096 make 4096 flags, a
    // small list to walk when the table is given back.
    static constexpr std::size_t kPage = 4096;

    LabelColourSlots() : slots_(static_cast<std::uint8_t*>(take_cleared_block(kSlots))) {}
    // Restores the zeros before handing the block on, and the order matters: the next user takes
    // every nonzero slot for a remembered label. Only flagged pages are cleared, so a store that
    // bypassed write() would leak an old label into a later labelling.
    ~LabelColourSlots() {
        for (std::size_t page = 0; page < written_.size(); ++page) {
            if (written_[page]) std::memset(slots_ + page * kPage, 0, kPage);
        }
        keep_cleared_block(slots_, kSlots);
    }
    // A copy would clear and hand back the same block a second time.
    LabelColourSlots(const LabelColourSlots&) = delete;
    LabelColourSlots& operator=(const LabelColourSlots&) = delete;

    std::uint8_t read(std::uint32_t key) const { return slots_[key]; }
    // The key must be below 2^24; nothing here checks it. Colour 0x9e9762 flags page 0x9e9, which
    // makes the destructor clear slots 0x9e9000 to 0x9e9fff.
    void write(std::uint32_t key, std::uint8_t value) {
        written_[key / kPage] = true;
        slots_[key] = value;
    }

private:
    std::uint8_t* slots_;
    std::vector<bool> written_ = std::vector<bool>(kSlots / kPage);
};

// The label of every pixel of [from, to) whose mask byte is set, 0 at the others.
void label_masked(std::uint8_t* out, const std::uint8_t* mask, std::size_t from, std::size_t to, std::uint8_t label) {
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i value = _mm_set1_epi8(static_cast<char>(label));
    // Takes 16 pixels at a time with unaligned loads and stores, because a run can start at any
    // pixel. The bound keeps each store inside the range, so the labels of neighbouring runs are
    // not overwritten.
    for (; from + 16 <= to; from += 16) {
        // Becomes 0xff where the mask byte is 0. The and-not below then leaves 0 there and the
        // label elsewhere, so any nonzero mask byte counts as set, not just 255.
        const __m128i clear = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(mask + from)), zero);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + from), _mm_andnot_si128(clear, value));
    }
#endif
    // Finishes what is left over, or does the whole range without SSE2. A range of 35 pixels takes
    // two vector steps and three single ones.
    for (; from < to; ++from) out[from] = mask[from] != 0 ? label : 0;
}

// Accepts runs only if they cover exactly this many pixels, begin at pixel 0 and have one key per
// start. A refusal is no error: the caller then labels pixel by pixel.
bool runs_fit(const ColorRuns* runs, std::size_t pixels) {
    return runs != nullptr && runs->pixels == pixels && !runs->starts.empty() && runs->starts.front() == 0 &&
           runs->starts.size() == runs->keys.size();
}

// A pixel whose colour is labelled: opaque enough, and not white when white is ignored.
[[gnu::always_inline]] inline bool colour_kept(const std::uint8_t* px, bool ignore_white, double white) {
    // Alpha 49 is the lowest that counts. The white test looks at the darkest channel: with a
    // threshold of 240, the colour 250, 245, 241 is ignored and 250, 245, 239 is kept.
    return px[3] >= 49 && !(ignore_white && static_cast<double>(std::min({px[0], px[1], px[2]})) >= white);
}

// The label of a pixel's 24-bit colour: remembered in its slot, or found by the plain nearest-colour
// search and remembered there. Inlined: a call a pixel costs the pixel loop half as much again.
[[gnu::always_inline]] inline std::uint8_t colour_label(LabelColourSlots& cache, const std::uint8_t* px,
                                                        std::span<const Oklab> colours,
                                                        std::span<const std::uint8_t> labels,
                                                        ColorMathProfile profile) {
    // Alpha is left out of the key, since it only decides whether the pixel is labelled and does
    // not affect which label it gets.
    const std::uint32_t key = (std::uint32_t{px[0]} << 16) | (std::uint32_t{px[1]} << 8) | px[2];
    const std::uint8_t slot = cache.read(key);
    if (slot != 0) return static_cast<std::uint8_t>(slot - 1);
    const Oklab lab = srgb_to_oklab({double(px[0]), double(px[1]), double(px[2])}, profile);
    // The search returns a position in colours, and labels must hold the value for that same
    // position. Several colours may share one label.
    const std::uint8_t label = labels[nearest_oklab(colours, lab)];
    cache.write(key, static_cast<std::uint8_t>(label + 1));
    return label;
}

// label_source_pixels for pixels read as they arrived, into its cleared labels once its refusals are
// passed: one colour a run, so one verdict and one label a run, and only the mask is read pixel by
// pixel; cancels seen before the same pixels as in label_pixels.
[[gnu::noinline]] std::expected<std::vector<std::uint8_t>, std::string> label_color_runs(
    const ColorAnalysisRequest& request, const ColorRuns& runs, std::span<const Oklab> colours,
    std::span<const std::uint8_t> labels, ColorMathProfile profile, const CancelFlag& cancel,
    std::vector<std::uint8_t> out) {
    const std::size_t n = request.mask.size();
    // The table belongs to a single labelling: its slots are valid only for this set of colours,
    // labels and profile, so it must not be reused for another.
    LabelColourSlots cache;
    const bool ignore_white = request.options.ignore_white;
    const double white = request.options.white;
    const std::size_t count = runs.starts.size();
    std::size_t next = 0;  // the run that starts at run_end
    std::size_t run_end = 0;
    bool kept = false;
    std::uint8_t label = 0;
    for (std::size_t block = 0; block < n; block += 4096) {
        // A cancel returns an error and drops the labels written so far; no partial plane reaches
        // the caller.
        if (is_cancelled(cancel)) return fail(kCombinedColorCancelled);
        const std::size_t block_end = std::min(block + 4096, n);
        std::size_t at = block;
        while (at < block_end) {
            // A loop, not a single test, so that a run of no length is stepped over. It cannot
            // read past the last key: the last run ends at n, and the position is always below n.
            while (at >= run_end) {  // past the last run, run_end is n
                std::uint8_t px[4];
                // Copies the key's bytes in memory order, so px reads like a pixel of the image:
                // three colour channels, then alpha.
                std::memcpy(px, &runs.keys[next], 4);
                ++next;
                run_end = next < count ? runs.starts[next] : n;
                kept = colour_kept(px, ignore_white, white);
                // A dropped run leaves the previous label in place, which does no harm because
                // label is used only while kept is true.
                if (kept) label = colour_label(cache, px, colours, labels, profile);
            }
            // Cuts a long run at the block border so that cancels are still seen. One run of
            // 10,000 pixels is written in pieces of 4096, 4096 and 1808, with a single colour
            // lookup.
            const std::size_t to = std::min(run_end, block_end);
            if (kept) label_masked(out.data(), request.mask.data(), at, to, label);
            at = to;
        }
    }
    return out;
}

// label_source_pixels pixel by pixel, into its cleared labels once its refusals are passed. A label
// per 24-bit colour, filled on first sight: every distinct colour is converted once, and the labels
// are those of the plain nearest-colour search. A slot holds its label plus one, so that a table
// that reads as zero needs no filling. A label of 255 wraps to "unknown" and is searched again each
// time, with the same answer. Out of line, so that the loop keeps its counters in registers.
[[gnu::noinline]] std::expected<std::vector<std::uint8_t>, std::string> label_pixels(
    const ColorAnalysisRequest& request, std::span<const Oklab> colours, std::span<const std::uint8_t> labels,
    ColorMathProfile profile, const CancelFlag& cancel, std::vector<std::uint8_t> out) {
    const std::size_t n = request.mask.size();
    LabelColourSlots cache;
    const bool ignore_white = request.options.ignore_white;
    const double white = request.options.white;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % 4096 == 0 && is_cancelled(cancel)) return fail(kCombinedColorCancelled);
        // The mask is tested first, so the colour of a masked-out pixel is neither read nor looked
        // up; its label stays 0.
        if (request.mask[i] == 0) continue;
        const std::uint8_t* px = request.rgba.data() + 4 * i;
        if (!colour_kept(px, ignore_white, white)) continue;
        out[i] = colour_label(cache, px, colours, labels, profile);
    }
    return out;
}

}  // namespace

std::expected<std::vector<std::uint8_t>, std::string> label_source_pixels(const ColorAnalysisRequest& request,
                                                                          std::span<const Oklab> colours,
                                                                          std::span<const std::uint8_t> labels,
                                                                          ColorMathProfile profile,
                                                                          const CancelFlag& cancel) {
    const std::size_t n = request.mask.size();
    std::vector<std::uint8_t> out(n, 0);
    // No colours is a valid case: each pixel stays unlabelled, and the size checks below are not
    // reached.
    if (colours.empty()) return out;
    if (labels.size() < colours.size()) return std::unexpected(color_internal_fault("label table shorter than the colours"));
    // Divides the buffer size instead of multiplying n by four, which could overflow. Both
    // labelling loops depend on this check, as they index the pixels without testing.
    if (request.rgba.size() / 4 < n) return std::unexpected(color_internal_fault("rgba shorter than four bytes per mask byte"));
    if (const ColorRuns* runs = request.color_runs.get(); runs_fit(runs, n)) {
        return label_color_runs(request, *runs, colours, labels, profile, cancel, std::move(out));
    }
    return label_pixels(request, colours, labels, profile, cancel, std::move(out));
}

// Takes the colours from the clusters' hex text, so they are rounded to whole channel values.
// read_cluster_labs reads the stored numbers instead, and a pixel close to the border between two
// clusters may therefore fall to different ones in the two label planes.
std::expected<std::vector<Oklab>, std::string> read_cluster_source_oklabs(const json& clusters, ColorMathProfile profile) {
    std::vector<Oklab> out;
    if (!clusters.is_array()) return std::unexpected(color_internal_fault("analysis clusters are not an array"));
    for (const json& c : clusters) {
        const json& hex = member_or_null(c, "sourceHex");
        if (!hex.is_string()) return std::unexpected(color_internal_fault("analysis cluster without sourceHex"));
        auto lab = source_hex_to_oklab(hex.get_ref<const std::string&>(), profile);
        if (!lab) return std::unexpected(std::move(lab.error()));
        out.push_back(*lab);
    }
    return out;
}

std::expected<std::vector<Oklab>, std::string> read_cluster_labs(const json& clusters) {
    std::vector<Oklab> out;
    if (!clusters.is_array()) return std::unexpected(color_internal_fault("analysis clusters are not an array"));
    for (const json& c : clusters) {
        const json& lab = member_or_null(c, "lab");
        // The length is tested before the elements, because reading past the end of a constant
        // JSON array is undefined. Further elements are ignored.
        if (!lab.is_array() || lab.size() < 3 || !lab[0].is_number() || !lab[1].is_number() || !lab[2].is_number())
            return std::unexpected(color_internal_fault("analysis cluster without its lab"));
        out.push_back({lab[0].get<double>(), lab[1].get<double>(), lab[2].get<double>()});
    }
    return out;
}

std::expected<std::vector<std::uint8_t>, std::string> number_output_colors(const json& mapped) {
    // Carried through the whole loop, as each index refers to this list. Numbers from two separate
    // calls are therefore not comparable.
    std::vector<std::string> seen;
    std::vector<std::uint8_t> out;
    for (const json& m : mapped) {
        const auto index = mapped_hex_index(m, seen);
        if (!index) return std::unexpected(std::move(index.error()));
        // Numbers start at 1 because 0 stands for an unlabelled pixel. Index 31 becomes 32, the
        // highest accepted.
        const std::size_t number = *index + 1;
        if (number > 32) return std::unexpected(color_internal_fault("more than 32 output colours"));
        out.push_back(static_cast<std::uint8_t>(number));
    }
    return out;
}

// Reports whether a manual entry could no longer be honoured: its cluster is gone from the
// analysis, or its colour is outside a restricted palette. Entries not marked manual are skipped,
// and one conflict is enough.
bool conflicts_with_manual_mapping(const json& entries, const json& analysis_clusters, const json& settings,
                                   std::span<const NamedStoneColor> palette) {
    if (!entries.is_array()) return false;
    const bool only_selected = is_true_boolean(member(settings, "onlySelected"));
    for (const json& e : entries) {
        if (!e.is_object() || !is_true_boolean(member(e, "manual"))) continue;
        // An analysis that found nothing conflicts with every manual entry, since none of their
        // ids can be present.
        if (!analysis_clusters.is_array() || analysis_clusters.empty()) return true;
        const json& id = member_or_null(e, "id");
        const bool present = std::any_of(analysis_clusters.begin(), analysis_clusters.end(),
                                         [&](const json& c) { return json_equal_exact(member_or_null(c, "id"), id); });
        if (!present) return true;
        if (only_selected) {
            if (palette.empty()) return true;
            const json& hex = member_or_null(e, "mappedHex");
            // Letter case is ignored in this comparison. A colour that is missing or not a string
            // counts as not allowed.
            const bool allowed = hex.is_string() && std::any_of(palette.begin(), palette.end(), [&](const NamedStoneColor& r) {
                                     return equal_ignoring_ascii_case(hex.get_ref<const std::string&>(), r.hex);
                                 });
            if (!allowed) return true;
        }
    }
    return false;
}

// Adds up what a value holds outside its own slot, by recursion. The object {"a":"bc"} counts 1
// for the key, 2 for the text and 120 for the member, 123 in all. Numbers, booleans and null add
// 0, as the container's share already covers them.
std::uint64_t json_heap_estimate(const json& value) {
    switch (value.type()) {
    case json::value_t::string: return value.get_ref<const std::string&>().size();
    case json::value_t::array: {
        // Charges the reserved slots, not just the used ones: two numbers in an array with
        // capacity 4 count 128 bytes.
        std::uint64_t total = 32 * value.get_ref<const json::array_t&>().capacity();
        for (const json& e : value) total += json_heap_estimate(e);
        return total;
    }
    case json::value_t::object: {
        std::uint64_t total = 0;
        for (const auto& [key, v] : value.items()) total += key.size() + json_heap_estimate(v) + 120;
        return total;
    }
    case json::value_t::binary: return value.get_binary().size();
    default: return 0;
    }
}

// Uses the capacity of the byte vectors, so reserved but unused memory is included. Settings and
// result are held through shared pointers and are charged in full even if someone else holds them
// too.
std::uint64_t prepared_color_resident_bytes(const SourceColorAssignment& a) {
    std::uint64_t total = a.request.rgba.capacity() + a.request.mask.capacity() + a.source_labels.capacity() +
                          a.output_labels.capacity() + (a.detail_map ? a.detail_map->capacity() : 0);
    if (a.mapped_clusters.is_array()) total += 32 * a.mapped_clusters.get_ref<const json::array_t&>().capacity();
    total += json_heap_estimate(a.analysis);
    if (a.request.settings) total += json_heap_estimate(*a.request.settings);
    if (a.request.result) total += json_heap_estimate(*a.request.result);
    for (const json& m : a.mapped_clusters) total += json_heap_estimate(m);
    return total;
}

// The checks run from cheap to costly, so a request that breaks the contract fails before the
// image is analysed. The request is taken by value and ends up in the result, so the caller gets
// it back only on success.
std::expected<SourceColorAssignment, std::string> run_combined_color_pipeline(ColorAnalysisRequest request,
                                                                             const CancelFlag& cancel) {
    if (is_cancelled(cancel)) return fail(kCombinedColorCancelled);
    // Has to outlive settings and result, which refer to it when the request carries no JSON.
    const json null_value;
    const json& settings = request.settings ? *request.settings : null_value;
    const json& result = request.result ? *request.result : null_value;
    if (request.schema != 1 || request.algorithm != kSourceColorAssignmentAlgorithm || !result.is_object() ||
        !settings.is_object())
        return fail("Unsupported combined source-color contract");
    auto profile = parse_color_math_profile(request.math_profile);
    if (!profile) return fail("Unsupported combined math profile");
    // Runs on each call, before any colour is converted. A profile that fails stops the job here;
    // no other one is tried.
    if (auto checked = check_color_math_profile(*profile); !checked) return std::unexpected(checked.error());

    const json& stones = member_or_null(result, "stones");
    if (!stones.is_array()) return fail("Missing stone array");
    if (auto checked = check_source_color_stones(stones); !checked) return std::unexpected(std::move(checked.error()));

    const ColorOptions& o = request.options;
    // The image must have room for at least one hole in each direction. With diameter 3 and an
    // extra of 0.5, a width of 3.5 passes and 3.4 does not.
    const double hole = o.diameter + o.hole_extra;
    // The finite tests are needed beside the ranges: the white threshold has no range of its own,
    // so nothing else would stop a NaN or an infinity there.
    const bool physical = std::isfinite(o.width) && std::isfinite(o.height) && std::isfinite(o.diameter) &&
                          std::isfinite(o.hole_extra) && std::isfinite(o.white) && std::isfinite(request.gap) &&
                          o.diameter >= 0.8 && o.diameter <= 12 && o.hole_extra >= 0 && o.hole_extra <= 2 &&
                          o.width >= hole && o.width <= 600 && o.height >= hole && o.height <= 600 &&
                          request.gap >= 0 && request.gap <= 10;
    if (!physical) return fail("Unsupported combined physical settings");

    const json& mode = member_or_null(settings, "mode");
    // The step functions below change this mode to "auto" before they call in, so only a direct
    // call with single-colour settings ends here.
    if (mode == "single") return fail("Single-color stencil bypass is not this source-analysis operation");
    if (mode == "limited") {
        const json& max_colors = member_or_null(settings, "maxColors");
        const auto budget = unsigned_value(&max_colors);
        // The two budgets must agree exactly; a lower analysis limit is refused just like a higher
        // one. Other modes do not look at maxColors.
        if (!budget || *budget != request.limit)
            return fail("Source analysis limit must match the selected color budget");
    }
    if (request.attribution_method && *request.attribution_method != "region" &&
        *request.attribution_method != "hybrid" && *request.attribution_method != "footprint")
        return fail("Unsupported combined attribution method");

    auto analysis = analyze_request_source_colors(request, cancel);
    if (!analysis) return std::unexpected(std::move(analysis.error()));
    if (!(*analysis)["clusters"].is_array()) return std::unexpected(color_internal_fault("analysis without clusters"));

    const json& entries = member_or_null(settings, "clusters");
    // Without the guard, map_source_clusters would quietly drop an entry whose cluster is gone, or
    // replace a colour that is no longer allowed. The guard turns both into a refusal.
    if (request.manual_guard && entries.is_array()) {
        auto palette = allowed_stone_palette(settings);
        if (!palette) return std::unexpected(std::move(palette.error()));
        if (conflicts_with_manual_mapping(entries, (*analysis)["clusters"], settings, *palette))
            return fail(
                "This change conflicts with a manually mapped source color. Keep the previous settings, or explicitly "
                "clear that mapping before changing the budget or allowed colors. Your committed layout is unchanged.");
    }
    auto mapped = map_source_clusters((*analysis)["clusters"], settings, *profile);
    if (!mapped) return std::unexpected(std::move(mapped.error()));
    (*analysis)["attribution59c"] = nullptr;

    SourceColorAssignment out;
    out.mapped_clusters = std::move(*mapped);
    out.analysis = std::move(*analysis);
    // Finding no clusters is a success: the output plane is all 0, and the source labels and the
    // cluster count are not filled in.
    if (out.mapped_clusters.empty()) {
        out.output_labels.assign(request.mask.size(), 0);
        out.request = std::move(request);
        return out;
    }

    const json& detail = member_or_null(out.analysis, "detail59");
    const bool use_detail = detail.is_object() && detail.contains("map") && !detail["map"].is_null();
    // With a detail map the pixels are labelled by the baseline clusters, while mapped_clusters
    // above still describes the analysis's own list. cluster_count therefore follows the labelling
    // list and can differ from the number of mapped rows.
    const json& labelling = use_detail ? member_or_null(detail, "baselineClusters") : out.analysis["clusters"];
    const std::size_t n = labelling.is_array() ? labelling.size() : 0;
    // Keeps the labels in 1 to 32, well inside a byte, and makes sure that label_source_pixels has
    // at least one colour to search.
    if (n == 0 || n > 32) return std::unexpected(color_internal_fault("labelling clusters out of range"));
    out.cluster_count = n;

    auto source_colours = read_cluster_source_oklabs(labelling, *profile);
    if (!source_colours) return std::unexpected(std::move(source_colours.error()));
    std::vector<std::uint8_t> ordinal(n);
    // The first cluster gets label 1, so that 0 stays free for unlabelled pixels.
    for (std::size_t i = 0; i < n; ++i) ordinal[i] = static_cast<std::uint8_t>(i + 1);
    auto source_labels = label_source_pixels(request, *source_colours, ordinal, *profile, cancel);
    if (!source_labels) return std::unexpected(std::move(source_labels.error()));

    // The first mapping cannot stand in for this one: labelling may be the baseline list, and the
    // numbers below must match its rows one for one.
    auto second = map_source_clusters(labelling, settings, *profile);
    if (!second) return std::unexpected(std::move(second.error()));
    auto exact = read_cluster_labs(labelling);
    if (!exact) return std::unexpected(std::move(exact.error()));
    auto numbers = number_output_colors(*second);
    if (!numbers) return std::unexpected(std::move(numbers.error()));
    // Searches with the unrounded colours and writes output colour numbers instead of cluster
    // ordinals. The colours and the numbers both come from labelling, so position i means the same
    // cluster in each.
    auto output_labels = label_source_pixels(request, *exact, *numbers, *profile, cancel);
    if (!output_labels) return std::unexpected(std::move(output_labels.error()));

    if (use_detail) {
        const json& w = member_or_null(detail, "w");
        const json& h = member_or_null(detail, "h");
        if (!w.is_number_unsigned() || !h.is_number_unsigned())
            return std::unexpected(color_internal_fault("rare-detail map without its size"));
        auto map = read_u8_sequence(detail["map"]);
        if (!map) return std::unexpected(std::move(map.error()));
        out.detail_width = w.get<std::uint64_t>();
        out.detail_height = h.get<std::uint64_t>();
        out.detail_map = std::move(*map);
    }
    out.source_labels = std::move(*source_labels);
    out.output_labels = std::move(*output_labels);
    // Moved last, because both labellings read the pixels and the mask from the request.
    out.request = std::move(request);
    return out;
}

namespace {

// Runs the pipeline with neutral settings in place of the caller's, then puts the caller's back
// into the result and marks it as single. On failure only the error is returned.
std::expected<SourceColorAssignment, std::string> bypass(ColorAnalysisRequest request, const CancelFlag& cancel,
                                                         bool stencil) {
    const SharedJson kept = request.settings;
    // Works on a copy, since the shared JSON is constant and others may hold it too.
    json settings = request.settings ? *request.settings : json();
    if (settings.is_object()) {
        // These three values get past the refusal of single mode, open the full palette and remove
        // the manual entries, so that each cluster maps to its nearest stone colour. Settings that
        // are not an object stay as they are and are refused by the pipeline.
        settings["mode"] = "auto";
        settings["onlySelected"] = false;
        settings["clusters"] = json::array();
    }
    request.settings = std::make_shared<const json>(std::move(settings));
    request.manual_guard = false;
    // The stencil step switches detail59 off and keeps the caller's limit; the other step keeps
    // detail59 and sets the limit to 8.
    if (stencil) request.detail59 = false;
    else request.limit = 8;
    auto r = run_combined_color_pipeline(std::move(request), cancel);
    if (!r) return r;
    // Whoever reads the result sees the original settings, not the replacement that was used for
    // the analysis.
    r->request.settings = kept;
    r->single = true;
    return r;
}

}  // namespace

// Takes the bypass for single mode, and for an outline also when outlineColor is "single"; without
// an outline that second setting has no effect. The choice is made before the request is moved on,
// because settings refers to JSON the request holds.
std::expected<SourceColorAssignment, std::string> run_stencil_color_step(ColorAnalysisRequest request,
                                                                        const CancelFlag& cancel, bool outline) {
    const json null_value;
    const json& settings = request.settings ? *request.settings : null_value;
    const bool take = member_or_null(settings, "mode") == "single" ||
                      (outline && member_or_null(settings, "outlineColor") == "single");
    if (!take) return run_combined_color_pipeline(std::move(request), cancel);
    return bypass(std::move(request), cancel, true);
}

// Decides by the mode alone and does not look at outlineColor. Any other mode goes through the
// pipeline with its settings unchanged.
std::expected<SourceColorAssignment, std::string> run_single_color_step(ColorAnalysisRequest request,
                                                                       const CancelFlag& cancel) {
    const json null_value;
    const json& settings = request.settings ? *request.settings : null_value;
    if (member_or_null(settings, "mode") != "single") return run_combined_color_pipeline(std::move(request), cancel);
    return bypass(std::move(request), cancel, false);
}

}  // namespace corv
