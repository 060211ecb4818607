#pragma once
// What a stone is apart from where it is: its record without the centre, written as compact JSON
// with keys in byte order. Smart Repair's validation compares these texts to see that the first
// stones of a proposal are the repair job's own stones with only their positions changed.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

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

// What the rebuild of a mixed repair reads of each of a proposal's first stones: its identity and
// centre members (nullptr for a missing one), the centre's numbers where they are numbers, and the
// bytes of a string identity short enough to be kept here (identities are "s70a-" and a counter).
// Taken on the walk that writes the stones' identity texts, so that the rebuild does not walk the
// stones' members again; they describe the stones only as long as those stay unchanged.
struct ProposedStoneReading {
    static constexpr std::uint8_t kNoText = 0xff;
    static constexpr std::size_t kKeptIdBytes = 16;
    const nlohmann::json* id = nullptr;
    const nlohmann::json* x = nullptr;
    const nlohmann::json* y = nullptr;
    double x_value = 0;  // *x's number when x_number
    double y_value = 0;
    char id_text[kKeptIdBytes] = {};  // a string identity's bytes...
    std::uint8_t id_size = kNoText;   // ...or kNoText for any other identity, a longer one or none
    bool x_number = false;
    bool y_number = false;
};

struct ProposalReadings {
    const nlohmann::json* first = nullptr;  // the first stone read
    std::vector<ProposedStoneReading> stones;
};

// collect_identity_proof with the repair stones' identities written beforehand (what
// collect_repair_identities answered on them): the same lists and answers, the repair stones not
// read again. A job's stones are fixed when it begins, so their texts are written then, once.
std::expected<IdentityProof, std::string> collect_identity_proof(
    const std::expected<TextList, std::string>& repair_identities, std::span<const nlohmann::json> proposed);

// The same, with the rebuild's readings of the proposed stones taken on the way (complete when the
// proof is; left empty when the repair stones' identities are a failure).
std::expected<IdentityProof, std::string> collect_identity_proof(
    const std::expected<TextList, std::string>& repair_identities, std::span<const nlohmann::json> proposed,
    ProposalReadings& readings);

}  // namespace corv
