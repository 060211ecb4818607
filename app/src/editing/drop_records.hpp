#pragma once
// The typed requests of the drop and edit commands: the nine-key drop request, the drop query with
// its changes, the six-key edit request with its options, the even-spacing point and the list of
// protected flags. Reading checks keys and kinds only; contract values, ranges and index bounds are
// checked by the commands and tasks that use the records.
//
// Other spellings of the same records: the drop request is also called "EditRequest" (the drop
// request of the begin, query and validation commands); the six-key edit request is the
// "EditRequest" of the edit records. No type carries that name, since it means two records.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"
#include "editing/edit_checks.hpp"

namespace corv {

inline constexpr std::string_view kOrdinaryDropAlgorithm = "ordinary-drop-home70w-v1";

// "struct Request with 9 elements": the layout, the stones being moved and the proposed stones.
struct DropRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    SharedJson points;                  // array of stone objects; a stone's position is its identity
    std::vector<std::uint64_t> ignore;  // the stones being moved
    SharedJson changes;                 // array of proposed stone objects
    PhysicalSettings options;           // density 100 when absent
    double zoom = 0;                    // screen pixels per mm
    std::string operation;              // empty when absent
    std::string math_profile;           // empty when absent
};
std::expected<DropRequest, std::string> read_drop_request(const nlohmann::json& v, RepeatCursor at = {});

// The drop request's nine members, its options read by `ReadOptions`: the drop commands read layout
// options, the point edits a style's physical settings.
template <auto ReadOptions>
constexpr RecordDecl<DropRequest, 9> drop_request_decl() {
    return {"Request",
            {field<&DropRequest::schema, read_u32>("schema"),
             field<&DropRequest::algorithm, read_string>("algorithm"),
             field<&DropRequest::points, read_any_sequence>("points"),
             field<&DropRequest::ignore, read_u64_sequence>("ignore"),
             field<&DropRequest::changes, read_any_sequence>("changes"),
             field<&DropRequest::options, ReadOptions>("options"), field<&DropRequest::zoom, read_f64>("zoom"),
             field<&DropRequest::operation, read_string>("operation", false),
             field<&DropRequest::math_profile, read_string>("mathProfile", false)},
            7};
}

// "struct Change with 3 elements": `i` is a selected point, or -1 for the added stone.
struct DropChange {
    std::int64_t i = 0;
    double x = 0;
    double y = 0;
};
std::expected<DropChange, std::string> read_drop_change(const nlohmann::json& v, RepeatCursor at = {});

// "struct Query with 3 elements".
struct DropQuery {
    std::string operation;
    std::vector<DropChange> changes;
    double zoom = 0;
};
std::expected<DropQuery, std::string> read_drop_query(const nlohmann::json& v, RepeatCursor at = {});

// The edit request's options ("struct Options"): density 100 when absent.
std::expected<EditOptions, std::string> read_edit_options(const nlohmann::json& v, RepeatCursor at = {});
// "struct Request with 6 elements".
std::expected<EditCheckRequest, std::string> read_edit_check_request(const nlohmann::json& v,
                                                                     RepeatCursor at = {});

// One selected stone of an even-spacing request ("struct Point with 5 elements").
struct EditPoint {
    std::uint64_t i = 0;
    double x = 0;
    double y = 0;
    double radius = 0;
    bool locked = false;
};
std::expected<EditPoint, std::string> read_edit_point(const nlohmann::json& v, RepeatCursor at = {});

// The `protected` list of a drop or edit begin: JSON booleans only.
std::expected<std::vector<bool>, std::string> read_protected_flags(const nlohmann::json& v, RepeatCursor at = {});

}  // namespace corv
