#pragma once
// The one host entry of the editor's four stone actions (duplicate, align / distribute, remove
// overlapping holes, remove isolated stones): it checks the request, keeps mixed-size layouts out,
// hands duplicate and align to the transform kernel with the ordinary drop context as placement
// check and the clean-ups to the cleanup kernel, and relabels the kernel's answer with its own
// contract. It keeps nothing and changes no project: the caller applies the answer.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/exclusive_jobs.hpp"
#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"
#include "editing/editor_transform.hpp"

namespace corv {

inline constexpr std::string_view kEditorActionsAlgorithm = "editor-actions-g134-v1";
inline constexpr std::size_t kMaxEditorActionPoints = 50'000;
inline constexpr double kMaxEditorActionCoordinate = 1200;
inline constexpr std::string_view kUnsupportedEditorActionText = "Unsupported native editor action";
inline constexpr std::string_view kMixedEditorActionText =
    "This action remains guarded for mixed-size projects. Existing stones retained.";

// The page command's sentences: one editor action at a time in the whole process, listed in
// FilledJobs under the page's job id.
inline constexpr ExclusiveJobTexts kEditorActionJobTexts = kEditorJobTexts;

struct EditorActionRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::string operation;  // "duplicate", "align", "remove_overlap", "remove_isolated"
    std::string mode;       // the alignment mode; empty for the other operations
    std::vector<EditorPoint> points;           // every stone's centre, in the page's order
    std::vector<std::uint64_t> selected;       // positions in `points`, in selection order
    std::vector<bool> protected_stones;        // one per point: may be neither moved nor removed
    PhysicalSettings physical;                 // width, height, diameter, hole_extra, gap, density
    std::string math_profile;
    bool mixed = false;
};

// "struct Request with 10 elements" in object or array form; points as {x, y} or [x, y]
// ("struct Point with 2 elements"), `physical` with the snake-case `hole_extra`. Unknown and
// missing keys are refused.
std::expected<EditorActionRequest, std::string> read_editor_action_request(const nlohmann::json& v,
                                                                           RepeatCursor at = {});

// Where the placement check of duplicate and align judges the candidates of one try against each
// other. The page keeps the answer's plain numbers, so the page's check meets them `as_given`. A
// caller that keeps each new stone at the centre the check judged (rounded on the 0.0001 mm grid)
// has them judged `where_kept`: two copies 3.6000014 mm apart as given are kept 3.59995 mm apart.
enum class EditorCandidateCentres { as_given, where_kept };

// The answer object (the kernel's, with `kernelAlgorithm` and this contract's `algorithm`) or the
// sentence of the step that refused. The flag is only read. Candidates are judged `as_given`; the
// answer's points are the plain numbers in both cases.
std::expected<nlohmann::json, std::string> run_editor_actions(EditorActionRequest request,
                                                              const CancelFlag& cancel);
std::expected<nlohmann::json, std::string> run_editor_actions_judging(EditorActionRequest request,
                                                                      const CancelFlag& cancel,
                                                                      EditorCandidateCentres centres);

}  // namespace corv
