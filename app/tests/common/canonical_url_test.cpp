/*
 * Checks parse_canonical_url from two sides: which texts it accepts, and how it splits an accepted
 * one into scheme, host, port and path. The acceptance table is backed by libcurl's URL parser,
 * used as an independent judge. Each text that is rightly accepted goes through parsed_by_curl and
 * has to come back unchanged, or with one slash added at its end.
 */
#include "common/canonical_url.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace corv {
namespace {

// What a URL parser makes of an accepted text: the strict reader accepts only texts it keeps
// unchanged (apart from the root "/" it adds after a bare host).
std::string parsed_by_curl(const std::string& text) {
    // The handle is freed on each way out, the early "(refused)" returns included.
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return "(refused)";
    char* out = nullptr;
    if (curl_url_get(url.get(), CURLUPART_URL, &out, 0) != CURLUE_OK) return "(refused)";
    std::string result(out);
    // curl_url_get allocates the string and leaves it to the caller, so it is copied into result
    // first and then released with curl's own deallocator.
    curl_free(out);
    return result;
}

TEST(CanonicalUrl, AcceptsOnlyTextsAlreadyInParsedForm) {
    struct Case {
        const char* text;
        bool accepted;
    };
    // Many refused texts sit one step from an accepted one: port 8443 passes with https while 443,
    // its default, does not, 0443 has a leading zero, and 65536 is one above the highest port.
    const Case cases[] = {
        {"https://example.test", true},
        {"https://example.test/", true},
        {"https://example.test/api", true},
        {"https://example.test/api/", true},
        {"https://a-b.example.test/v1/x_y~z.json", true},
        {"https://192.168.1.2/", true},
        {"http://127.0.0.1:8080/", true},
        {"http://localhost:8080", true},
        {"https://example.test:8443/", true},
        {"HTTPS://example.test", false},
        {"https://Example.test", false},
        {"https://example.test:443", false},
        {"http://127.0.0.1:80/", false},
        {"https://example.test:0443/", false},
        {"https://example.test:65536/", false},
        {"https://example.test:", false},
        {"https://u@example.test", false},
        {"https://u:p@example.test/", false},
        {"https://example.test/?", false},
        {"https://example.test/#x", false},
        {"https://example.test/a//b", false},
        {"https://example.test//", false},
        {"https://example.test/a/./b", false},
        {"https://example.test/a/../b", false},
        {"https://example.test/a%20b", false},
        {"https://example.test/a b", false},
        {"https://example.test\\a", false},
        {"https://exa_mple.test/", false},
        {"https://example..test/", false},
        {"https://.example.test/", false},
        {"https://example.test./", false},
        {"https://xn--bcher-kva.test/", false},
        {"https://[::1]/", false},
        {"https://1.2.3/", false},
        {"https://example.123/", false},
        {"https://256.1.1.1/", false},
        {"https://01.1.1.1/", false},
        {"https:///path", false},
        {"https://", false},
        {"ftp://example.test", false},
        {"example.test", false},
        {"", false},
    };
    for (const Case& c : cases) {
        const auto url = parse_canonical_url(c.text);
        EXPECT_EQ(url.has_value(), c.accepted) << c.text;
        // libcurl is asked only about texts that should be accepted and were; a wrong verdict has
        // already failed the line above.
        if (url && c.accepted) {
            const std::string text = c.text;
            const std::string parsed = parsed_by_curl(text);
            EXPECT_TRUE(parsed == text || parsed == text + "/") << text << " -> " << parsed;
        }
    }
}

TEST(CanonicalUrl, SplitsTheParts) {
    const auto url = parse_canonical_url("http://localhost:8080/a/b/");
    ASSERT_TRUE(url.has_value());
    EXPECT_EQ(url->scheme, "http");
    EXPECT_EQ(url->host, "localhost");
    EXPECT_EQ(url->port, 8080);
    EXPECT_EQ(url->path, "/a/b/");
    const auto bare = parse_canonical_url("https://collection.test");
    ASSERT_TRUE(bare.has_value());
    // A port left out stays empty instead of becoming 443, and the path stays "" with no root
    // slash filled in.
    EXPECT_FALSE(bare->port.has_value());
    EXPECT_EQ(bare->path, "");
}

}  // namespace
}  // namespace corv
