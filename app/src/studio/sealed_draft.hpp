#pragma once
// The Text Studio's editable draft as a design's artwork carries it (the source member
// `textStudioTS07`): the record's envelope, and whether it still belongs to the artwork it was
// sealed with. Its composition is the page's normal form of the draft; the stages that read it
// check what they use themselves.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace corv {

inline constexpr std::string_view kStudioDraftKind = "CorvensteadTextStudio";
// A draft file is at most this large; a sealed one holds the same draft and a few members more.
inline constexpr std::uint64_t kMaxSealedDraftBytes = 250'000;
// Levels of a project document above the draft where the project keeps it deepest: a plain
// project holds it at its source, and once switched to owned editing it holds the plain project
// again as its legacy backup (the document, "integration", "legacyBackup" and the source).
inline constexpr unsigned kSealedDraftDocumentDepth = 4;
inline constexpr std::string_view kInvalidSealedDraft = "Invalid or unsupported editable lettering draft.";
inline constexpr std::string_view kSealedDraftMismatch = "The saved lettering draft no longer matches its artwork.";

// An object of exactly `schema` 1, `kind` "CorvensteadTextStudio", `artworkSha256` (64 lower-case
// hexadecimal digits), `composition` and `settings` (objects), written in at most
// kMaxSealedDraftBytes and nested no deeper than a project file read back can hold it wherever
// the project keeps it; else kInvalidSealedDraft.
std::expected<void, std::string> check_sealed_draft(const nlohmann::json& sealed);

// Whether the draft's recorded `artworkSha256` is the SHA-256 of the artwork's data text.
bool sealed_draft_matches(const nlohmann::json* sealed, std::string_view artwork_data);

}  // namespace corv
