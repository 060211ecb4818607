#pragma once
// Removing colour layers that no stone uses. Stones name their layer by index, and a recolour of a
// retained text leaves the text's old layer behind, empty: without a way to drop such layers a
// project stops taking new colours once eight layers exist, used or not.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "document/edit_outcome.hpp"
#include "project/stone_array_edits.hpp"

namespace corv {

// The named layers leave the body's "layers"; the others keep their order, members and key order,
// and every stone's "color" is renumbered to its layer's new place. Target: stones and layers, so
// undo and redo restore both together. An empty list changes nothing. Failures, in check order: the
// body path's failure, "Missing native points", "Missing native layers", "Invalid native layer
// selection" (an index twice or not below the number of layers), "A project keeps at least one
// colour" (every layer named), "Native stone colour outside layers" (a stone whose "color" is not
// a whole number below the number of layers), "A colour that still holds stones cannot be removed",
// "Missing native color state order", "Missing native palette order".
std::expected<EditOutcome, std::string> remove_unused_layers(const EditActionContext& context,
                                                             std::span<const std::uint64_t> layers);

}  // namespace corv
