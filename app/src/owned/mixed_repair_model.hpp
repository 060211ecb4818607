#pragma once
// The mixed part of an owned repair: Smart Repair works on a flat list of the project's image
// stones, while a retained mixed project keeps stable records with identities, owners and layer
// indices. The rebuild maps a Smart Repair result back onto those records (only free image stones
// may move; added stones get new identities on the image layer) and the geometry check keeps moved
// and added image stones clear of the lettering and passes the exact mixed-size inspection.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/job_registry.hpp"
#include "common/typed_reader.hpp"
#include "document/editing_source.hpp"

namespace corv {

inline constexpr std::size_t kMaxMixedRepairStones = 50'000;

// What the rebuild reads of every retained record, in a compact list of its own.
struct MixedRetainedFacts;
struct ProposalReadings;  // owned/repair_identity.hpp

// Captured when a repair job begins on a retained mixed project; only the facts of its records are
// added afterwards, once, when the job's source is prepared.
struct MixedRepairModel {
    std::string image_color;                    // the colour of the layer owning the image stones
    std::vector<std::uint64_t> index_projection;  // per repair stone: its position in `retained`
    SharedJson retained;                        // the document's stone records, in document order
    SharedJson layers;                          // the document's layers, in order
    SharedJson radius_options;                  // options of the mixed-size inspection (carries "gap")
    SharedJson size_model;                      // the mixed-size record; empty when there is none
    // The facts of `retained` when they were read beforehand (keep_retained_facts); a check reads
    // them afresh when there are none or they were read from another list.
    std::shared_ptr<const MixedRetainedFacts> retained_facts;
};

// Reads the facts of the model's retained records once, so that every check of a proposal in the
// job (the preview's and the apply's) reads them from a compact list instead of walking each
// record's members again: the inspection is then the check's only walk over the records.
void keep_retained_facts(MixedRepairModel& model);

// The model of a repair context that holds the retained mixed repair input; nothing otherwise.
std::optional<MixedRepairModel> mixed_repair_model_of(const EditingSource& context);

// `proposed` is the `stones` list of a Smart Repair result: entries below `repair_count` stand for
// the repair stones, the rest are added stones. Returns the retained records with moved centres
// replaced, followed by one new record per added stone, or the first refusal.
std::expected<nlohmann::json, std::string> rebuild_mixed_owners(const std::optional<MixedRepairModel>& model,
                                                                std::size_t repair_count,
                                                                const nlohmann::json& proposed);

// Success when the rebuilt result keeps moved and added image stones out of the lettering's reserve
// and passes the exact mixed-size inspection with every stone checked. Changes nothing.
std::expected<void, std::string> run_owned_repair(const std::optional<MixedRepairModel>& model,
                                                  std::size_t repair_count, const nlohmann::json& proposed,
                                                  const CancelFlag& cancel);

// run_owned_repair with the proposal's first `repair_count` stones read while their identities
// were written (collect_identity_proof's readings of `proposed`, unchanged since): the same answer,
// the stones' members not walked again. Readings of any other stones are not used.
std::expected<void, std::string> run_owned_repair(const std::optional<MixedRepairModel>& model,
                                                  std::size_t repair_count, const nlohmann::json& proposed,
                                                  const ProposalReadings& readings, const CancelFlag& cancel);

// The same check on records already rebuilt from the model (for a caller that keeps the rebuilt
// list); the inspection shares the list rather than copying it.
std::expected<void, std::string> check_rebuilt_mixed_repair(const MixedRepairModel& model, const SharedJson& rebuilt,
                                                            const CancelFlag& cancel);

}  // namespace corv
