/*
 * Feeds a table of addresses to classify_navigation, which decides from the address and a flag
 * whether the view loads it, it opens outside, or it is refused; one last check ties app_page_uri
 * to the form that is allowed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/navigation_policy.hpp"

namespace corv {
namespace {

TEST(NavigationPolicy, OnlyTheAppOriginLoadsInTheView) {
    struct Case {
        std::string uri;
        bool user;
        NavigationVerdict verdict;
    };
    const std::vector<Case> cases{
        {"corvenstead://app/START.html", false, NavigationVerdict::allow},
        {"corvenstead://app", false, NavigationVerdict::allow},
        {"CORVENSTEAD://APP/START.html?x#y", false, NavigationVerdict::allow},
        {"corvenstead://app.evil/START.html", false, NavigationVerdict::refuse},
        {"corvenstead://user@app/START.html", false, NavigationVerdict::refuse},
        {"corvenstead://app:80/START.html", false, NavigationVerdict::refuse},
        {"corvenstead:app/START.html", false, NavigationVerdict::refuse},
        {"https://example.com/help", true, NavigationVerdict::open_externally},
        {"http://example.com/", true, NavigationVerdict::open_externally},
        {"HTTPS://example.com/spec", true, NavigationVerdict::open_externally},
        {"mailto:someone@example.com", true, NavigationVerdict::refuse},
        {"data:text/html,hi", true, NavigationVerdict::refuse},
        {"https://example.com/help", false, NavigationVerdict::refuse},
        {"file:///etc/passwd", true, NavigationVerdict::refuse},
        {"javascript:alert(1)", true, NavigationVerdict::refuse},
        {"about:blank", false, NavigationVerdict::refuse},
        {"", true, NavigationVerdict::refuse},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_navigation(c.uri, c.user), c.verdict) << c.uri;
    EXPECT_EQ(app_page_uri("START.html"), "corvenstead://app/START.html");
}

}  // namespace
}  // namespace corv
