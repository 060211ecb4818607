#pragma once
// The host's own question before closing the main window, for when the page cannot say whether
// work is unsaved: a native modal dialog over the window, Cancel by default.

#include <functional>
#include <string_view>

typedef struct _GtkWindow GtkWindow;

namespace corv {

inline constexpr std::string_view kCloseQuestionTitle = "Close Corvenstead?";
inline constexpr std::string_view kCloseQuestionText = "The window could not check for unsaved work. Close anyway?";

class CloseQuestion {
public:
    virtual ~CloseQuestion() = default;
    // Main thread. Asks over `over` without blocking the loop; `answered(true)` only when the user
    // chose Close. Every other end (Cancel, Escape, closing the dialog) answers false. While a
    // question is open, another ask brings it forward and is answered nothing.
    virtual void ask(GtkWindow* over, std::function<void(bool close)> answered) = 0;
};

class GtkCloseQuestion final : public CloseQuestion {
public:
    void ask(GtkWindow* over, std::function<void(bool close)> answered) override;

private:
    GtkWindow* shown_ = nullptr;
};

}  // namespace corv
