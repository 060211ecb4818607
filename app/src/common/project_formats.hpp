#pragma once
// The ids of saved-project records that more than one area reads or writes, declared once: the
// envelopes' "format" ids, and the contracts a native generation record names.

#include <string_view>
#include <utility>

namespace corv {

// The research and development envelopes a stone repair reads and writes.
inline constexpr std::string_view kResearchFormat = "Corvenstead65Research";
inline constexpr std::string_view kDevelopmentFormat = "Corvenstead70Development";
// The mixed-ownership development form: owned editing, retained lettering and the studio write it.
inline constexpr std::string_view kMixedDevelopmentFormat = "Corvenstead70ADevelopment";
// A plain project, as created from the default template.
inline constexpr std::string_view kPlainProjectFormat = "CorvensteadDivurarozoRurade";

// The source preparation contract (uploads, prepared sources, owned frames).
inline constexpr std::string_view kSourcePreparation = "source70y-v1";
// The filled engine's mask preparation.
inline constexpr std::string_view kFilledMaskTag = "normal70d-mask-v1";
// The exact precision contract that finalises every layout.
inline constexpr std::string_view kPrecisionAlgorithm = "precision57b-v1";
// The configured source-colour policy of a prepared generation.
inline constexpr std::string_view kConfiguredSourceColorAlgorithm = "configured-source-color70z-v1";

// The members every native generation record carries with these values: the generation apply
// writes them, and an owned edit checks them before it trusts a saved generation.
inline constexpr std::pair<std::string_view, std::string_view> kGenerationRecordTags[] = {
    {"preparation", kFilledMaskTag},
    {"sourcePreparation", kSourcePreparation},
    {"finalization", kPrecisionAlgorithm},
    {"colorPolicy70z", kConfiguredSourceColorAlgorithm},
    {"colorStage70z", "prepared-native-only"},
};

}  // namespace corv
