#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/startup.hpp"

namespace corv {
namespace {

TEST(AppContext, DescribesTheOneMainWindowAndThePolicy) {
    auto context = build_app_context(embedded_asset_table());
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->product_name.size(), 48u);
    EXPECT_EQ(context->version, (SemanticVersion{1, 0, 17}));
    EXPECT_EQ(context->identifier, "com.corvensteadstudio.zereraruredevirizuv");
    EXPECT_EQ(context->assets, &embedded_asset_table());
    ASSERT_EQ(context->windows.size(), 1u);
    const WindowConfig& main = context->windows.front();
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, "START.html");
    EXPECT_EQ(main.title, context->product_name);
    EXPECT_EQ(main.width, 1440);
    EXPECT_EQ(main.height, 1000);
    EXPECT_EQ(main.min_width, 1100);
    EXPECT_EQ(main.min_height, 760);
    EXPECT_FALSE(main.x.has_value());
    EXPECT_FALSE(main.y.has_value());
    EXPECT_FALSE(main.center);
    EXPECT_FALSE(main.create);
    EXPECT_FALSE(main.devtools);
    ASSERT_EQ(context->security_policy.size(), 10u);
    EXPECT_EQ(context->security_policy.front(), "default-src 'self'");
    EXPECT_EQ(context->security_policy[5], "connect-src 'self'");
    EXPECT_EQ(context->security_policy.back(), "form-action 'none'");
}

TEST(AppContext, BuildsOnTheContextThread) {
    auto context = build_app_context_on_context_thread(embedded_asset_table());
    ASSERT_TRUE(context.has_value()) << context.error();
    EXPECT_EQ(context->version_text, "1.0.17");
}

TEST(AppContext, ContextThreadHasTheLargeStack) {
    std::size_t stack = 0;
    auto ran = run_on_context_thread([&] {
        pthread_attr_t attributes;
        pthread_getattr_np(pthread_self(), &attributes);
        pthread_attr_getstacksize(&attributes, &stack);
        pthread_attr_destroy(&attributes);
    });
    ASSERT_TRUE(ran.has_value());
    EXPECT_GE(stack, kContextThreadStackBytes);
}

// A fault while the context is built is the start-up failure the program stops with (its message on
// standard error), not the end of the process from the context thread.
TEST(AppContext, WorkThatThrowsOnTheContextThreadIsAFailedStart) {
    auto ran = run_on_context_thread([] { throw std::bad_alloc(); });
    ASSERT_FALSE(ran.has_value());
    EXPECT_EQ(ran.error(), kDesktopStartFailed);
}

TEST(AppContext, AccessTableGrantsOnlyListenAndUnlistenToMain) {
    const CommandAccessTable table = build_app_context(embedded_asset_table())->access;
    struct Case {
        std::string label;
        bool local;
        std::string operation;
        bool allowed;
    };
    const std::vector<Case> cases{
        {"main", true, std::string(kHostListen), true},
        {"main", true, std::string(kHostUnlisten), true},
        {"main", false, std::string(kHostListen), false},
        {"other", true, std::string(kHostListen), false},
        {"main2", true, std::string(kHostListen), false},
        {"main", true, "dialog:message", false},
        {"main", true, "window:close", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_operation_allowed(table, c.label, c.local, c.operation), c.allowed)
            << c.label << " " << c.operation;
    }
    CommandAccessTable with_denial = table;
    with_denial.denied.push_back({"*", true, {std::string(kHostListen)}});
    EXPECT_FALSE(host_operation_allowed(with_denial, "main", true, kHostListen));
}

TEST(AppContext, LabelGlob) {
    struct Case {
        std::string pattern, label;
        bool match;
    };
    const std::vector<Case> cases{
        {"main", "main", true}, {"main", "mai", false}, {"m*", "main", true}, {"*n", "main", true},
        {"m?in", "main", true}, {"*", "", true},        {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false},
    };
    for (const Case& c : cases) EXPECT_EQ(label_glob_matches(c.pattern, c.label), c.match) << c.pattern << " " << c.label;
}

TEST(AppContext, SemanticVersionText) {
    EXPECT_EQ(parse_semantic_version("1.0.17").value(), (SemanticVersion{1, 0, 17}));
    EXPECT_EQ(parse_semantic_version("0.0.0").value(), (SemanticVersion{0, 0, 0}));
    for (const char* bad : {"", "1", "1.0", "1.0.17-beta", "1.0.17+b", "01.0.0", "1..0", "1.0.x", "99999999999999999999.0.0"}) {
        EXPECT_FALSE(parse_semantic_version(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace corv
