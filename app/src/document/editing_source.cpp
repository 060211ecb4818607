/*
 * Turns one revision of an open document session into an EditingSource, the set of stones, layers,
 * source, options and colors that generation works from, or into an error text when the project is
 * of an unsupported shape. Control runs as a chain of checks in read_editing_source: session,
 * envelope, body, stones, source, options, colors, gap, then the saved color math profile. The
 * first failure ends the chain, so the order of the checks decides which message is reported, and
 * later steps dereference members that earlier ones proved present. The result either copies parts
 * of the document or points into it, as the public entry points choose. The document itself is
 * only read: the raised gap and the color count go into a separate options value.
 */
#include "document/editing_source.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <utility>

#include "common/physical_settings.hpp"
#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/project_formats.hpp"
#include "common/scoped_workers.hpp"
#include "common/simd_intrinsics.hpp"
#include "document/default_project_options.hpp"
#include "document/document_sessions.hpp"
#include "document/rounded_profile.hpp"

namespace corv {

using nlohmann::json;

namespace {

// Shared by several refusals: stones that are missing or not an array, stones present beside an
// explicit color, stones with a size of their own, and a body that carries a wrapper key. The text
// alone does not tell which of them applied.
constexpr std::string_view kUnsupportedArtwork =
    "Owned configured generation requires supported uniform artwork; explicit single override requires empty artwork";
constexpr std::string_view kInvalidPolicy = "Invalid saved native source-color policy";
constexpr std::string_view kInvalidProfile = "Invalid saved color math profile; layout retained";

// The size of this list is also the upper bound on "allowedIds" in validate_source_color_settings,
// so adding a name both makes it valid in saved settings and lets that array grow by one.
constexpr std::array<std::string_view, 22> kPaletteNames = {
    "red",   "gray",  "lime",  "teal",   "blue",   "navy",   "pink",     "gold",       "black",      "white",
    "green", "brown", "cream", "silver", "orange", "yellow", "purple",   "dark-red",   "dark-green", "light-blue",
    "light-pink", "dark-purple"};
constexpr std::array<std::string_view, 5> kSampleNames = {"paw", "heart", "crown", "bloom", "butterfly"};
constexpr std::array<std::string_view, 3> kImagePrefixes = {"data:image/png;base64,", "data:image/jpeg;base64,",
                                                            "data:image/webp;base64,"};
constexpr std::array<std::string_view, 4> kLayoutModes = {"fill", "silhouette", "outline", "contour"};
// Looked up in the body, where a null value counts as absent. check_envelope tests some of the
// same names on the root, where being present at all is enough to refuse.
constexpr std::array<std::string_view, 5> kWrapperKeys = {"mixed70a", "mixed", "repair", "typography", "typography65"};

template <std::size_t N>
bool one_of(std::string_view text, const std::array<std::string_view, N>& names) {
    return std::find(names.begin(), names.end(), text) != names.end();
}

// A missing or non-numeric value is not zero here, so an option tested with this must be written
// out as a number. Integer 0, 0.0 and -0.0 all pass.
bool zero_number(const json* v) { return v != nullptr && v->is_number() && v->get<double>() == 0.0; }

// The Unicode white space that a text trim removes, as a byte length at the front of `s`; 0 when
// `s` does not begin with one.
std::size_t leading_space(std::string_view s) {
    if (s.empty()) return 0;
    const auto c0 = static_cast<unsigned char>(s[0]);
    if (c0 == ' ' || (c0 >= 0x09 && c0 <= 0x0D)) return 1;
    // The byte 0xC2 leads U+0080 to U+00BF, of which U+0085 and the no-break space U+00A0 count as
    // white space.
    if (s.size() >= 2 && c0 == 0xC2) {
        const auto c1 = static_cast<unsigned char>(s[1]);
        return c1 == 0x85 || c1 == 0xA0 ? 2 : 0;
    }
    if (s.size() < 3) return 0;
    const auto c1 = static_cast<unsigned char>(s[1]);
    const auto c2 = static_cast<unsigned char>(s[2]);
    // Joins the payload bits of a three-byte UTF-8 sequence: 4 from the lead byte, then 6 and 6.
    // For the bytes E3 80 80 this gives 3 << 12 = 0x3000, the ideographic space. The value means
    // something only for a lead byte of E0 to EF, so the next line drops the others before it is
    // used.
    const unsigned cp = ((c0 & 0x0Fu) << 12) | ((c1 & 0x3Fu) << 6) | (c2 & 0x3Fu);
    if ((c0 & 0xF0) != 0xE0) return 0;
    const bool space = cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 ||
                       cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
    return space ? 3 : 0;
}

// UTF-8 cannot be decoded backwards from its last byte, so this tries tails of one, two and three
// bytes and accepts one only when a single white space fills it exactly. For text ending in C2 A0,
// the tail A0 gives 0 and the tail C2 A0 gives 2. A tail such as a space and a letter gives 1 for
// length 2 and is passed over.
std::size_t trailing_space(std::string_view s) {
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
        const std::string_view tail = s.substr(s.size() - len);
        if (leading_space(tail) == len) return len;
    }
    return 0;
}

// Trims both ends, then lowers ASCII letters, so " #FFAA00 " becomes "#ffaa00". Each pass of a
// loop removes at least one byte, and an empty text yields 0, so the loops end even when the text
// is all white space.
std::string normal_color(std::string_view text) {
    while (const std::size_t n = leading_space(text)) text.remove_prefix(n);
    while (const std::size_t n = trailing_space(text)) text.remove_suffix(n);
    return ascii_lower(text);
}

bool is_hex_color_value(const json* v) { return v != nullptr && v->is_string() && is_hex_color(v->get_ref<const std::string&>()); }

// Checks one entry of the saved "clusters". Every member read here is required, and members with
// other names are ignored. validate_source_color_settings runs this on each entry, and one bad
// entry rejects the whole settings object.
bool valid_cluster(const json& cluster) {
    if (!cluster.is_object()) return false;
    const std::string* id = string_member(cluster, "id");
    // The limit of 80 is in bytes, not characters, so an id with accented letters reaches it
    // sooner.
    if (id == nullptr || id->size() > 80) return false;
    if (!is_hex_color_value(member(cluster, "sourceHex")) || !is_hex_color_value(member(cluster, "mappedHex")))
        return false;
    const json* manual = member(cluster, "manual");
    if (manual == nullptr || !manual->is_boolean()) return false;
    const json* weight = member(cluster, "weight");
    if (weight == nullptr || !weight->is_number()) return false;
    const double w = weight->get<double>();
    // Written as a negated "in range" test, so a NaN weight is refused as well; both 0 and 1 are
    // accepted.
    if (!(std::isfinite(w) && w >= 0.0 && w <= 1.0)) return false;
    const std::string* mapped = string_member(cluster, "mappedId");
    // "custom" stands beside the palette names here only. The "allowedIds" list accepts palette
    // names and nothing else.
    return mapped != nullptr && (*mapped == "custom" || is_palette_color_name(*mapped));
}

// Tells whether a generation record is consistent in itself: kernel, method and partition must be
// one of the known triples, and the triple must fit `profile`. The filled kernel accepts the
// static rounded profile only, while the outline and contour kernels also accept the portable one.
// read_saved_color_math_profile needs this to hold before it drops a saved profile, so a record
// that fails here keeps its profile.
bool provenance_valid(const json& generation, const std::string& profile) {
    const std::string* kernel = string_member(generation, "kernel");
    const std::string* method = string_member(generation, "method");
    const std::string* partition = string_member(generation, "partition");
    if (kernel == nullptr || method == nullptr || partition == nullptr) return false;
    const bool static_rounded = profile == kRoundedStaticProfile;
    const bool portable_rounded = profile == kPortableRoundedProfile;
    bool engine = false;
    if (*kernel == "integrated-packed70w-v1") {
        engine = *method == "inherited70j-area-v1" && *partition == "prepared-native-filled-editor70z-v1" &&
                 static_rounded;
    } else if (*kernel == "outline-generation70w-v1") {
        engine = *method == "ordered-outer-outline70w-v1" &&
                 *partition == "prepared-native-outline-editor70z-v1" && (static_rounded || portable_rounded);
    } else if (*kernel == "contour-generation70w-v1") {
        engine = *method == "ordered-source-contours70w-v1" &&
                 *partition == "prepared-native-contour-editor70z-v1" && (static_rounded || portable_rounded);
    }
    // A known triple is not enough: the schema must be the integer 1, and every tag of
    // kGenerationRecordTags must be in the record with its exact text.
    if (!engine || !integer_equals(member(generation, "schema"), 1)) return false;
    return std::ranges::all_of(kGenerationRecordTags,
                               [&](const auto& tag) { return text_equals(member(generation, tag.first), tag.second); });
}

// Builds the settings used when the caller names a color, in place of the saved ones. They do not
// pass through validate_source_color_settings, so a change here has to keep to its rules by hand:
// "maxColors" from its list, palette names in "allowedIds", and a hex `color`, which the caller
// has tested before this call. The mode "single" later sets the option "colors" to 1.
json synthesised_color_settings(const std::string& color) {
    json settings = json::object();
    settings["foreground70d"] = "artwork";
    settings["mode"] = "single";
    settings["maxColors"] = 4;
    settings["onlySelected"] = false;
    settings["allowedIds"] = json::array({"black", "purple", "orange", "green"});
    settings["singleColor"] = color;
    settings["outlineColor"] = "source";
    settings["clusters"] = json::array();
    return settings;
}

// Step 2: the envelope, or the plain project, that owned generation accepts.
std::expected<void, std::string> check_envelope(const json& root, std::span<const std::string> body_path) {
    const json* format = member(root, "format");
    // With an empty path the root is itself the body, so only its format is tested. Any other body
    // must lie directly under "base" in a development or research envelope.
    if (body_path.empty()) {
        if (!text_equals(format, kPlainProjectFormat)) return fail("Owned generation requires a legacy artwork body");
        return {};
    }
    const bool development = text_equals(format, kDevelopmentFormat);
    const bool research = text_equals(format, kResearchFormat);
    if (body_path.size() != 1 || body_path[0] != "base" || !(development || research))
        return fail("Unsupported owned generation envelope");
    // The "typography" member is required in an envelope, since an absent one is refused like one
    // that has objects or exclusions.
    const json* typography = member(root, "typography");
    if (typography == nullptr || !is_empty_array(member(*typography, "objects")) ||
        !is_empty_array(member(*typography, "excluded")))
        return fail("Owned generation refuses text objects or exclusions");
    // Only the development format carries this color rule: mode "legacy" with a cap of exactly 8.
    // A research envelope passes without its "integration" being read.
    if (development) {
        const json* integration = member(root, "integration");
        const json* color = integration != nullptr ? member(*integration, "color") : nullptr;
        if (color == nullptr || !color->is_object() || !text_equals(member(*color, "mode"), "legacy") ||
            !integer_equals(member(*color, "cap"), 8))
            return fail("Wrapped original colors or reduced whole-design budgets remain guarded");
    }
    // Presence alone refuses here, so a root with "repair" set to null is turned away too.
    for (const char* key : {"mixed", "mixed70a", "repair"}) {
        if (member(root, key) != nullptr) return fail("Owned generation refuses mixed/repair wrappers");
    }
    return {};
}

// Step 6: an image of a supported type within its bound, or a known sample.
std::expected<void, std::string> check_source(const json* source) {
    // A null `source` leaves `type` null, which matches neither kind and falls through to the last
    // error. Success therefore proves that `source` is not null, and read_editing_source relies on
    // that when it dereferences it afterwards.
    const json* type = source != nullptr ? member(*source, "type") : nullptr;
    if (text_equals(type, "image")) {
        const std::string* data = string_member(*source, "data");
        // The bound applies to the length of the whole data text, prefix and base64 included, not
        // to the decoded image. Only the prefix is looked at; the payload is not decoded here.
        if (data == nullptr || data->size() > kMaxOriginalImageBytes) return fail("Missing bounded original image source");
        const bool typed = std::any_of(kImagePrefixes.begin(), kImagePrefixes.end(),
                                       [&](std::string_view prefix) { return data->starts_with(prefix); });
        if (!typed) return fail("Unsupported original image data type");
        return {};
    }
    if (text_equals(type, "sample")) {
        const std::string* name = string_member(*source, "name");
        if (name == nullptr || !one_of(*name, kSampleNames)) return fail("Unsupported sample source");
        return {};
    }
    return fail("Owned generation needs an existing image/sample source");
}

// Whether `text` holds "radius" or "size70a", quotes included, anywhere. The bytes lie in a row, so
// a long text is read by workers (and the calling thread) at the memory's pace, each taking the next
// block nobody has taken; a name that starts in a block is that block's even where it ends in the
// next.
bool text_holds_sized_name(std::string_view text) {
    constexpr std::string_view kRadius = "\"radius\"";
    constexpr std::string_view kSize = "\"size70a\"";
    const char* const data = text.data();
    const std::size_t n = text.size();
    // Compares against the whole text rather than the block, which lets a name cross a block's
    // end. The length tests come first so that memcmp stays inside the text: with 8 bytes left
    // "radius" and its quotes still fit, while "size70a" needs 9.
    const auto names_at = [&](std::size_t at) {
        return (at + kRadius.size() <= n && std::memcmp(data + at, kRadius.data(), kRadius.size()) == 0) ||
               (at + kSize.size() <= n && std::memcmp(data + at, kSize.data(), kSize.size()) == 0);
    };
    // The quotes that open a text of 'r' or 's' are few in a project's text (none in its stones'
    // usual members), so each block is looked through for them sixteen bytes at a time.
    const auto block_names = [&](ItemRange block) {
        std::size_t at = block.begin;
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i r = _mm_set1_epi8('r');
        const __m128i s = _mm_set1_epi8('s');
        // Each step reads bytes at to at + 15 and, for the following letters, at + 1 to at + 16,
        // so 17 bytes must remain in the text. The second condition keeps the quotes under test
        // inside this block. What is left over goes to the byte loop below.
        for (; at + 17 <= n && at + 16 <= block.end; at += 16) {
            const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at + 1));
            const __m128i opens = _mm_and_si128(_mm_cmpeq_epi8(here, quote),
                                                _mm_or_si128(_mm_cmpeq_epi8(next, r), _mm_cmpeq_epi8(next, s)));
            // Bit k of the mask stands for the byte at + k. The lowest set bit gives the next
            // candidate, and mask &= mask - 1 clears it: 0b10100 yields k = 2, then k = 4. A
            // candidate is only a quote followed by 'r' or 's', so names_at still has to compare
            // the full name.
            for (unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(opens)); mask != 0; mask &= mask - 1) {
                if (names_at(at + static_cast<std::size_t>(__builtin_ctz(mask)))) return true;
            }
        }
