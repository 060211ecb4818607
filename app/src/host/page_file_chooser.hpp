#pragma once
// The page's own file inputs open the program's file dialog (GtkFileChooserNative, modal over the
// main window, titled, its one filter named by and made of what the input accepts) in place of the
// web view's untitled chooser. The view hands the host no extensions of an input's accept list, so a
// script the host puts into the page records the accept list of the file input last clicked, and the
// host reads it when the view asks for a chooser.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;
typedef struct _WebKitWebView WebKitWebView;

namespace corv {

inline constexpr const char* kPageFileDialogTitle = "Open Corvenstead file";

// Records the accept list of a file input as it is clicked, and whether it takes several files, in
// the page's shadow roots too (a click, also the one an input's click() makes, a label's or a key's,
// crosses them). Heard on the window, first of all, so that no page handler stops it on the way. A
// click whose default the page prevented opened no chooser: its record goes as the click ends on
// the window, before the page runs anything else (a timer alone let a script run first and open
// another chooser under the old record), or after it where a handler stopped the click on its way.
inline constexpr std::string_view kFileInputAcceptScript =
    "window.addEventListener('click', e => {const t = e.composedPath()[0];"
    " if (!(t instanceof HTMLInputElement) || t.type !== 'file') return;"
    " const r = {accept: String(t.accept), multiple: t.multiple === true}; window.__corvFileAccept = r;"
    " const drop = () => { if (e.defaultPrevented && window.__corvFileAccept === r) delete window.__corvFileAccept; };"
    " window.addEventListener('click', drop, {once: true}); setTimeout(drop, 0);"
    "}, true);";

// An input's accept list: the extensions ("json", lower case, letters and digits only, in the
// list's order, once each) and the media types ("image/png", "image/*"). Anything else is left out.
struct AcceptList {
    std::vector<std::string> extensions;
    std::vector<std::string> media_types;
};
AcceptList parse_accept_list(std::string_view accept);

// What the page recorded of the file input last clicked.
struct ClickedFileInput {
    std::string accept;
    bool multiple = false;
};

// The accept list a chooser request is shown with. The input last clicked need not be the one the
// view asks for: a chooser may come before a prevented click's record has gone, and an input
// outside the document (`click()` on one never added) or `showPicker()` records none. Its
// list is taken only when it can be the request's, taking several files exactly when the request
// does and naming the request's media types (`request_types`, which the view reads from the same
// accept list), no more and no fewer; otherwise the request's media types alone make the filter.
AcceptList accept_list_for_request(const std::optional<ClickedFileInput>& clicked,
                                   const std::vector<std::string>& request_types, bool request_multiple);

// The filter's name for the extensions ("json", …): ".json, .kvtext, …".
std::string page_file_filter_name(const std::vector<std::string>& extensions);

// The handler of the view's "run-file-chooser" signal: shows the dialog and answers the request
// with the chosen local files, or cancels it (also when the view is in no shown window the dialog
// could be modal over). Always handles the request.
bool answer_page_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request);

}  // namespace corv
