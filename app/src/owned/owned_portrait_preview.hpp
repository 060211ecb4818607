#pragma once
// Turning a finished portrait generation into the design that replaces the project's design when
// the job is applied: the generation result checked, every new stone given its home position, its
// generation anchor and (in the owned envelope) a stable stone identity, the portrait's single
// colour layer or the project's retained lettering merged in, the photo recorded in the source, the
// new members written into a copy of the document and of its key order, and the new document proved
// to encode within its limit, to save and to export, with its hole radii for the preview. Pure work
// over copies: neither the job's captured document nor the session is touched.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "owned/portrait_previews.hpp"
#include "project/generation_apply.hpp"

namespace corv {

inline constexpr std::string_view kPortraitIdentityPrefix = "portrait-g258-";
inline constexpr std::size_t kMaxPortraitPoints = 50'000;
// 2^53 - 50,002: with at most 50,000 new stones every new number stays below 2^53.
inline constexpr std::uint64_t kMaxExistingStoneNumber = 9'007'199'254'690'990ULL;
inline constexpr std::size_t kMaxPortraitDocumentBytes = 60'000'000;
inline constexpr std::string_view kDefaultPortraitLayerColor = "#7655c5";

// Where the time of one build goes (filled in only when asked for).
struct PortraitBuildTimings {
    std::chrono::nanoseconds stones{0};      // identities, anchors, composition, source record
    std::chrono::nanoseconds order{0};       // the new document and its key order
    std::chrono::nanoseconds encoding{0};    // the ordered encoding of the new document
    std::chrono::nanoseconds validation{0};  // the save validation
    std::chrono::nanoseconds export_check{0};
    std::chrono::nanoseconds radii{0};
    std::chrono::nanoseconds reply{0};
};

struct PortraitBuildHooks {
    GenerationGuidSource guid = system_generation_guid;
    PortraitBuildTimings* timings = nullptr;
};

// "Portrait preview cancelled; project retained" once the flag is raised.
std::expected<void, std::string> check_preview_cancelled(const CancelFlag& cancel);

// The number of a stone's "s70a-" identity (one "+" after the hyphen allowed, digits only, within 64
// bits), or none.
std::optional<std::uint64_t> parse_stone_identity(const nlohmann::json& stone);

// The value's "color" member when it is text.
std::optional<std::string> color_member_text(const nlohmann::json& value);

// One flag per layer: false where the stage hides the layer (layer_is_hidden: any truthy "hidden"),
// so the preview leaves out what the editor would.
std::vector<bool> layer_visibility(const nlohmann::json& layers);

// "Portrait project too large; existing project retained" past 60,000,000 bytes.
std::expected<void, std::string> check_portrait_document_size(std::size_t bytes);

// The preview of a finished generation (`generation` is the checked portrait's result object and
// `frame_digest` the SHA-256 text of the job's frame). Failures, in check order: the cancel
// sentence, "No portrait stones generated; existing design retained", "Portrait exact validation
// refused", "Unsafe existing stone identity", "Portrait generation identity unavailable", the
// lettering composition's (its stone-limit sentence for a portrait that with the retained lettering
// passes the stones a project holds), "Portrait composition failed", the sentence naming lettering
// the portrait's stones would overlap (portrait_over_lettering_text), "Missing original portrait source",
// "Portrait serialization failed", the order tree's, the ordered encoder's, the size sentence, the
// save validation's, the export's, the radii's.
std::expected<OwnedPortraitPreviewResult, std::string> build_owned_portrait_preview(OwnedPortraitJob job,
                                                                                    const nlohmann::json& generation,
                                                                                    std::string_view frame_digest,
                                                                                    const PortraitBuildHooks& hooks = {});

}  // namespace corv
