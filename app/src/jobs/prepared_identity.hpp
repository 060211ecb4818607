#pragma once
// The identities that tie long-lived host state to the page state that created it: the ten-member
// Identity of a prepared generation job and the four-member RepairIdentity of a Smart Repair layout
// (the same record is the layout identity of the repair requests).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"

namespace corv {

inline constexpr std::size_t kIdentityTextLimit = 16'384;

// "struct Identity with 10 elements"; members in declaration order, which is also the order of the
// array form and of the written text.
struct Identity {
    std::uint32_t schema = 0;
    std::uint64_t job_id = 0;
    std::string project_id;
    std::uint64_t project_revision = 0;
    std::uint64_t source_revision = 0;
    std::string source_identity;
    SharedJson framing;        // any JSON value, null included
    SharedJson source_policy;  // any JSON value
    std::string strategy;
    SharedJson dependencies;  // any JSON value
};

std::expected<Identity, std::string> read_prepared_identity(const nlohmann::json& v, RepeatCursor at = {});

// Compact JSON text, members in declaration order; the three JSON members are written with their
// object members in ascending byte order and numbers in the JSON writer layout. Fails only for a
// value that has no JSON text (never for a value that was read).
std::expected<std::string, std::string> identity_json_text(const Identity& id);

// The checks a new prepared source makes of its identity alone: schema 1, job id not 0, projectId
// of 1..128 bytes, sourceIdentity of 1..256 bytes, framing and sourcePolicy objects, one of the
// three strategies, and a text of at most 16,384 bytes; otherwise
// "Unsupported prepared-source identity".
std::expected<void, std::string> check_new_prepared_identity(const Identity& id);

// A later call's identity against the stored one: every member equal, the JSON members exactly
// (same kinds of numbers, so 1 and 1.0 differ; object member order irrelevant).
bool same_prepared_identity(const Identity& a, const Identity& b);

// "struct Identity with 4 elements".
struct RepairIdentity {
    std::string project_id;
    std::uint64_t source_epoch = 0;
    std::uint64_t layout_revision = 0;
    std::string nonce;
    bool operator==(const RepairIdentity&) const = default;
};

std::expected<RepairIdentity, std::string> read_repair_identity(const nlohmann::json& v, RepeatCursor at = {});

// From a header text: white space, one object (the four members, each once) or four-element array,
// white space, nothing else. The failure is the reader's reason; callers reply their own sentence.
std::expected<RepairIdentity, std::string> parse_repair_identity_text(std::string_view text);

}  // namespace corv
