#pragma once
// Stateless drop validation: one drop question answered without a retained context. The request
// carries the whole layout, the stones being moved and the proposed positions; a fresh drop context
// is built for the one answer and discarded. "preview" and "resolve" run the slot search, "check"
// (or no operation) the exact change check and the home proposal.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "editing/drop_records.hpp"

namespace corv {

inline constexpr std::string_view kOrdinaryDropContractText = "Unsupported ordinary drop contract";
inline constexpr std::string_view kUnsupportedDropOperationText = "Unsupported native drop operation";
inline constexpr std::string_view kProtectedOrUnknownDropText = "Protected or unknown stones cannot be moved";

// The argument of the stateless validation: the drop request and one protected flag per point.
struct DropValidation {
    DropRequest request;
    std::vector<bool> protected_points;
};
std::expected<DropValidation, std::string> read_drop_validation(const nlohmann::json& v, RepeatCursor at = {});

// The `protected` list has one flag per point and every moved stone exists and is not protected.
std::expected<void, std::string> check_drop_validation_targets(const DropValidation& validation);

// Contract, context, profile, then the operation: {"home", "pass"} for "check", the search reply
// for "preview" and "resolve".
std::expected<nlohmann::json, std::string> run_drop_checks(const DropRequest& request, const CancelFlag& cancel);

// check_drop_validation_targets, then run_drop_checks with a flag nothing raises.
std::expected<nlohmann::json, std::string> validate_drop(const DropValidation& validation);

}  // namespace corv