#endif
        // Finishes the bytes the vector loop left, and does the whole block where SSE2 is not
        // available. Both ways give the same answer.
        for (; at < block.end; ++at) {
            if (data[at] == '"' && names_at(at)) return true;
        }
        return false;
    };
    constexpr std::size_t kBytesPerBlock = 1 << 18;
    constexpr std::size_t kBytesPerWorker = 1 << 19;
    FreeBlocks blocks(n, kBytesPerBlock);
    // The flag only goes from false to true and no other data is passed along with it, so relaxed
    // order is enough. A worker looks at it between blocks, which means a find stops the others
    // once they finish the block they hold.
    std::atomic<bool> found{false};
    run_on_workers_and_here(item_workers(n, kBytesPerWorker), [&] {
        for (ItemRange block; !found.load(std::memory_order_relaxed) && blocks.take(block);) {
            if (block_names(block)) found.store(true, std::memory_order_relaxed);
        }
    });
    return found.load(std::memory_order_relaxed);
}

// Whether a stone of the session's body has "radius" or "size70a". While the document is the one
// its opened text reads to and that text is the writer's own (no escape, so every member name is
// its own bytes between quotes), a text holding neither name has no such stone: one pass over the
// text's bytes instead of a walk over each stone's members, which for a long layout waits on
// memory at every stone. A text holding either is answered by the walk, since the name may belong
// to any other value. The pass reads a stone's share of the text in a few nanoseconds where the
// walk waits about a hundred for its cold map, so it is taken while the text holds at most 512
// bytes a stone: a few stones beside a long image are walked. (A copied read walks every stone for
// its copy anyway, and asks the walk.)
bool session_stones_sized(const DocumentSession& session, const json& stones) {
    // The division rounds down: a text of 1,048,576 bytes gives 2048, so the pass is tried for
    // 2048 stones or more and skipped for 2047.
    constexpr std::size_t kMostTextBytesAStone = 512;
    // The session flags come first because the text says something about the stones only while it
    // still matches the document. The text scan is last, being the costly test. Only its "neither
    // name found" settles the answer; every other outcome goes on to the walk.
    if (session.opened_text_written && session.opened_text_current && session.undo.empty() &&
        session.opened_text.size() / kMostTextBytesAStone <= stones.size() &&
        !text_holds_sized_name(session.opened_text))
        return false;
    return any_point_sized(stones);
}

}  // namespace

