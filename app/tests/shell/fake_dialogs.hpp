/*
 * Plays the dialog facility for tests: choose, choose_many, cancel and fail queue answers, and
 * each show or pick takes the oldest one. Answers must be queued before the dialog opens, since
 * nothing waits for them.
 */
#pragma once
// Test double of the host's dialog facility: answers come from a queue, every request is kept.

#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "common/file_dialog_service.hpp"

namespace corv::testing {

class FakeDialogs final : public FileDialogFacility {
public:
    // Only main_window_available reports this; show and pick answer even when it is false.
    bool window = true;

    bool main_window_available() const override { return window; }
    FileDialogResult show(const FileDialogRequest& request) override {
        auto answer = next(request);
        if (!answer) return std::unexpected(std::move(answer.error()));
        // Cancelling is a value, not an error, so it must be told apart before the paths are read.
        if (std::holds_alternative<FileDialogCancelled>(*answer)) return FileDialogCancelled{};
        auto& paths = std::get<std::vector<std::filesystem::path>>(*answer);
        if (paths.empty()) return std::unexpected(std::string("no path queued"));
        // Only the first path is returned; any others queued with it are lost.
        return std::move(paths.front());
    }
    FileDialogPicks pick(const FileDialogRequest& request) override { return next(request); }

    void choose(std::filesystem::path path) { push(std::vector<std::filesystem::path>{std::move(path)}); }
    // Several files, or a folder, for the next dialog.
    void choose_many(std::vector<std::filesystem::path> paths) { push(std::move(paths)); }
    void cancel() { push(FileDialogCancelled{}); }
    void fail(std::string text) { push(std::unexpected(std::move(text))); }

    // Filled under the mutex but read without it, so look at it once no dialog call is running.
    std::vector<FileDialogRequest> shown;

private:
    FileDialogPicks next(const FileDialogRequest& request) {
        std::lock_guard lock(mutex_);
        // Recorded before the queue is checked, so a request that finds no answer is still kept.
        shown.push_back(request);
        if (answers_.empty()) return std::unexpected(std::string("no answer queued"));
        FileDialogPicks answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }
    void push(FileDialogPicks answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::mutex mutex_;
    std::deque<FileDialogPicks> answers_;
};

}  // namespace corv::testing
