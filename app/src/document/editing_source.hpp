#pragma once
// What an owned generation job generates from, read from a live session in one consistent record:
// the project's image or sample source, its layout options, its source-colour settings, the saved
// colour math profile, and the current stones and layers. Every project state that owned
// generation does not support is refused with its own sentence. The job stores the record when it
// begins and compares a fresh one when its result is applied, so everything here is deterministic.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/color_text.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "document/owner_model.hpp"

namespace corv {

inline constexpr std::size_t kMaxOriginalImageBytes = 16'000'000;

struct EditingSource {
    std::string owner;
    std::string single_color;  // "#" and six lower-case hexadecimal digits
    SharedJson stones;         // the body's stones, copied
    SharedJson layers;         // the body's layers, copied
    // Positions of image-owned stones; empty as read here (the mixed repair preconditions fill it).
    std::vector<std::uint64_t> image_stone_positions;
    std::optional<std::string> color_math_profile;
    // The retained mixed repair input; absent as read here.
    std::optional<DocumentOwnerModel> mixed_repair_input;
    // Ids of the studio layers whose stones were scattered around the design; empty as read here
    // (the mixed repair preconditions fill it from the project's composition).
    std::vector<std::string> scatter_layers;
    SharedJson source;          // the body's "source", copied
    SharedJson options;         // effective options (gap raised to the minimum, colours set)
    SharedJson color_settings;  // saved, or synthesised for an explicit colour
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    bool saved_colors = true;  // false when an explicit colour was given
};

// The caller holds the sessions lock for the whole call; nothing changes.
std::expected<EditingSource, std::string> read_editing_source_g138(DocumentSessions& sessions,
                                                                   std::string_view owner, std::uint64_t session_id,
                                                                   std::uint64_t revision,
                                                                   std::optional<std::string_view> explicit_color);

// The same reading and checks, without an explicit colour, of the project that the member
// `wrapper_member` of the session's root holds, as if that project were the root: its envelope and
// body are checked as a root's are. Only for a wrapper the caller has already proven to be one it
// accepts; the wrapper itself is not looked at here. A session whose body path does not lead
// through that member is refused as an unsupported envelope.
std::expected<EditingSource, std::string> read_editing_source_within(DocumentSessions& sessions,
                                                                     std::string_view owner, std::uint64_t session_id,
                                                                     std::uint64_t revision,
                                                                     std::string_view wrapper_member);
// The same reading and checks, but `stones`, `layers` and `source` are read-only views into the
// session's document instead of copies (they keep the document alive). A view stays valid after
// the lock is released, since a commit copies a document anyone else holds before writing it; a
// holder lets its views go before its own commit, which would otherwise make that copy.
std::expected<EditingSource, std::string> read_editing_source_in_place(DocumentSessions& sessions,
                                                                       std::string_view owner, std::uint64_t session_id,
                                                                       std::uint64_t revision,
                                                                       std::optional<std::string_view> explicit_color);

// The value reached by walking `path` through object members (the root for an empty path), or
// "Native document path corrupted".
std::expected<const nlohmann::json*, std::string> resolve_document_path(const nlohmann::json& root,
                                                                        std::span<const std::string> path);
// The session's body: its document walked along its body path as above; the same sentence when the
// session holds no document.
std::expected<const nlohmann::json*, std::string> resolve_session_body(const DocumentSession& session);

// Succeeds, or "Invalid saved native source-color policy".
std::expected<void, std::string> validate_source_color_settings(const nlohmann::json& settings);
std::string invalid_source_color_policy_error();

// The saved profile text, nothing, or "Invalid saved color math profile; layout retained".
std::expected<std::optional<std::string>, std::string> read_saved_color_math_profile(
    const nlohmann::json& body, std::optional<std::string_view> layout_mode);

// The smallest gap (mm) for a hole of diameter + holeExtra: 10 % of the hole, at least 0.508 mm,
// rounded up to the next 0.01 mm.
double minimum_owned_gap(double diameter, double hole_extra);

bool any_point_sized(const nlohmann::json& stones);
bool any_manual_cluster(const nlohmann::json& clusters);
bool find_unknown_color_name(const nlohmann::json& names);
bool is_unknown_foreground_mode(const nlohmann::json& value);
// The source's colorSettings.singleColor text; empty when absent or not a text.
std::string source_single_color(const nlohmann::json& source);
// The 22 palette names of the source-colour settings.
bool is_palette_color_name(std::string_view name);

}  // namespace corv