// Lets other code answer with exactly the text that validate_source_color_settings fails with.
std::string invalid_source_color_policy_error() { return std::string(kInvalidPolicy); }

bool is_palette_color_name(std::string_view name) { return one_of(name, kPaletteNames); }

// True when at least one stone has a "radius" or "size70a" member, whatever its value, null
// included. A value that is not an array gives false, so a caller that needs an array must check
// that separately, and elements that are not objects count as unsized.
bool any_point_sized(const json& stones) {
    if (!stones.is_array()) return false;
    const auto& items = stones.get_ref<const json::array_t&>();
    // The two names are near in key order: one search finds the first member from "radius" on,
    // and the members up to "size70a" are looked at from there.
    const auto sized = [](const json& stone) {
        if (!stone.is_object()) return false;
        const auto& members = *stone.get_ptr<const json::object_t*>();
        // Relies on the object's members being sorted by name. For a stone with "color", "x" and
        // "y" the search lands on "x", which sorts after "size70a", so one step ends it. Names
        // between the two, such as "rotation", are stepped over. An object type that kept
        // insertion order would break this search.
        for (auto it = members.lower_bound(std::string_view("radius")); it != members.end(); ++it) {
            if (it->first == "radius" || it->first == "size70a") return true;
            if (it->first > "size70a") break;
        }
        return false;
    };
    // A long layout is asked on workers and the calling thread, each taking the next block of stones
    // nobody has taken. The search is bound by memory, not instructions (about 160 instructions a
    // stone against 100 ns of waiting for a cold project's maps), so each stone's map and the
    // members the reader allocated just after it are fetched a few stones ahead; a layout allocated
    // otherwise is answered the same, only without the head start.
    constexpr std::size_t kStonesPerWorker = 4096;
    constexpr std::size_t kStonesPerBlock = 512;
    constexpr std::size_t kStonesAhead = 8;
    constexpr std::size_t kLinesAhead = 10;  // a six-member stone's map and members: about 690 bytes
    const std::size_t n = items.size();
    const std::size_t workers = item_workers(n, kStonesPerWorker);
    FreeBlocks blocks(n, kStonesPerBlock);
    std::atomic<bool> found{false};
    run_on_workers_and_here(workers, [&] {
        for (ItemRange block; !found.load(std::memory_order_relaxed) && blocks.take(block);) {
            for (std::size_t i = block.begin; i < block.end; ++i) {
                // Looks ahead within the block only, as the stones after its end may be another
                // worker's. The last eight stones of a block were themselves fetched by earlier
                // turns of this loop.
                if (i + kStonesAhead < block.end) {
                    // get_ptr gives nullptr for an element that is not an object, and then there
                    // is nothing to fetch.
                    if (const auto* ahead = items[i + kStonesAhead].get_ptr<const json::object_t*>()) {
                        const char* bytes = reinterpret_cast<const char*>(ahead);
                        for (std::size_t line = 0; line < kLinesAhead; ++line) __builtin_prefetch(bytes + 64 * line);
                    }
                }
                if (sized(items[i])) {
                    found.store(true, std::memory_order_relaxed);
                    // Leaves this worker's function only. The others see the flag before they take
                    // another block, and the answer is read once the run is over.
                    return;
                }
            }
        }
    });
    return found.load(std::memory_order_relaxed);
}

