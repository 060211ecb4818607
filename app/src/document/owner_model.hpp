#pragma once
// The condensed view of a session's document that export, owned jobs, stone editing and the read
// reply share: its stones, layers and effective options and, for a mixed-size layout, the record
// that owns the per-stone sizes. Reading it decides whether a layout is uniform or mixed-size, and
// refuses documents whose ownership is ambiguous or whose per-stone radii have no owner.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"

namespace corv {

// Every value is the model's own copy; the shared values are never changed after reading, so
// copies of a model are cheap and may cross threads.
struct DocumentOwnerModel {
    std::string owner;
    // Uniform layout: each stone reduced to {"x", "y", "color"} (null where missing); mixed-size
    // layout: full copies. Always an array.
    SharedJson stones;
    SharedJson layers;   // array of {"color", "hidden"} (null where missing)
    SharedJson options;  // the default options overlaid with the body's "options"
    SharedJson mixed;    // the mixed-size record; empty for a uniform layout
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    bool legacy = false;

    bool is_mixed() const { return mixed != nullptr; }
};

// Member by member, JSON values compared exactly (5 and 5.0 differ).
bool owner_models_equal(const DocumentOwnerModel& a, const DocumentOwnerModel& b);

// The caller holds the sessions lock; the document is only read. Failures, in check order: the
// session lookup's, "Native document path corrupted", "Ambiguous retained mixed export owner
// model", "Unowned per-stone radii remain guarded", "Invalid native export defaults", "Missing
// native export settings", "Mixed export exclusions remain guarded", "Invalid mixed text objects",
// "Missing mixed text identity", "Duplicate mixed text identity", "Mixed point refers to missing
// retained text object".
std::expected<DocumentOwnerModel, std::string> read_document_owner_model(DocumentSessions& sessions,
                                                                         std::string_view owner,
                                                                         std::uint64_t session_id,
                                                                         std::uint64_t revision);

// What the owner model says of a document besides its stones and rows: the effective options, the
// mixed-size record (none for a uniform layout) and whether it is a legacy studio document.
struct DocumentOwnerSettings {
    SharedJson options;
    SharedJson mixed;  // empty for a uniform layout
    bool legacy = false;
};

// read_document_owner_model's options, mixed record and legacy mark, decided by the same checks and
// refused with its sentences in its order, without copying the stones or the rows: for a caller
// that takes the document itself as it stands.
std::expected<DocumentOwnerSettings, std::string> read_document_owner_settings(DocumentSessions& sessions,
                                                                               std::string_view owner,
                                                                               std::uint64_t session_id,
                                                                               std::uint64_t revision);

// Whether the document's layout is mixed-size, decided by the same checks as
// read_document_owner_model and refused with its sentences in its order, without copying the
// stones: for a caller that needs the layout's kind alone while it holds the lock.
std::expected<bool, std::string> check_document_owner_model(DocumentSessions& sessions, std::string_view owner,
                                                            std::uint64_t session_id, std::uint64_t revision);

// Whether any stone of a body's stones array carries a size that no mixed-size record owns: a
// "radius" or "holeDiameter" member, or "size70a" when the layout (the second argument) is not
// mixed-size.
using OwnSizeScan = std::function<bool(const nlohmann::json& stones, bool mixed)>;

// check_document_owner_model for a caller that walks the stones itself anyway: its own walk answers
// the scan for sizes of their own, in the place and with the sentence of the model's own scan.
std::expected<bool, std::string> check_document_owner_model(DocumentSessions& sessions, std::string_view owner,
                                                            std::uint64_t session_id, std::uint64_t revision,
                                                            const OwnSizeScan& stones_have_own_size);

// The mixed-size record that owns a document's per-stone sizes, looked up as the owner model does
// (a "mixed" or "mixed70a" member of the root or of any level on the body path); nullptr for a
// uniform layout. Failures: "Native document path corrupted", "Ambiguous retained mixed export
// owner model".
std::expected<const nlohmann::json*, std::string> find_document_mixed_record(
    const nlohmann::json& root, const std::vector<std::string>& body_path);

// True when a stone object carries a non-empty text "text65" that is not in `text_ids`.
bool any_point_missing_text65(const nlohmann::json& stones, const std::unordered_set<std::string>& text_ids);

// The stones of a uniform layout as the owner model holds them: each reduced to its "x", "y" and
// "color" (null where absent), in order.
nlohmann::json reduced_uniform_stones(const nlohmann::json& stones);

}  // namespace corv
