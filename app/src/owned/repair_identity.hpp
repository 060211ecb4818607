#pragma once
// What a stone is apart from where it is: its record without the centre, written as compact JSON
// with keys in byte order. Smart Repair's validation compares these texts to see that the first
// stones of a proposal are the repair job's own stones with only their positions changed.

#include <expected>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "common/shared_arg_records.hpp"
#include "common/text_list.hpp"

namespace corv {

// "Invalid native repair metadata" for a stone that is not an object, "Native repair identity
// encoding failed" when its text cannot be written.
std::expected<std::string, std::string> encode_repair_identity(const nlohmann::json& stone);

// One identity per stone, in order; the first failure instead.
std::expected<TextList, std::string> collect_repair_identities(
    std::span<const nlohmann::json> stones);

// The identity lists of the repair stones and of the proposal's first stones, with the answers of
// collect_repair_identities on each in turn (the repair stones' first failure, then the
// proposal's). A proposed stone that is its repair stone apart from the centre shares that
// stone's text rather than having it written again.
std::expected<IdentityProof, std::string> collect_identity_proof(std::span<const nlohmann::json> repair_stones,
                                                                 std::span<const nlohmann::json> proposed);

// collect_identity_proof with the repair stones' identities written beforehand (what
// collect_repair_identities answered on them): the same lists and answers, the repair stones not
// read again. A job's stones are fixed when it begins, so their texts are written then, once.
std::expected<IdentityProof, std::string> collect_identity_proof(
    const std::expected<TextList, std::string>& repair_identities, std::span<const nlohmann::json> proposed);

}  // namespace corv
