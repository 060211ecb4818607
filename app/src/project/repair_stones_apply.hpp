#pragma once
// Applying a Repair Stones result. Besides the new stones and layers, the document keeps what makes
// Restore Original possible: the first repair wraps the project into a development envelope (with a
// backup of the project as it was) inside a repair wrapper that holds the baseline layout and the key
// of the settings it belongs to; later repairs rewrite only the body's stones and layers and the
// repair record; Restore Original drops the wrapper again. The apply only reads the session.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "common/job_registry.hpp"
#include "common/order_tree.hpp"
#include "common/typed_reader.hpp"
#include "document/document_sessions.hpp"
#include "project/repair_stones_plan.hpp"

namespace corv {

struct RepairStonesApplyJob {
    std::string owner;
    RepairStonesPlan plan;  // captured at preview
    std::uint64_t session = 0;
    std::uint64_t revision = 0;
    SharedJson stones;  // the new stone records, in their new order (an array)
    SharedJson layers;  // the new layer records (an array)
    // For each stone that stays: its position in the current stone array, in the new order.
    std::vector<std::uint64_t> kept;
    CancelFlag cancel = make_cancel_flag();
    bool restore = false;  // restore the layout from before the first repair
};

// A whole-document transaction (or a no-change one), or the first failing check's sentence. The
// caller holds the sessions lock for the whole call.
std::expected<ProjectTransaction, std::string> apply_owned_stones_result_g154(DocumentSessions& sessions,
                                                                              RepairStonesApplyJob job);

// The order nodes at the kept positions, shared; "Invalid native kept identity" for a position past
// the elements.
std::expected<std::vector<OrderNodePtr>, std::string> collect_kept_nodes(std::span<const std::uint64_t> kept,
                                                                         std::span<const OrderNodePtr> elements);

}  // namespace corv
