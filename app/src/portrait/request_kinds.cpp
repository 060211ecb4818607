/*
 * Maps two request texts to their enums by exact comparison, so other letter case or a stray space
 * ends in the refusal sentence.
 */
#include "portrait/request_kinds.hpp"

namespace corv {

std::expected<SubjectKind, std::string> parse_subject_kind(std::string_view text) {
    if (text == "people") return SubjectKind::People;
    if (text == "other") return SubjectKind::Other;
    return std::unexpected(std::string("Choose People or Other subjects explicitly"));
}

// Unlike the subject kind, the value returned here is carried on in PortraitContract.
std::expected<PortraitInterpretation, std::string> parse_portrait_interpretation(std::string_view text) {
    if (text == "p06-p10-p12-mask-only-v1") return PortraitInterpretation::MaskOnlyV1;
    if (text == "p06-ms01-p12-mask-interface-v1") return PortraitInterpretation::MaskInterfaceV1;
    return std::unexpected(std::string("Unknown versioned portrait interpretation"));
}

}  // namespace corv