bool any_manual_cluster(const json& clusters) {
    if (!clusters.is_array()) return false;
    return std::any_of(clusters.begin(), clusters.end(),
                       [](const json& cluster) { return is_true_boolean(member(cluster, "manual")); });
}

// True if an entry is not a string or is not a palette name; matching is exact, so "Red" is
// unknown. An empty array, or a value that is not an array, gives false, which is why
// validate_source_color_settings tests for both itself.
bool find_unknown_color_name(const json& names) {
    if (!names.is_array()) return false;
    return std::any_of(names.begin(), names.end(), [](const json& name) {
        return !name.is_string() || !is_palette_color_name(name.get_ref<const std::string&>());
    });
}

bool is_unknown_foreground_mode(const json& value) { return !(text_equals(&value, "artwork") || text_equals(&value, "stencil")); }

// Gives the saved text as it stands, or an empty string when the settings or the color are
// missing. Trimming and lowering are left to the caller.
std::string source_single_color(const json& source) {
    const json* settings = member(source, "colorSettings");
    const std::string* color = settings != nullptr ? string_member(*settings, "singleColor") : nullptr;
    return color != nullptr ? *color : std::string();
}

// The hole extra widens the stone before the minimum gap is asked for, so a diameter of 3 with an
// extra of 0.5 is treated as 3.5.
double minimum_owned_gap(double diameter, double hole_extra) {
    return minimum_stone_gap(diameter + hole_extra);
}

