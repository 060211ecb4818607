#include "studio_preview/design_adoption.hpp"

#include <cmath>
#include <utility>

#include "common/failure.hpp"
#include "common/json_access.hpp"
#include "common/json_number_reading.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"
#include "common/sha256.hpp"
#include "common/stone_protection.hpp"
#include "document/mixed_export.hpp"
#include "document/owner_model.hpp"
#include "document/save_validation.hpp"
#include "project/project_create.hpp"
#include "studio/scatter_handoff.hpp"
#include "studio/sealed_draft.hpp"
#include "studio_preview/preview_registry.hpp"

namespace corv {
namespace {

using nlohmann::json;


const json* at_path(const json& root, std::initializer_list<std::string_view> path) {
    const json* v = &root;
    for (std::string_view key : path) {
        v = member(*v, key);
        if (v == nullptr) return nullptr;
    }
    return v;
}

bool draft_has_effects(const json& document) {
    const json* effects = at_path(document, {"base", "source", "textStudioTS07", "composition", "effects"});
    return effects != nullptr && effects->is_array() && !effects->empty();
}

// The index of the next shown stone at or after `from`, or `n`.
std::size_t next_review_stone(const json& stones, const json& rows, std::size_t from, std::size_t n) {
    const std::size_t row_count = rows.is_array() ? rows.size() : 0;
    for (; from < n; ++from) {
        const auto index = unsigned_value(member(stones[from], "color"));
        if (!index) continue;
        if (*index < row_count) {
            if (layer_is_hidden(rows[*index])) continue;
        }
        return from;
    }
    return n;
}

std::expected<JsonText, std::string> register_text(std::string text, std::string_view owner,
                                                   DocumentSessionsState& sessions) {
    auto parsed = [&]() -> std::expected<DocumentSession, std::string> {
        auto guard = sessions.mutex.lock();
        if (!guard) return fail(kStudioProjectUnavailable);
        // The parse writes only values of its own: one that fails by an exception (no memory for the
        // session) gives the lock back by hand instead of poisoning it. That covers the session's one
        // move, into the parse's answer, which takes room (its undo stack). The answer comes out to
        // `parsed` in place, so nothing moves the session under the lock outside release_on_throw.
        return release_on_throw(*guard, [&] { return parse_native_document(owner, std::move(text)); });
    }();
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    auto id = register_adopted_session(sessions, std::move(*parsed));
    if (!id) return std::unexpected(std::move(id.error()));
    auto guard = sessions.mutex.lock();
    if (!guard) return fail(kStudioProjectUnavailable);
    // The page learns the new session's id only from this snapshot: one that is refused, or fails by
    // an exception (no memory for its text), closes the session again, so that it does not hold a
    // place and its bytes until the host ends; on a throw the lock is then given back.
    return release_on_throw(*guard, [&] { return snapshot_new_session(sessions.data, owner, *id); });
}

}  // namespace

json collect_review_stones(const json& stones, const std::vector<double>& radii, const json& rows) {
    json entries = json::array();
    const std::size_t n = std::min(stones.is_array() ? stones.size() : 0, radii.size());
    const std::size_t row_count = rows.is_array() ? rows.size() : 0;
    for (std::size_t i = next_review_stone(stones, rows, 0, n); i < n; i = next_review_stone(stones, rows, i + 1, n)) {
        const json& stone = stones[i];
        const std::uint64_t row = *unsigned_value(member(stone, "color"));
        entries.push_back(json::array({member_or_null(stone, "x"), member_or_null(stone, "y"),
                                       finite_or_null(radii[i]),
                                       row < row_count ? member_or_null(rows[row], "color") : null_json()}));
    }
    return entries;
}

std::size_t count_base_stones(const json& stones) {
    if (!stones.is_array()) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(
        stones, [](const json& s) { return !(s.is_object() && s.contains("layerRR06")); }));
}

std::expected<JsonText, std::string> adopt_generated_design_task(std::string document_text, bool review,
                                                                 const std::optional<std::string>& digest,
                                                                 std::string_view owner,
                                                                 DocumentSessionsState& sessions) {
    auto format = validate_project_save_g139(document_text);
    if (!format) return std::unexpected(std::move(format.error()));
    if (*format != "qms70" && *format != "qms70a") return fail(kUnsupportedGeneratedFormat);
    OrderedDocument document;
    if (!read_json_with_order(document_text, document.value, document.order)) return fail(kInvalidGuidedProject);

    if (!draft_has_effects(document.value)) {
        if (review || digest) return fail(kNoCompositionToReview);
        return register_text(std::move(document_text), owner, sessions);
    }
    const json* artwork = at_path(document.value, {"base", "source", "data"});
    if (artwork == nullptr || !artwork->is_string() ||
        artwork->get_ref<const std::string&>().size() > kMaxReviewedArtworkBytes) {
        return fail(kMissingReviewedArtwork);
    }
    if (!sealed_draft_matches(at_path(document.value, {"base", "source", "textStudioTS07"}),
                              artwork->get_ref<const std::string&>())) {
        return fail(kDraftArtworkMismatch);
    }
    if (!review && !digest) return fail(kReviewBeforeCreating);

    auto composed = build_scatter_handoff(std::move(document), nullptr);
    if (!composed) return std::unexpected(std::move(composed.error()));
    auto text = encode_ordered_project_json(composed->value, &composed->order);
    if (!text) return fail(kCannotEncodeComposition);
    if (auto saved = validate_project_save_g139(*text); !saved) return std::unexpected(std::move(saved.error()));
    const json* base = member(composed->value, "base");
    const json* stones = base != nullptr ? member(*base, "stones") : nullptr;
    if (stones == nullptr || !stones->is_array()) return fail(kMissingCombinedHoles);
    const json* rows = member(*base, "layers");
    if (rows == nullptr || !rows->is_array()) return fail(kMissingCombinedPalette);
    const json* options = member(*base, "options");
    const json* mixed = member(composed->value, "mixed");
    const DocumentOwnerModel model{.owner = std::string(owner),
                                   .stones = borrow_plain_json(*stones),
                                   .layers = borrow_plain_json(*rows),
                                   .options = options != nullptr ? borrow_plain_json(*options) : SharedJson{},
                                   .mixed = mixed != nullptr ? borrow_plain_json(*mixed) : SharedJson{}};
    auto radii = stone_hole_radii(model);
    if (!radii) return std::unexpected(std::move(radii.error()));
    const std::string composed_digest = sha256_hex(*text);

    if (review) {
        {
            auto guard = sessions.mutex.lock();
            if (!guard) return fail(kStudioProjectUnavailable);
            // The check's parse changes nothing in the sessions: one that fails by an exception (no
            // memory) gives the lock back by hand.
            if (auto parsed = release_on_throw(*guard, [&] { return parse_native_document(owner, *text); }); !parsed) {
                return std::unexpected(std::move(parsed.error()));
            }
        }
        return json_value_reply(json{{"schema", 1},
                    {"kind", "studio-scatter-review"},
                    {"digest", composed_digest},
                    {"frame", json::array({options != nullptr ? member_or_null(*options, "width") : null_json(),
                                           options != nullptr ? member_or_null(*options, "height") : null_json()})},
                    {"stones", collect_review_stones(*stones, *radii, *rows)},
                    {"total", stones->size()},
                    {"baseCount", count_base_stones(*stones)}});
    }
    if (*digest != composed_digest) return fail(kCombinedDesignChanged);
    return register_text(std::move(*text), owner, sessions);
}

}  // namespace corv
