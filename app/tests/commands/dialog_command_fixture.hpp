#pragma once
// The fixture of the command tests that go through file dialogs: the whole command table on the
// start-up states with the document sessions, the owned-job registries and a dialog facility the test steers, two command
// threads and three blocking ones, and a scratch folder of its own that goes at the end.

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include "common/json.hpp"

#include "commands/command_fixture.hpp"
#include "commands/command_registry.hpp"
#include "commands/scripted_dialogs.hpp"
#include "common/json_reader.hpp"
#include "common/test_file_support.hpp"
#include "document/document_sessions.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/managed_states.hpp"

namespace corv::testing {

template <class Dialogs = ScriptedDialogs>
class DialogCommandTest : public ::testing::Test {
protected:
    // Called first by the test's SetUp; the scratch folder's name starts with `scratch`.
    void start(const std::string& scratch) {
        dir_ = scratch_.emplace(scratch).path();
        states_ = std::make_shared<StateRegistry>();
        register_startup_states(*states_);
        sessions_ = std::make_shared<DocumentSessionsState>();
        states_->add(sessions_);
        add_owned_job_states(*states_);
        dialogs_ = std::make_shared<Dialogs>();
        states_->add<FileDialogFacility>(dialogs_);
        dispatcher_ = std::make_unique<CommandDispatcher>(build_command_table().value(), states_,
                                                          DispatcherOptions{2, 3, {}});
    }
    void TearDown() override {
        dispatcher_.reset();
        scratch_.reset();
    }

    CommandAnswer call(std::string name, const nlohmann::json& args) {
        return call_and_wait(*dispatcher_, json_call(std::move(name), args.dump()));
    }
    // The reply value, or the failure text as a JSON string.
    nlohmann::json value(std::string name, const nlohmann::json& args) {
        const CommandAnswer answer = call(std::move(name), args);
        if (!answer.ok) return nlohmann::json("failed: " + answer.text);
        auto parsed = read_json(answer.text);
        return parsed ? *parsed : nlohmann::json("unreadable: " + answer.text);
    }
    std::optional<test::ScratchTestFolder> scratch_;
    std::filesystem::path dir_;
    std::shared_ptr<StateRegistry> states_;
    std::shared_ptr<DocumentSessionsState> sessions_;
    std::shared_ptr<Dialogs> dialogs_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
};

}  // namespace corv::testing
