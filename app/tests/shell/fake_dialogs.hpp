#pragma once
// Test double of the host's dialog facility: answers come from a queue, every request is kept.

#include <deque>
#include <mutex>
#include <vector>

#include "shell/file_dialogs.hpp"

namespace corv::testing {

class FakeDialogs final : public FileDialogFacility {
public:
    bool window = true;

    bool main_window_available() const override { return window; }
    FileDialogResult show(const FileDialogRequest& request) override {
        std::lock_guard lock(mutex_);
        shown.push_back(request);
        if (answers_.empty()) return std::unexpected(std::string("no answer queued"));
        FileDialogResult answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }
    void choose(std::filesystem::path path) { push(std::move(path)); }
    void cancel() { push(FileDialogCancelled{}); }
    void fail(std::string text) { push(std::unexpected(std::move(text))); }

    std::vector<FileDialogRequest> shown;

private:
    void push(FileDialogResult answer) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(answer));
    }
    std::mutex mutex_;
    std::deque<FileDialogResult> answers_;
};

}  // namespace corv::testing