// Follows the names one member at a time; an empty path gives the root itself. The result points
// into `root` and owns nothing, so it must not outlive the document.
std::expected<const json*, std::string> resolve_document_path(const json& root, std::span<const std::string> path) {
    const json* level = &root;
    for (const std::string& name : path) {
        level = member(*level, name);
        if (level == nullptr) return fail(kDocumentPathCorrupted);
    }
    return level;
}

std::expected<const json*, std::string> resolve_session_body(const DocumentSession& session) {
    if (!session.document) return fail(kDocumentPathCorrupted);
    return resolve_document_path(*session.document, session.body_path);
}

// Accepts or refuses the settings as a whole, and each refusal carries the same text, so the
// caller cannot tell which member failed. Nothing is repaired or filled in. Only "foreground70d"
// may be absent; the other members read here are required.
std::expected<void, std::string> validate_source_color_settings(const json& settings) {
    if (!settings.is_object()) return fail(kInvalidPolicy);
    const json* mode = member(settings, "mode");
    if (!(text_equals(mode, "auto") || text_equals(mode, "limited") || text_equals(mode, "single"))) return fail(kInvalidPolicy);
    const json* max_colors = member(settings, "maxColors");
    // The list has a hole at 7, so a plain range test from 2 to 8 would accept a value this
    // refuses.
    constexpr std::array<std::uint64_t, 6> kMaxColors = {2, 3, 4, 5, 6, 8};
    const bool max_ok = std::any_of(kMaxColors.begin(), kMaxColors.end(),
                                    [&](std::uint64_t n) { return integer_equals(max_colors, n); });
    if (!max_ok) return fail(kInvalidPolicy);
    const json* only_selected = member(settings, "onlySelected");
    if (only_selected == nullptr || !only_selected->is_boolean()) return fail(kInvalidPolicy);
    if (!is_hex_color_value(member(settings, "singleColor"))) return fail(kInvalidPolicy);
    const json* outline = member(settings, "outlineColor");
    if (!(text_equals(outline, "source") || text_equals(outline, "single"))) return fail(kInvalidPolicy);
    const json* foreground = member(settings, "foreground70d");
    if (foreground != nullptr && is_unknown_foreground_mode(*foreground)) return fail(kInvalidPolicy);
    // The type and size tests come before find_unknown_color_name, because that one reports no
    // unknown name for a missing array or an empty one.
    const json* allowed = member(settings, "allowedIds");
    if (allowed == nullptr || !allowed->is_array() || allowed->empty() || allowed->size() > kPaletteNames.size() ||
        find_unknown_color_name(*allowed))
        return fail(kInvalidPolicy);
    const json* clusters = member(settings, "clusters");
    if (clusters == nullptr || !clusters->is_array() || clusters->size() > 8) return fail(kInvalidPolicy);
    if (!std::all_of(clusters->begin(), clusters->end(), valid_cluster)) return fail(kInvalidPolicy);
    return {};
}

