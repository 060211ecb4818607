#pragma once
// What a stone is apart from where it is: its record without the centre, written as compact JSON
// with keys in byte order. Smart Repair's validation compares these texts to see that the first
// stones of a proposal are the repair job's own stones with only their positions changed.

#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace corv {

// "Invalid native repair metadata" for a stone that is not an object, "Native repair identity
// encoding failed" when its text cannot be written.
std::expected<std::string, std::string> encode_repair_identity(const nlohmann::json& stone);

// One identity per stone, in order; the first failure instead.
std::expected<std::vector<std::string>, std::string> collect_repair_identities(
    std::span<const nlohmann::json> stones);

}  // namespace corv
