#pragma once
// The manual workflow after a regeneration: every previous stone that carries the user's manual
// work (a colour set by hand, a colour other than the automatic one, a protected or hand-placed
// stone) replaces the new stone at exactly its position, the palette gains the colours those
// stones need, the prepared lettering is merged, the colour budget is enforced and the combined
// layout passes the exact spacing check; or the call fails with one sentence and the caller keeps
// its previous design.
//
// Both entries are pure functions of their request (which they consume: they move out what they
// keep) and read the cancel flag between steps: the editor's commands pass a flag nothing raises,
// the owned regeneration job its job's flag. The caller releases what is left of the request, so a
// command answers before the old layout's stones (tens of thousands of objects) are freed.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/physical_settings.hpp"
#include "common/typed_reader.hpp"
#include "common/written_stones.hpp"

namespace corv {

inline constexpr std::string_view kManualPreserveAlgorithm = "manual59-preserve70w-v1";
inline constexpr std::string_view kManualWorkflowAlgorithm = "manual70w-workflow-v1";
inline constexpr std::size_t kMaxManualStones = 50'000;
inline constexpr std::size_t kMaxManualLayers = 256;
inline constexpr std::size_t kMaxManualPalette = 256;
inline constexpr std::size_t kMaxPreparedLettering = 128;
inline constexpr std::uint64_t kMaxManualColorCap = 256;

// The records the workflow reads of previous stones lent to it, read ahead of the workflow in
// blocks of consecutive stones (see read_previous_stones_ahead), whole or in part: the workflow
// reads the blocks nobody has taken yet. Only the workflow looks inside.
struct PreviousStonesAhead {
    virtual ~PreviousStonesAhead() = default;
};
inline constexpr std::size_t kPreviousStonesPerBlock = 256;

// The preservation request. The JSON values are owned by the request; an empty pointer stands for
// JSON null. `old_points` and `old_layers` are arrays once read.
struct ManualPreserveRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    std::unique_ptr<nlohmann::json> result;      // the new layout: `stones`, `palette`, other members kept
    std::unique_ptr<nlohmann::json> old_points;  // the previous layout's stones
    std::unique_ptr<nlohmann::json> old_layers;  // the previous colour layers
    std::unique_ptr<nlohmann::json> cfg;         // current colour settings
    std::unique_ptr<nlohmann::json> old_cfg;     // colour settings of the last committed design
    PhysicalSettings options;                    // all six physical members
    bool same_source = false;
    std::optional<std::string> undefined_token;  // absent and null alike
    // The previous stones lent by a caller that keeps them, in place of `old_points` (then an
    // empty array): read where they are and never changed (the workflow's changes to them are made
    // in its own records of them).
    SharedJson lent_old_points;
    // The lent stones are not yet known to hold no compact byte array: the first read of them
    // looks for one as it reads them, and on finding one the request takes their expanded copy in
    // `old_points` instead, as though they had never been lent.
    bool lent_unscanned = false;
    // The records of `lent_old_points` read ahead by read_previous_stones_ahead, or empty: taken in
    // place of reading the lent stones when they are those very stones, unscanned and without a
    // token; otherwise the stones are read as though nothing had been read ahead.
    std::shared_ptr<PreviousStonesAhead> lent_read_ahead;
    // The result's `stones` (an array) are not yet looked through for compact byte arrays, its
    // other members are: the reading of the new stones looks through them as it reads them, and
    // they are expanded where they lie when one holds one.
    bool result_stones_unscanned = false;
    // What the result's maker wrote into its stones, or empty: the preservation takes each stone's
    // centre and colour here instead of reading them from the stone when it describes those very
    // stones (as they are when the preservation reads them), and reads the stones otherwise.
    std::shared_ptr<const WrittenStones> result_written;
};