// Has three outcomes: an empty optional when no profile is saved or the saved one is dropped, the
// saved text, or an error when the member exists but is not a non-empty string. The text is not
// compared with the known profiles here, so an unfamiliar one is handed on as it is.
std::expected<std::optional<std::string>, std::string> read_saved_color_math_profile(
    const json& body, std::optional<std::string_view> layout_mode) {
    const json* integration = member(body, "integration");
    const json* generation = integration != nullptr ? member(*integration, "nativeGeneration70x") : nullptr;
    if (generation == nullptr || !generation->is_object()) return std::optional<std::string>();
    const json* profile = member(*generation, "colorMathProfile70z");
    if (profile == nullptr || profile->is_null()) return std::optional<std::string>();
    if (!profile->is_string() || profile->get_ref<const std::string&>().empty()) return fail(kInvalidProfile);
    const std::string& text = profile->get_ref<const std::string&>();

    const std::string* kernel = string_member(*generation, "kernel");
    // Without a layout mode both flags stay false, so the rule for the other engine family cannot
    // apply and the saved text is returned.
    const bool filled_layout = layout_mode && (*layout_mode == "fill" || *layout_mode == "silhouette");
    const bool traced_layout = layout_mode && (*layout_mode == "outline" || *layout_mode == "contour");
    const bool traced_kernel =
        kernel != nullptr && (*kernel == "outline-generation70w-v1" || *kernel == "contour-generation70w-v1");
    const bool filled_kernel = kernel != nullptr && *kernel == "integrated-packed70w-v1";
    // A profile made by the other engine family is dropped only when there is no layout to keep.
    if (((filled_layout && traced_kernel) || (traced_layout && filled_kernel)) && provenance_valid(*generation, text) &&
        is_empty_array(member(body, "stones")))
        return std::optional<std::string>();
    // Example: a "fill" layout whose record names "outline-generation70w-v1" gets here with its
    // profile if the body has stones. With an empty stones array and a consistent record, the
    // branch above has already returned no profile.
    return std::optional<std::string>(text);
}

