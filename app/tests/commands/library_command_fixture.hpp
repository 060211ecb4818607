/*
 * Gives the library tests a dispatcher whose states include a library rooted in a scratch folder,
 * and turns every answer into one json value. `json_command` and `raw_command` reach the
 * dispatcher by different calls but both end in `value`, so tests compare successes and failures
 * alike. Tests that need the exact reply text or a binary body use `answer` instead, because
 * parsing loses the member order.
 */
#pragma once
// The library commands over the dialog command fixture, with the library in its scratch folder.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/dialog_command_fixture.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/fake_dialogs.hpp"
#include "shell/managed_states.hpp"

namespace corv {

class LibraryCommandsTest : public testing::DialogCommandTest<testing::FakeDialogs> {
protected:
    void SetUp() override {
        start("corv-library-commands");
        std::filesystem::create_directories(dir_ / "library");
        auto library = std::make_shared<DesignLibrary>();
        library->library = std::make_shared<LibraryHandle>();
        library->library->root = dir_ / "library";
        states_->add(library);
    }

    CommandAnswer answer(std::string name, const nlohmann::json& args) { return call(std::move(name), args); }
    // The reply value, or "failed: " and the failure text.
    nlohmann::json json_command(std::string name, const nlohmann::json& args) {
        return value(answer(std::move(name), args));
    }
    nlohmann::json raw_command(std::string bytes, CommandHeaders headers) {
        return value(testing::call_and_wait(
            *dispatcher_, testing::raw_call("library_save_ordinary_v1", std::move(bytes), std::move(headers))));
    }
    static nlohmann::json value(const CommandAnswer& answer) {
        if (!answer.ok) return nlohmann::json("failed: " + answer.text);
        // Text that does not parse becomes the plain string "unreadable", so the test fails on its
        // comparison instead of on an exception.
        return read_json(answer.text).value_or(nlohmann::json("unreadable"));
    }
};

}  // namespace corv
