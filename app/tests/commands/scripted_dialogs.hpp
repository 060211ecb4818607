#pragma once
// A save/open dialog facility that the command tests steer: answers come from a queue, and a hook
// can run while a dialog is open (the user thinking).

#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/file_dialogs.hpp"

namespace corv {

// Dialog answers from a queue; `during` runs while a dialog is open (the user thinking).
class ScriptedDialogs final : public FileDialogFacility {
public:
    bool main_window_available() const override { return true; }
    FileDialogResult show(const FileDialogRequest& request) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mutex_);
            shown.push_back(request);
            hook = std::exchange(during, nullptr);
        }
        if (hook) hook();
        std::lock_guard lock(mutex_);
        if (answers_.empty()) return std::unexpected(std::string("no answer queued"));
        FileDialogResult answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }
    void choose(std::filesystem::path path) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(path));
    }
    void cancel() {
        std::lock_guard lock(mutex_);
        answers_.push_back(FileDialogCancelled{});
    }

    std::vector<FileDialogRequest> shown;
    std::function<void()> during;

private:
    std::mutex mutex_;
    std::deque<FileDialogResult> answers_;
};

}  // namespace corv