namespace {

// `within`: the name of the root's member that holds the project read as if it were the root.
std::expected<EditingSource, std::string> read_editing_source(DocumentSessions& sessions, std::string_view owner,
                                                              std::uint64_t session_id, std::uint64_t revision,
                                                              std::optional<std::string_view> explicit_color,
                                                              bool copied,
                                                              std::optional<std::string_view> within = std::nullopt) {
    // The session is looked up by owner, id and revision together, and its error is passed on
    // unchanged. The reference taken from it is used down to the end of the function.
    auto found = find_document_session(sessions, owner, session_id, revision);
    if (!found) return std::unexpected(std::move(found.error()));
    const DocumentSession& session = **found;
    const json* project = session.document.get();
    std::span<const std::string> body_path = session.body_path;
    if (within) {
        project = member(*project, *within);
        // The session's path must start with the same member, which is then cut off so that the
        // path fits the new root. With `within` "w", the path w/base becomes base and is checked
        // as an envelope, while the path w becomes empty and the inner project must be a plain
        // one.
        if (project == nullptr || !project->is_object() || body_path.empty() || body_path.front() != *within)
            return fail("Unsupported owned generation envelope");
        body_path = body_path.subspan(1);
    }
    const json& root = *project;

    if (auto envelope = check_envelope(root, body_path); !envelope)
        return std::unexpected(std::move(envelope.error()));
    auto resolved = resolve_document_path(root, body_path);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    const json& body = **resolved;
    if (!text_equals(member(body, "format"), kPlainProjectFormat)) return fail("Unsupported wrapped artwork format");

    // The array test must come first: session_stones_sized takes the array's size, and
    // any_point_sized would answer false for a value that is no array. An explicit color is
    // accepted only for a layout without stones.
    const json* stones = member(body, "stones");
    if (stones == nullptr || !stones->is_array() || (explicit_color && !stones->empty()) ||
        (copied ? any_point_sized(*stones) : session_stones_sized(session, *stones)))
        return fail(kUnsupportedArtwork);
    for (const std::string_view key : kWrapperKeys) {
        const json* v = member(body, key);
        if (v != nullptr && !v->is_null()) return fail(kUnsupportedArtwork);
    }

    const json* integration = member(body, "integration");
    if (integration != nullptr && !integration->is_null() && !integration->is_object())
        return fail("Unsupported native integration metadata");

    const json* source = member(body, "source");
    if (auto checked = check_source(source); !checked) return std::unexpected(std::move(checked.error()));
    const json* saved_settings = member(*source, "colorSettings");

    // An explicit color replaces the saved settings entirely, so it is refused where that would
    // lose choices made by hand: a limit to selected colors, or a cluster marked manual.
    if (explicit_color && saved_settings != nullptr) {
        const json* clusters = member(*saved_settings, "clusters");
        if (is_true_boolean(member(*saved_settings, "onlySelected")) ||
            (clusters != nullptr && clusters->is_array() && any_manual_cluster(*clusters)))
            return fail("Owned generation preserves manual/limited source mappings by refusing this transition");
    }

    auto options = effective_project_options(body, "Invalid native defaults", "Missing native settings");
    if (!options) return std::unexpected(std::move(options.error()));

    // Both spacings must be present and zero, and "templateHole70s" refuses by its mere presence.
    // The checked mode text is used again below for the color count and the profile.
    const std::string* mode_text = string_member(*options, "mode");
    if (mode_text == nullptr || !one_of(*mode_text, kLayoutModes) || !zero_number(member(*options, "spaceX")) ||
        !zero_number(member(*options, "spaceY")) || options->contains("templateHole70s"))
        return fail("Owned generation currently supports ordinary uncalibrated Filled/Silhouette/Outline/Contour only");

    // This trimmed, lower-case form goes into `single_color`. Saved settings are copied with their
    // own spelling, so the two texts can differ in case.
    const std::string color = normal_color(explicit_color ? *explicit_color : source_single_color(*source));
    if (!is_hex_color(color)) return fail("Choose a six-digit single color");

    json color_settings;
    if (explicit_color) {
        color_settings = synthesised_color_settings(color);
    } else {
        // Missing settings are validated as a JSON null, which is not an object, so they fail with
        // the same policy error as malformed ones.
        static const json kMissing;
        const json& settings = saved_settings != nullptr ? *saved_settings : kMissing;
        if (auto valid = validate_source_color_settings(settings); !valid) return std::unexpected(std::move(valid.error()));
        color_settings = settings;
    }

    const json* diameter = member(*options, "diameter");
    if (diameter == nullptr || !diameter->is_number()) return fail("Invalid native diameter");
    const json* hole_extra = member(*options, "holeExtra");
    if (hole_extra == nullptr || !hole_extra->is_number()) return fail("Invalid native hole");
    const json* gap = member(*options, "gap");
    if (gap == nullptr || !gap->is_number()) return fail("Invalid native gap");
    // The gap is only ever raised: with a minimum of 0.3, a gap of 0.2 becomes 0.3 and a gap of
    // 0.5 stays. A minimum that is NaN leaves the gap as saved.
    const double g_min = minimum_owned_gap(diameter->get<double>(), hole_extra->get<double>());
    double effective_gap = gap->get<double>();
    if (!std::isnan(g_min)) effective_gap = std::max(effective_gap, g_min);
    (*options)["gap"] = finite_or_null(effective_gap);
    // An outline layout counts as single-colored through its "outlineColor" even when the mode is
    // "auto" or "limited". The other layouts go by the mode alone.
    const bool single = text_equals(member(color_settings, "mode"), "single") ||
                        (*mode_text == "outline" && text_equals(member(color_settings, "outlineColor"), "single"));
    (*options)["colors"] = static_cast<std::uint64_t>(single ? 1 : 8);

    auto profile = read_saved_color_math_profile(body, std::string_view(*mode_text));
    if (!profile) return std::unexpected(std::move(profile.error()));

    EditingSource out;
    out.owner = std::string(owner);
    out.single_color = color;
    // A view shares the document's ownership and points inside it.
    const auto value = [&](const json& inside) {
        // The second form is the aliasing constructor of shared_ptr: the pointer leads to the
        // inner value but counts as an owner of the document. Holding only the stones thus keeps
        // the whole document in memory, while a copy lets go of it.
        return copied ? std::make_shared<const json>(inside) : SharedJson(session.document, &inside);
    };
    static const json kNoLayers = json::array();
    out.stones = value(*stones);
    const json* layers = member(body, "layers");
    out.layers = layers != nullptr ? value(*layers) : std::make_shared<const json>(kNoLayers);
    out.color_math_profile = std::move(*profile);
    out.source = value(*source);
    // Options and color settings are owned by the result in both modes, because they are built or
    // changed above and do not exist in this form in the document.
    out.options = std::make_shared<const json>(std::move(*options));
    out.color_settings = std::make_shared<const json>(std::move(color_settings));
    out.session = session_id;
    out.revision = revision;
    out.saved_colors = !explicit_color;
    return out;
}

}  // namespace

