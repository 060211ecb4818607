#pragma once
// The cutting machine chosen for a project, as one step of its history. The page builds and checks
// the machine's configuration; the host keeps it unread in the document's root, where a saved file
// carries it, so that undo and redo take it back and bring it again like any other change.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "document/edit_outcome.hpp"

namespace corv {

// The compact text of a machine is bounded, so that a page fault cannot bloat the project.
inline constexpr std::size_t kMaxSavedCutterBytes = 65'536;
inline constexpr std::string_view kInvalidChosenCutter = "Invalid cutting machine snapshot; project unchanged.";
inline constexpr std::string_view kInvalidNewProjectCutter = "Invalid cutting machine snapshot; project not created.";

// An object whose compact text fits the bound.
bool acceptable_cutting_machine(const nlohmann::json& configuration);

// The change that makes `configuration` the project's machine: an acceptable object, or null for
// a project without one. Anything else is refused with kInvalidChosenCutter.
std::expected<EditOutcome, std::string> choose_cutting_machine(const nlohmann::json& configuration);

// The page's machine for a project it is about to make: none, null or an acceptable object; anything
// else is refused with kInvalidNewProjectCutter. A caller with work to spend on the project checks it
// first, so that a refusal costs nothing.
std::expected<void, std::string> check_page_machine(const nlohmann::json* machine);

// A project made on the page (New, a studio design) holds the page's machine in its document's root
// from its creation. Nothing to hold (no machine, null, or a document that is no object) changes
// nothing; a machine that is no acceptable object is refused with kInvalidNewProjectCutter.
std::expected<void, std::string> hold_page_machine(nlohmann::json& document, const nlohmann::json* machine);

}  // namespace corv
