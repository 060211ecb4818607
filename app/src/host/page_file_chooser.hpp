#pragma once
// The page's own file inputs open the program's file dialog (GtkFileChooserNative, modal over the
// main window, titled, its one filter named by and made of what the input accepts) in place of the
// web view's untitled chooser. The view hands the host no extensions of an input's accept list, so a
// script the host puts into the page records the accept list of the file input last clicked, and the
// host reads it when the view asks for a chooser.

#include <string>
#include <string_view>
#include <vector>

typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;
typedef struct _WebKitWebView WebKitWebView;

namespace corv {

inline constexpr const char* kPageFileDialogTitle = "Open Corvenstead file";

// Records the accept list of a file input as it is clicked, in the page's shadow roots too (a
// click, also the one an input's click() makes, crosses them).
inline constexpr std::string_view kFileInputAcceptScript =
    "document.addEventListener('click', e => {const t = e.composedPath()[0];"
    " if (t instanceof HTMLInputElement && t.type === 'file') window.__corvFileAccept = String(t.accept);}, true);";

// An input's accept list: the extensions ("json", lower case, letters and digits only, in the
// list's order, once each) and the media types ("image/png", "image/*"). Anything else is left out.
struct AcceptList {
    std::vector<std::string> extensions;
    std::vector<std::string> media_types;
};
AcceptList parse_accept_list(std::string_view accept);

// The filter's name for the extensions ("json", …): ".json, .kvtext, …".
std::string page_file_filter_name(const std::vector<std::string>& extensions);

// The handler of the view's "run-file-chooser" signal: shows the dialog and answers the request
// with the chosen local files, or cancels it. Always handles the request.
bool answer_page_file_chooser(WebKitWebView* view, WebKitFileChooserRequest* request);

}  // namespace corv
