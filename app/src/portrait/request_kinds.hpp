#pragma once
// What a portrait request says is in the photo, and which versioned interpretation it wants.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace corv {

enum class SubjectKind : std::uint8_t { People = 0, Other = 1 };

enum class PortraitInterpretation : std::uint8_t { MaskOnlyV1 = 0, MaskInterfaceV1 = 1 };

// "people" or "other", byte for byte; otherwise "Choose People or Other subjects explicitly".
std::expected<SubjectKind, std::string> parse_subject_kind(std::string_view text);

// One of the two interpretation texts, byte for byte; otherwise "Unknown versioned portrait
// interpretation".
std::expected<PortraitInterpretation, std::string> parse_portrait_interpretation(std::string_view text);

}  // namespace corv
