#pragma once
// The project read reply: the session snapshot, and on request a repair inspection that checks a
// retained mixed-size project exactly and, when its layout does not pass, adds a stone-less copy
// of the document (the shell) for the page to show while repair proposals are prepared.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "document/document_sessions.hpp"

namespace corv {

inline constexpr std::string_view kRepairInspectionAlgorithm = "native-repair-inspection-g175-v1";
inline constexpr std::size_t kMaxRepairInspectionBytes = 16'000'000;
inline constexpr std::size_t kMaxAnchorIdUnits = 160;
inline constexpr std::size_t kMaxGenerationIdUnits = 100;

// The caller holds the sessions lock; the document is not changed. The snapshot unchanged when the
// layout passes, else the snapshot with "repairInspection175".
std::expected<nlohmann::json, std::string> build_project_read_reply_g139(DocumentSessions& sessions,
                                                                         std::string_view owner,
                                                                         std::uint64_t session_id,
                                                                         std::uint64_t revision);

// `prefix` followed by one or more of A-Z, a-z, 0-9 and "-": the ids the stone id reader and the
// mixed export's text owner check accept (a text object's own identity is narrower).
bool is_prefixed_id(std::string_view text, std::string_view prefix);

// "s70a-" followed by one or more of A-Z, a-z, 0-9 and "-"; the text itself, else nothing.
std::optional<std::string_view> parse_s70a_stone_id(std::string_view text);

// True unless the value is null or one of the twelve stone size names.
bool is_unknown_stone_size_value(const nlohmann::json& value);

}  // namespace corv
