#pragma once
// Text preservation: what becomes of a text object's stones when the text is edited, its design's
// image part regenerated, the object deleted or replaced by Smart Fit, under the contract
// "text-preservation-g137-v1". "prepare" reuses the stones, recolours them or asks for them to be
// built again; "delete" answers which stones and objects remain; "fit" answers whether Smart Fit
// may replace the requested texts. Every operation refuses to throw away stones that were moved,
// protected, deleted or recoloured by hand.
//
// Pure: it reads a snapshot of the design carried in the request and answers one reply object or
// one failure sentence. The page's command, the owned glyph preparation, the owned text edits and
// the retained text preparation call it with a request of the same form.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "color/text_core_request.hpp"
#include "common/exclusive_jobs.hpp"
#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::string_view kTextPreservationAlgorithm = "text-preservation-g137-v1";
inline constexpr std::string_view kPreservationCancelled = "Native text preservation cancelled";
inline constexpr std::size_t kPreservationMaxObjects = 12;
inline constexpr std::size_t kPreservationMaxLayers = 256;
inline constexpr std::size_t kPreservationMaxClusters = 256;
inline constexpr std::size_t kPreservationMaxStones = 50'000;
inline constexpr std::size_t kPreservationMaxSpecs = 2;
inline constexpr std::size_t kPreservationMaxSpecKeyBytes = 65'536;
inline constexpr std::size_t kPreservationMaxPhysicalBytes = 512;
inline constexpr double kPreservationMaxCoordinate = 1200.0;

// The page command's job sentences: one preservation action at a time, listed under the page's id.
inline constexpr ExclusiveJobTexts kTextPreservationJobTexts{
    .identity = "Unsupported text preservation job identity",
    .busy = "A native text preservation action is still finishing",
    .lock = kTextCompositionJobsUnavailable,
    .cancelled = "Cancelled text preservation result discarded",
    .failure = "Native text preservation task failed",
};

// The request; its operation is "fit", "delete" or "prepare".
struct PreservationRequest : TextCoreRequest {};

std::expected<PreservationRequest, std::string> read_preservation_request(const nlohmann::json& v,
                                                                          RepeatCursor at = {});

// The reply {schema 1, algorithm, operation, out} or the failure sentence. The flag is only read: at
// the start, during the limits walk, before each scanned stone and once more after `out` is built.
std::expected<nlohmann::json, std::string> run_text_preservation(PreservationRequest request,
                                                                 const CancelFlag& cancel);

// The design a stone is judged against.
struct TextStoneContext {
    const nlohmann::json& objects;
    const nlohmann::json& layers;
    const nlohmann::json& clusters;
    std::string_view token;
};

// Whether the stone carries an edit made by hand: a manual per-stone member, protection, a move away
// from its anchor, a layer colour other than its text object's, or (outside text) a manual source
// cluster. Fails with "Unsupported finite text coordinate", "Unsupported text preservation color"
// or the identity failure.
std::expected<bool, std::string> is_edited_text_stone(const nlohmann::json& stone, const TextStoneContext& context);

// The text under `member` of `container` when it is the JSON serialization of `object` (undefined
// markers left out as serialization leaves them out; member order free).
std::expected<std::string, std::string> check_text_spec_key(const nlohmann::json& container, std::string_view member,
                                                            const nlohmann::json& object, std::string_view token);

// A deep copy in which a marker of `token` is null where it is the value or an array entry, and an
// object member holding one is left out.
nlohmann::json strip_undefined_values(const nlohmann::json& value, std::string_view token);

// An ASCII text of at most 128 bytes with A-Z lowered, else "Unsupported text preservation color".
std::expected<std::string, std::string> normalize_text_color(const nlohmann::json* value);

// The layer a stone's `color` selects, or nullptr.
const nlohmann::json* stone_layer(const nlohmann::json& stone, const nlohmann::json& layers);

}  // namespace corv