// The workflow request ("struct Workflow with 7 elements").
struct ManualWorkflowRequest {
    std::uint32_t schema = 0;
    std::string algorithm;
    ManualPreserveRequest core;
    std::unique_ptr<nlohmann::json> current_cfg;
    std::uint64_t cap = 0;
    bool has_text = false;
    std::unique_ptr<nlohmann::json> prepared;  // prepared lettering objects (`points`, `hex`)
};

// Strict readers: an object with exactly the record's members (unknown members refused) or an array
// of the values in declaration order. The preservation request: schema, algorithm, result,
// oldPoints, oldLayers, cfg, oldCfg, options, sameSource, undefinedToken (only the last may be left
// out). The workflow: schema, algorithm, core, currentCfg, cap, hasText, prepared, all required.
std::expected<ManualPreserveRequest, std::string> read_manual_preserve_request(const nlohmann::json& v,
                                                                               RepeatCursor at = {});
std::expected<ManualWorkflowRequest, std::string> read_manual_workflow_request(const nlohmann::json& v,
                                                                               RepeatCursor at = {});
// The same reading of a request the caller gives up: the new layout (`core.result`) and the previous
// stones (`core.oldPoints`) of an object-form request move into the request instead of being copied,
// which leaves them unspecified in v. Accepts and refuses exactly what the reader above does.
std::expected<ManualWorkflowRequest, std::string> take_manual_workflow_request(nlohmann::json& v);
// The same with the previous stones lent instead of written into v, whose `core.oldPoints` is then
// an empty array standing in for them (`stones` must be an array): the request reads them where
// they are and neither copies nor frees them, unless they hold compact byte arrays, which it
// expands into its own copy as the reader does.
std::expected<ManualWorkflowRequest, std::string> take_manual_workflow_request(nlohmann::json& v,
                                                                               SharedJson stones);
// The same with the records of the lent stones read ahead (read_previous_stones_ahead of `stones`),
// or empty.
std::expected<ManualWorkflowRequest, std::string> take_manual_workflow_request(
    nlohmann::json& v, SharedJson stones, std::shared_ptr<PreviousStonesAhead> read_ahead);

// Reads the previous stones that a workflow request will be lent (an array of stones nothing
// changes meanwhile) before the request exists, e.g. while the new layout is being made: what the
// workflow reads of a previous stone needs the stone alone, except the colour the new settings give
// it, which the workflow looks up when it runs. Reads block after block, in the stones' order, until
// none is left or `stop` is raised, and gives what it has read: the workflow reads the rest in its
// own wake. The workflow's answer is the one it gives without the read, whichever blocks were read
// ahead. Empty when there is nothing to read, or when the stones hold a compact byte array (the
// workflow reads their expanded copy instead).
std::shared_ptr<PreviousStonesAhead> read_previous_stones_ahead(SharedJson stones, const std::atomic<bool>& stop);
// The same reading with nothing read yet, in blocks of `block` stones (0 counts as 1), and the
// reading of its next block on the calling thread: false once no block is left, or when the block
// holds a compact byte array, which voids the whole reading (the workflow then reads the stones as
// though nothing had been read). One thread at a time reads a reading's blocks.
std::shared_ptr<PreviousStonesAhead> start_previous_stones_ahead(SharedJson stones,
                                                                 std::size_t block = kPreviousStonesPerBlock);
bool read_previous_stones_block(PreviousStonesAhead& ahead);

// Carries the previous layout's manual stones into `result` and checks the combined layout
// exactly. Replies with `result` itself when nothing was carried, otherwise with its `stones` and
// `palette` replaced and `manual59` {"preserved": n} added.
std::expected<nlohmann::json, std::string> preserve_manual_stones(ManualPreserveRequest&& request,
                                                                  const CancelFlag& cancel);

// The full step after a regeneration: refresh of reviewed automatic colours, removal of the old
// lettering stones, preservation, merge of the prepared lettering (`typography65` true) and the
// colour budget of `cap` distinct stone colours.
std::expected<nlohmann::json, std::string> run_manual_workflow(ManualWorkflowRequest&& request,
                                                               const CancelFlag& cancel);

}  // namespace corv