// Gives a result that holds its own copies of stones, layers and source, at the cost of copying
// each stone.
std::expected<EditingSource, std::string> read_editing_source_g138(DocumentSessions& sessions, std::string_view owner,
                                                                   std::uint64_t session_id, std::uint64_t revision,
                                                                   std::optional<std::string_view> explicit_color) {
    return read_editing_source(sessions, owner, session_id, revision, explicit_color, true);
}

// Reads a project nested under `wrapper_member` as if it were the root. It has no explicit color,
// so the saved settings must be present and valid, and its parts are copied.
std::expected<EditingSource, std::string> read_editing_source_within(DocumentSessions& sessions, std::string_view owner,
                                                                     std::uint64_t session_id, std::uint64_t revision,
                                                                     std::string_view wrapper_member) {
    return read_editing_source(sessions, owner, session_id, revision, std::nullopt, true, wrapper_member);
}

// Runs the same checks as the copying read, but stones, source and any layers present are views
// into the session's document, so a long layout is not duplicated. A body without "layers" still
// gets a fresh empty array.
std::expected<EditingSource, std::string> read_editing_source_in_place(DocumentSessions& sessions,
                                                                       std::string_view owner, std::uint64_t session_id,
                                                                       std::uint64_t revision,
                                                                       std::optional<std::string_view> explicit_color) {
    return read_editing_source(sessions, owner, session_id, revision, explicit_color, false);
}

}  // namespace corv
