#include "project/cutting_machine.hpp"

#include "common/json.hpp"
#include "document/session_history.hpp"

#include "common/ordered_json_writer.hpp"

namespace corv {

bool acceptable_cutting_machine(const nlohmann::json& configuration) {
    if (!configuration.is_object()) return false;
    auto text = render_ordered_json_value(configuration, nullptr);
    return text && text->size() <= kMaxSavedCutterBytes;
}

std::expected<EditOutcome, std::string> choose_cutting_machine(const nlohmann::json& configuration) {
    if (!configuration.is_null() && !acceptable_cutting_machine(configuration))
        return std::unexpected(std::string(kInvalidChosenCutter));
    EditOutcome outcome;
    outcome.target = EditTarget::project_machine;
    outcome.value = make_history_value(configuration);
    // Its members are written in ascending byte order, as a saved file's machine is.
    outcome.order = OrderNode::shared_leaf();
    return outcome;
}

std::expected<void, std::string> check_page_machine(const nlohmann::json* machine) {
    if (machine == nullptr || machine->is_null() || acceptable_cutting_machine(*machine)) return {};
    return std::unexpected(std::string(kInvalidNewProjectCutter));
}

std::expected<void, std::string> hold_page_machine(nlohmann::json& document, const nlohmann::json* machine) {
    if (machine == nullptr || machine->is_null() || !document.is_object()) return {};
    if (auto checked = check_page_machine(machine); !checked) return checked;
    document[std::string(kProjectMachineMember)] = *machine;
    return {};
}

}  // namespace corv
