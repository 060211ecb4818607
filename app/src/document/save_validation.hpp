#pragma once
// The last check before a project text is saved or handed to a feature that stores it: the text
// must hold one of the accepted envelopes, its body must be found, and the exact geometry check of
// the body's layout contract must pass (or the layout must be a certified legacy grid). Gives the
// save format id under which the text is stored.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/plane_point.hpp"
#include "common/unit_point.hpp"
#include "spacing/radius_request.hpp"

namespace corv {

inline constexpr std::size_t kMaxSaveTextBytes = 60'000'000;
inline constexpr std::size_t kMaxSaveStones = 50'000;
inline constexpr std::size_t kMaxSaveEnvelopeLevels = 8;

// The save format id of a root "format" value, or an empty view for anything else.
std::string_view save_format_id_for(std::string_view root_format);

// The save format id ("qmsproject", "qms65", "qms70p", "qms70s", "qms70", "qms70a") or the first
// failing check's sentence. Never changes anything.
std::expected<std::string, std::string> validate_project_save_g139(std::string_view text);

struct KnownInspection;      // outline/precision_contract.hpp
struct KnownGridInspection;  // outline/precision_contract.hpp

// A mixed-size "inspect" the caller has already run, with its report.
struct KnownSaveContract {
    const RadiusRequest* inspection = nullptr;
    const nlohmann::json* report = nullptr;
    // When given, the uniform layout's inspection the check ran is recorded here (its points are
    // the body's stones: keep the root alive while it is used).
    KnownInspection* uniform_inspection = nullptr;
    // A grid inspection that has run (a finalisation's last): the uniform layout's check takes its
    // report when it would inspect exactly its positions under its settings.
    std::shared_ptr<const KnownGridInspection> grid_inspection = nullptr;
    // The centre of every stone of the body, in order, read as the uniform layout's check reads them
    // by the caller that has just made the stones (none failed that reading, none has a radius of its
    // own); the check takes them instead of reading the stones again. Left as it was when the check
    // runs on a text read back, or on another number of stones.
    std::vector<PlanePoint>* stone_centres = nullptr;
    // With `stone_centres`, when every one of them lies on the 0.0001 mm grid: their units
    // (grid_units_of each), which the check takes with them.
    std::vector<UnitPoint>* stone_units = nullptr;
    // The storage (json::array_t) of an array in the root whose every element the caller found an
    // object of strings, numbers, booleans or null: whether the root reads back alike is then not
    // asked of those elements again.
    const void* plain_records = nullptr;
};

// The same answer as validate_project_save_g139(text) for a text the caller has just written from
// `root` with encode_ordered_project_json, or the text `root` was read from with the default reading
// options (a session's opened text), or root written with root members more that no check reads
// (none of the envelope's, the body's or its levels'), without reading the text again: the checks
// run on root itself (a value that would not read back alike, see reads_back_alike, is checked
// through its text). When the body's geometry check would be the very inspection the caller ran (see
// same_mixed_inspection), the known report stands for it.
std::expected<std::string, std::string> validate_encoded_project_save(std::string_view text,
                                                                      const nlohmann::json& root,
                                                                      const KnownSaveContract& known = {});

// The same verdict for a text the caller measured instead of writing it: `size_supported` says that
// the text written from `root` is 1 to kMaxSaveTextBytes bytes long, and `write` gives the text where
// the check must read it back.
using SaveTextWriter = std::function<std::expected<std::string, std::string>()>;
std::expected<std::string, std::string> validate_measured_project_save(bool size_supported,
                                                                       const nlohmann::json& root,
                                                                       const SaveTextWriter& write,
                                                                       const KnownSaveContract& known = {});

}  // namespace corv
