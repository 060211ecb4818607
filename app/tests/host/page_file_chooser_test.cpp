#include <gtest/gtest.h>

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

}  // namespace
}  // namespace corv
