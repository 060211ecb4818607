#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "host/page_file_chooser.hpp"

namespace corv {
namespace {

// What a file input's accept list puts into the dialog's filter: plain extensions and media types,
// nothing that would make a pattern other than "*.<letters and digits>".
TEST(PageFileChooser, AcceptListGivesTheFilter) {
    struct Case {
        std::string accept;
        std::vector<std::string> extensions;
        std::vector<std::string> media_types;
        std::string name;
    };
    const std::vector<Case> cases{
        {".json,.kvtext,.qmsproject,.qms65,.qms70,.qms70a,.qms70p,.qms70s",
         {"json", "kvtext", "qmsproject", "qms65", "qms70", "qms70a", "qms70p", "qms70s"}, {},
         ".json, .kvtext, .qmsproject, .qms65, .qms70, .qms70a, .qms70p, .qms70s"},
        {" .PNG , image/webp,.png", {"png"}, {"image/webp"}, ".png"},
        {"image/*", {}, {"image/*"}, ""},
        {"", {}, {}, ""},
        // Not plain: a pattern character, a path, an empty or a dotless token, a bare type.
        {".j*n,.a/b,.,json,image,/png,.tar.gz,", {}, {}, ""},
    };
    for (const Case& c : cases) {
        const AcceptList list = parse_accept_list(c.accept);
        EXPECT_EQ(list.extensions, c.extensions) << c.accept;
        EXPECT_EQ(list.media_types, c.media_types) << c.accept;
        EXPECT_EQ(page_file_filter_name(list.extensions), c.name) << c.accept;
    }
}

// The list of the input last clicked is taken only for a request it can be; any other request (from
// an input whose click left no record, after a click that opened nothing) is filtered by its own
// media types, never by another input's extensions.
TEST(PageFileChooser, ClickedInputGivesItsListOnlyToItsOwnRequest) {
    const std::string lettering = ".json,.kvtext,.qms70";
    struct Case {
        std::string name;
        std::optional<ClickedFileInput> clicked;
        std::vector<std::string> request_types;
        bool request_multiple;
        std::vector<std::string> extensions;
        std::vector<std::string> media_types;
    };
    const std::vector<Case> cases{
        {"the clicked input's own request", ClickedFileInput{lettering, false}, {}, false,
         {"json", "kvtext", "qms70"}, {}},
        {"its media types as the view writes them", ClickedFileInput{".png,Image/WebP,image/*", true},
         {"image/webp", "IMAGE/*"}, true, {"png"}, {"image/webp", "image/*"}},
        {"nothing recorded", std::nullopt, {"image/png"}, false, {}, {"image/png"}},
        {"an input taking several files asks", ClickedFileInput{lettering, false}, {}, true, {}, {}},
        {"the clicked input took several files", ClickedFileInput{".png,image/png", true}, {"image/png"}, false,
         {}, {"image/png"}},
        {"an input of other media types asks", ClickedFileInput{lettering, false}, {"image/png", "image/webp"}, false,
         {}, {"image/png", "image/webp"}},
        {"an input of fewer media types asks", ClickedFileInput{".png,image/png,image/webp", false}, {"image/png"},
         false, {}, {"image/png"}},
        {"the clicked input named a media type the request lacks", ClickedFileInput{".png,image/png", false}, {},
         false, {}, {}},
        // What the view names that could make no plain filter is left out of both.
        {"a request type with parameters", ClickedFileInput{".txt", false}, {"text/plain;charset=utf-8"}, false,
         {"txt"}, {}},
    };
    for (const Case& c : cases) {
        const AcceptList list = accept_list_for_request(c.clicked, c.request_types, c.request_multiple);
        EXPECT_EQ(list.extensions, c.extensions) << c.name;
        EXPECT_EQ(list.media_types, c.media_types) << c.name;
    }
}

}  // namespace
}  // namespace corv
