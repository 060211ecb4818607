#pragma once
// The first step of an owned portrait: whether the captured project may receive a generated
// portrait at all (a photograph to work from, no manual or protected stones, no hidden layers, no
// lettering outside the owned envelope, a snapshot of supported size), the project options prepared
// for the portrait's stone size, the whole portrait contract checked on a probe before any pixel is
// sent, the job identity, and the registry entry with its begin reply. The project is not changed.

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"
#include "document/activation_context.hpp"
#include "owned/portrait_previews.hpp"
#include "portrait/portrait_framing.hpp"
#include "project/value_sets.hpp"

namespace corv {

inline constexpr std::uint64_t kOwnedPortraitFirstId = 8'000'000'000'001ULL;
inline constexpr std::size_t kMaxPortraitSnapshotBytes = 32'000'000;
inline constexpr std::size_t kMaxPortraitExistingStones = 50'000;
inline constexpr std::size_t kMaxPendingPortraits = 2;

inline constexpr std::string_view kPortraitPhysicalUnsupported = "Unsupported portrait physical settings";
// A portrait replaces an owned project's image, which would leave its Text and Effects layers out.
inline constexpr std::string_view kPortraitStudioLayersDropped =
    "A portrait cannot keep Text and Effects layers; remove them first. Project retained.";
inline constexpr std::string_view kPortraitManualOrProtected =
    "Manual or protected stones require a separate portrait project; existing artwork retained";

// The settings of a begin request.
struct PortraitBeginSettings {
    PortraitStoneSize size = PortraitStoneSize::SS10;
    std::string interpretation;
    std::string subject_kind;
    std::uint8_t shadow_lift = 0;
    Framing framing;
};

struct PortraitBegun {
    nlohmann::json reply;
    CancelFlag cancel;
};

// A stone protected, or with a truthy "perStoneManual59" or "size70a".
bool any_stone_manual_or_protected(const nlohmann::json& stones);
// A stone with a "text65" member that is not null.
bool any_stone_lettering(const nlohmann::json& stones);
// any_layer_hidden (a layer the stage draws as hidden): artwork/local_detail.hpp.
// Sixty-four "0": the source digest of the probe request.
std::string zero_digest_text();

// The nine physical settings of project options (width, height, diameter, holeExtra, gap, density,
// spaceX, spaceY as numbers of any kind, size as text); types only, never ranges. Any other shape:
// "Unsupported portrait physical settings".
std::expected<PhysicalSettings, std::string> read_owned_portrait_physical(const nlohmann::json& options);

// The begin under the registry lock the caller holds. Failures, in check order: "Invalid manual
// portrait framing", "Finish or cancel the existing portrait preview", "Import a photograph into the
// native project first", the ordered encoder's, "Portrait project snapshot exceeds the supported
// limit", "Missing project stones", the manual-or-protected sentence, "Restore hidden layers or use a
// separate portrait project", for the owned envelope kPortraitStudioLayersDropped (a stone of a Text
// and Effects layer) and "Missing portrait hole allowance", the
// owner policy's, "Preserve
// lettering in a separate project before portrait generation", "Unsupported portrait physical
// settings", the portrait contract's, "Portrait identities exhausted". Nothing is kept on a failure
// (a sweep may have removed expired entries; an identity past the limit stays spent).
std::expected<PortraitBegun, std::string> begin_owned_portrait(PortraitRegistry& registry,
                                                               ActivationContext context,
                                                               const PortraitBeginSettings& settings,
                                                               MonotonicInstant now);

}  // namespace corv
