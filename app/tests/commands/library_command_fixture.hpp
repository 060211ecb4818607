#pragma once
// The library commands over the dispatcher: a scratch library folder, the sessions state, scripted
// file dialogs and the whole command table.

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "commands/command_registry.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "shell/command_dispatch.hpp"
#include "shell/dispatch_helpers.hpp"
#include "shell/fake_dialogs.hpp"
#include "shell/managed_states.hpp"

namespace corv {

class LibraryCommandsTest : public ::testing::Test {
protected:
    void SetUp() override {
        static std::atomic<int> counter{0};
        dir_ = std::filesystem::temp_directory_path() / ("corv-library-commands-" + std::to_string(::getpid()) + "-" +
                                            std::to_string(counter++));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_ / "library");
        states_ = std::make_shared<StateRegistry>();
        register_startup_states(*states_);
        sessions_ = std::make_shared<DocumentSessionsState>();
        states_->add(sessions_);
        auto library = std::make_shared<DesignLibrary>();
        library->library = std::make_shared<LibraryHandle>();
        library->library->root = dir_ / "library";
        states_->add(library);
        dialogs_ = std::make_shared<testing::FakeDialogs>();
        states_->add<FileDialogFacility>(dialogs_);
        dispatcher_ = std::make_unique<CommandDispatcher>(build_command_table().value(), states_,
                                                          DispatcherOptions{2, 3, {}});
    }
    void TearDown() override {
        dispatcher_.reset();
        std::filesystem::remove_all(dir_);
    }

    CommandAnswer answer(std::string name, const nlohmann::json& args) {
        return testing::call_and_wait(*dispatcher_, testing::json_call(std::move(name), args.dump()));
    }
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
        return read_json(answer.text).value_or(nlohmann::json("unreadable"));
    }

    std::filesystem::path dir_;
    std::shared_ptr<StateRegistry> states_;
    std::shared_ptr<DocumentSessionsState> sessions_;
    std::shared_ptr<testing::FakeDialogs> dialogs_;
    std::unique_ptr<CommandDispatcher> dispatcher_;
};

}  // namespace corv
