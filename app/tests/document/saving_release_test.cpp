#include "document/saving_release.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "document/document_fixtures.hpp"
#include "document/read_model_fixtures.hpp"

namespace corv {
namespace {

using nlohmann::json;

// A wrapped project (its body under "project") naming `root` and `body` as the release that wrote
// it, each left out when null.
std::optional<std::string> newer_of(const json& root, const json& body, const char* running = test::kRunningRelease) {
    json document = test::development_document();
    if (!root.is_null()) document["appVersion"] = root;
    if (!body.is_null()) document["project"]["appVersion"] = body;
    DocumentSessions sessions;
    const std::uint64_t id = test::open_session(sessions, document);
    EXPECT_NE(id, 0u) << document.dump();
    if (id == 0) return std::nullopt;
    return newer_saving_release(sessions.sessions.at(id), running);
}

TEST(SavingRelease, OnlyANewerReleaseByPrecedenceIsNamed) {
    struct Case {
        json root;
        json body;
        std::optional<std::string> newer;
    };
    const Case cases[] = {
        {"1.0.18", nullptr, "1.0.18"},
        {"1.0.100", nullptr, "1.0.100"},  // numbers, not texts: 100 is above 17
        {"1.1.0", nullptr, "1.1.0"},
        {"2.0.0-beta.1", nullptr, "2.0.0-beta.1"},
        {"1.0.18-rc.1+nightly", nullptr, "1.0.18-rc.1+nightly"},  // named as written
        {"1.0.17", nullptr, std::nullopt},
        {"1.0.9", nullptr, std::nullopt},
        {"1.0.17-rc.1", nullptr, std::nullopt},  // a pre-release sorts below its release
        {"1.0.17+build.9", nullptr, std::nullopt},  // build metadata never counts
        {"future", nullptr, std::nullopt},
        {"01.0.18", nullptr, std::nullopt},
        {"v1.0.18", nullptr, std::nullopt},
        {nullptr, nullptr, std::nullopt},
        // The body names it only when the root names no text.
        {nullptr, "2.0.0", "2.0.0"},
        {18, "2.0.0", "2.0.0"},
        {"1.0.9", "2.0.0", std::nullopt},
        {nullptr, 2, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(newer_of(c.root, c.body), c.newer) << c.root.dump() << " / " << c.body.dump();
    }
}

TEST(SavingRelease, ARunningReleaseThatIsNoVersionNamesNothing) {
    EXPECT_EQ(newer_of("9.0.0", nullptr, "development"), std::nullopt);
    EXPECT_EQ(newer_of("9.0.0", nullptr, "1.0.17"), "9.0.0");
}

}  // namespace
}  // namespace corv
