/*
 * Tests the path from web files on disk to answers sent to a page: collecting files under sorted
 * keys, hashing scripts for the security policy, and serving compressed entries by request path.
 * Some tests write a scratch folder and collect it, others compress small entries in memory and
 * request them, and the rest inspect the table embedded in the program. Two orderings matter
 * throughout: files and entries run by key, and script hashes are sorted so that they can be found
 * by binary search. Loops over cases add the input to each failure message.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/test_file_support.hpp"
#include "host/asset_serving.hpp"
#include "shell/app_context.hpp"
#include "shell/asset_folder.hpp"
#include "shell/asset_table.hpp"
#include "shell/script_hash.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;

// The SHA-256 of "console.log(1);\nwindow.x = 2;\n", as the policy names it.
constexpr std::string_view kLfScriptHash = "'sha256-oF6U1RLhMoM3/sQEfwtLIKeJArSU3E5MwURvSMCVXAw='";

TEST(ScriptHash, LineEndsAreNormalizedBeforeHashing) {
    struct Case {
        std::string script;
    };
    // One script with LF, CR LF, lone CR and mixed line ends. All four must give the hash of the
    // LF form, so a stored CR LF file still matches the policy.
    const std::vector<Case> cases{
        {"console.log(1);\nwindow.x = 2;\n"},
        {"console.log(1);\r\nwindow.x = 2;\r\n"},
        {"console.log(1);\rwindow.x = 2;\r"},
        {"console.log(1);\r\nwindow.x = 2;\r"},
    };
    for (const Case& c : cases) EXPECT_EQ(script_hash_source(c.script), kLfScriptHash) << c.script;
    EXPECT_EQ(script_hash_source(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    // A SHA-256 digest has 32 bytes, which is 44 base64 characters. With the 7 of "sha256-" and
    // two quotes that makes 53, whatever the script.
    EXPECT_EQ(script_hash_source("x").size(), 53u);
    // CR CR LF is a lone CR followed by a pair: two line ends.
    EXPECT_EQ(normalize_script_line_ends("a\r\r\nb"), "a\n\nb");
    // Only CR followed by LF is a pair. In the reverse order each stands alone, so two line ends
    // come out.
    EXPECT_EQ(normalize_script_line_ends("\n\r"), "\n\n");
}

class AssetFolder : public ::testing::Test {
protected:
    // An output file stream creates no folders, so the deepest one is made here, and its parent
    // with it, before a test writes below assets/.
    void SetUp() override { fs::create_directories(root_ / "assets" / "sub"); }
    // Binary mode keeps CR LF exactly as given. The stream is a temporary that closes at the end
    // of the statement, so the content is in the file before a test collects the folder.
    void write(const std::string& relative, const std::string& content) {
        std::ofstream(root_ / relative, std::ios::binary) << content;
    }
    test::ScratchTestFolder folder_{"corv-assets"};
    // Initialised from folder_, so it has to stay declared after it: members are built in
    // declaration order.
    const fs::path root_ = folder_.path();
};

TEST_F(AssetFolder, CollectsSortedKeysAndHashesEveryScript) {
    write("START.html", "<html></html>");
    write("assets/crlf.js", "console.log(1);\r\nwindow.x = 2;\r\n");
    write("assets/sub/b.js", "b();");
    write("assets/style.css", "body{}");
    auto files = collect_asset_files(root_);
    ASSERT_TRUE(files.has_value()) << files.error();
    std::vector<std::string> keys;
    for (const AssetFile& file : *files) keys.push_back(file.key);
    // Keys compare by byte, so the capital S of "/START.html" comes before the small a of
    // "/assets", and "style.css" before "sub" because t precedes u.
    EXPECT_EQ(keys, (std::vector<std::string>{"/START.html", "/assets/crlf.js", "/assets/style.css", "/assets/sub/b.js"}));
    EXPECT_EQ((*files)[1].bytes, "console.log(1);\r\nwindow.x = 2;\r\n") << "stored bytes stay as on disk";

    const std::vector<std::string> hashes = script_hash_list(*files);
    // Two of the four files are scripts; the page and the style sheet add no hash.
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_TRUE(std::ranges::is_sorted(hashes));
    // The CR LF file is listed under the LF hash: normalization touches what is hashed, while the
    // bytes checked above keep their CR.
    EXPECT_NE(std::ranges::find(hashes, std::string(kLfScriptHash)), hashes.end());
    EXPECT_NE(std::ranges::find(hashes, script_hash_source("b();")), hashes.end());
}

TEST_F(AssetFolder, RefusesLinksAndMissingFolders) {
    write("a.txt", "x");
    // Creating a link does not need its target to exist, so the refusal can be tested whatever the
    // machine holds at that path.
    fs::create_symlink("/etc/hostname", root_ / "assets" / "link.txt");
    auto files = collect_asset_files(root_);
    ASSERT_FALSE(files.has_value());
    EXPECT_NE(files.error().find("not a regular file"), std::string::npos) << files.error();
    EXPECT_FALSE(collect_asset_files(root_ / "missing").has_value());
}

TEST_F(AssetFolder, AddsFilesFromOutsideUnderTheirKeysOnce) {
    write("assets/a.txt", "x");
    write("font.ttf", "glyphs");
    // The walk starts at assets/, which leaves font.ttf outside it; the font can enter only as an
    // extra asset.
    auto files = collect_asset_files(root_ / "assets");
    ASSERT_TRUE(files.has_value());
    auto extra = read_extra_asset("/b/extra.ttf=" + (root_ / "font.ttf").string());
    ASSERT_TRUE(extra.has_value()) << extra.error();
    EXPECT_EQ(extra->key, "/b/extra.ttf");
    EXPECT_EQ(extra->bytes, "glyphs");
    // Put in front on purpose: "/b/extra.ttf" belongs after "/a.txt", so the call below has an
    // order to correct.
    files->insert(files->begin(), *extra);
    // An empty string means success; otherwise the text returned is the problem, as the repeated
    // key shows below.
    EXPECT_EQ(sort_asset_files(*files), "");
    EXPECT_TRUE(std::ranges::is_sorted(*files, {}, &AssetFile::key));
    files->push_back(*extra);
    EXPECT_EQ(sort_asset_files(*files), "asset key /b/extra.ttf is given twice");

    // Each argument breaks one rule: a key without a leading slash, no "=", nothing after "=",
    // ".." inside the key, a file that is not there, and a folder in place of a file.
    const std::vector<std::string> refused{"no-slash=/etc/hostname", "/x.ttf", "/x.ttf=", "/a/../x=/etc/hostname",
                                           "/x.ttf=" + (root_ / "missing.ttf").string(), "/x=" + root_.string()};
    for (const std::string& argument : refused) {
        EXPECT_FALSE(read_extra_asset(argument).has_value()) << argument;
    }
}

TEST(EmbeddedFonts, ThePageFontsComeFromTheSystemPackage) {
    for (const char* key : {"/assets/LiberationSans-Regular.ttf", "/assets/LiberationSans-Bold.ttf"}) {
        const AssetEntry* entry = embedded_asset_table().find(key);
        ASSERT_NE(entry, nullptr) << key;
        // The expected tag below is built with an explicit length of 4, since it begins with a
        // zero byte and a plain literal would end there.
        const std::string bytes = decompress_asset(*entry).value();
        // A TrueType file starts with the version 1.0 tag.
        EXPECT_EQ(bytes.substr(0, 4), std::string("\0\1\0\0", 4)) << key;
    }
    const AssetEntry* licence = embedded_asset_table().find("/assets/LiberationSans-OFL.txt");
    ASSERT_NE(licence, nullptr);
    EXPECT_NE(decompress_asset(*licence).value().find("Open Font License"), std::string::npos);
}

TEST(InlineContent, FindsWhatThePolicyRefuses) {
    struct Case {
        std::string html;
        std::string problem;
    };
    // An empty problem means the page is accepted. The accepted ones hold near misses: a script
    // inside an HTML comment, and "online=" inside an attribute value, which resembles an event
    // handler. The upper-case SCRIPT shows that letter case does not hide an element, and that a
    // src does not excuse content.
    const std::vector<Case> cases{
        {"<html><head><script defer src=\"assets/a.js\"></script></head><body><p class=x>hi</p></body></html>", ""},
        {"<!-- <script>alert(1)</script> --><p>ok</p>", ""},
        {"<meta name=\"x\" content=\"go online=now\">", ""},
        {"<script>alert(1)</script>", "inline script"},
        {"<SCRIPT src=\"a.js\">alert(1)</SCRIPT>", "script element with content"},
        {"<style>p{}</style>", "style element"},
        {"<p style=\"color:red\">x</p>", "style attribute"},
        {"<button onclick=\"go()\">x</button>", "inline event handler"},
    };
    for (const Case& c : cases) EXPECT_EQ(inline_content_problem(c.html), c.problem) << c.html;
}

// A small table built in memory the way the generator builds the embedded one.
class ServedTable : public ::testing::Test {
protected:
    // Compresses the content and appends key, stream and original size to three vectors that share
    // one index. An entry shows up in the table only after build().
    void add(std::string key, std::string content) {
        // Goes in as the room available and comes back as the length written, which is why the
        // stream is cut to it afterwards.
        std::size_t size = BrotliEncoderMaxCompressedSize(content.size()) + 16;
        auto& stream = streams_.emplace_back(size, 0);
        // A failed assertion returns from add() alone, before the key and size are appended; the
        // calling test carries on with the failure recorded.
        ASSERT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, content.size(),
                                          reinterpret_cast<const uint8_t*>(content.data()), &size, stream.data()));
        stream.resize(size);
        keys_.push_back(std::move(key));
        sizes_.push_back(content.size());
    }
    // Makes the table from what the vectors hold now, so call it after the last add(). Clearing
    // first lets a test call it again without doubling entries.
    void build() {
        entries_.clear();
        for (std::size_t i = 0; i < keys_.size(); ++i) entries_.push_back({keys_[i], streams_[i], sizes_[i]});
        // Tests add in any order, but the table is kept sorted by key, as the embedded one is.
        std::ranges::sort(entries_, {}, &AssetEntry::key);
        table_.entries = entries_;
        table_.script_hashes = hashes_;
    }
    std::vector<std::string> keys_;
    std::vector<std::vector<uint8_t>> streams_;
    std::vector<std::size_t> sizes_;
    std::vector<AssetEntry> entries_;
    std::vector<std::string_view> hashes_{"'sha256-AAA='", "'sha256-BBB='"};
    AssetTable table_;
    std::vector<std::string> policy_ = configured_security_policy();
};

TEST_F(ServedTable, LookupFallbackAndNotFound) {
    add("/START.html", "<html>start</html>");
    add("/assets/a b.js", "a();");
    add("/notes", "plain key without extension");
    build();
    struct Case {
        std::string path;
        int status;
        std::string body;
    };
    // A path may lack its leading slash or its .html, and percent escapes are decoded, so
    // "a%20b.js" finds the key with a space. An exact key without an extension is found too. There
    // is no default page for "/", letter case counts, and a cut-off escape or an encoded zero byte
    // ends in 404.
    const std::vector<Case> cases{
        {"/START.html", 200, "<html>start</html>"},
        {"START.html", 200, "<html>start</html>"},
        {"/START", 200, "<html>start</html>"},
        {"/assets/a%20b.js", 200, "a();"},
        {"/notes", 200, "plain key without extension"},
        {"/", 404, "Not found"},
        {"", 404, "Not found"},
        {"/index.html", 404, "Not found"},
        {"/start.html", 404, "Not found"},
        {"/assets/a%2", 404, "Not found"},
        {"/START.html%00", 404, "Not found"},
    };
    for (const Case& c : cases) {
        const HttpAnswer answer = serve_asset_request(table_, policy_, c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.body, c.body) << c.path;
    }
}

TEST_F(ServedTable, HtmlCarriesThePolicyWithHashSources) {
    add("/START.html", "<html></html>");
    add("/assets/a.js", "a();");
    build();
    const HttpAnswer page = serve_asset_request(table_, policy_, "/START");
    // Headers are name and value pairs, so the search looks at the first member only.
    const auto header = std::ranges::find(page.headers, std::string("Content-Security-Policy"),
                                          &std::pair<std::string, std::string>::first);
    ASSERT_NE(header, page.headers.end());
    // The hashes follow 'self' in script-src, in table order; the other directives stay as
    // configured.
    EXPECT_EQ(header->second,
              "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self'; "
              "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; worker-src 'self' blob:; "
              "object-src 'none'; base-uri 'none'; form-action 'none'");
    // The policy goes out with the page only; a script's answer carries no such header.
    const HttpAnswer script = serve_asset_request(table_, policy_, "/assets/a.js");
    EXPECT_EQ(std::ranges::count(script.headers, std::string("Content-Security-Policy"),
                                 &std::pair<std::string, std::string>::first),
              0);

    // Emptying the vector is not enough by itself: build() has to hand the list to the table
    // again.
    hashes_.clear();
    build();
    EXPECT_EQ(policy_header_for(table_, policy_, "/START.html").find("'sha256-"), std::string::npos)
        << "without hashes script-src stays 'self'";
}

TEST_F(ServedTable, DamagedStreamIsAnInternalErrorNotAPage) {
    add("/a.txt", "hello");
    build();
    // "hello" has 5 bytes, so 3 is too small and 9 below too large. Both must give 500 instead of
    // a shortened or padded body. The entries are assigned to the table again after each change.
    entries_[0].size = 3;  // the stream holds more than the stored size
    table_.entries = entries_;
    EXPECT_EQ(serve_asset_request(table_, policy_, "/a.txt").status, 500);
    entries_[0].size = 9;  // less
    table_.entries = entries_;
    EXPECT_EQ(serve_asset_request(table_, policy_, "/a.txt").status, 500);
}

TEST(ContentTypes, ByExtension) {
    struct Case {
        std::string key;
        std::string type;
    };
    // The last extension decides, so "lora-OFL.txt" is plain text although it lies among fonts. An
    // extension without a type of its own, such as .bin, is served as plain bytes.
    const std::vector<Case> cases{
        {"/START.html", "text/html"},          {"/assets/a.js", "text/javascript"},
        {"/assets/a.css", "text/css"},         {"/assets/design-library/catalog.json", "application/json"},
        {"/a.svg", "image/svg+xml"},           {"/assets/rr07-presets/00.png", "image/png"},
        {"/assets/fonts65/lora.ttf", "font/ttf"}, {"/assets/fonts65/lora-OFL.txt", "text/plain"},
        {"/assets/fonts65/breeserif.otf", "font/otf"},
        {"/README.md", "text/markdown"},       {"/blob.bin", "application/octet-stream"},
    };
    for (const Case& c : cases) EXPECT_EQ(content_type_for_key(c.key), c.type) << c.key;
}

TEST(EmbeddedTable, EveryEntryDecompressesAndScriptsAreHashed) {
    const AssetTable& table = embedded_asset_table();
    ASSERT_NE(table.find("/START.html"), nullptr);
    std::size_t scripts = 0;
    for (const AssetEntry& entry : table.entries) {
        auto content = decompress_asset(entry);
        ASSERT_TRUE(content.has_value()) << entry.key;
        if (entry.key.ends_with(".js")) {
            ++scripts;
            // Binary search needs the hash list sorted; out of order, a hash that is present could
            // be missed.
            EXPECT_TRUE(std::ranges::binary_search(table.script_hashes, script_hash_source(*content))) << entry.key;
        }
        // No embedded page has a hash list of its own.
        if (entry.key.ends_with(".html")) {
            EXPECT_TRUE(table.page_hash_list(entry.key).empty()) << entry.key;
        }
    }
    // The loop proves that no script lacks a hash; the equal count also catches a hash left over
    // from a script no longer in the table.
    EXPECT_EQ(table.script_hashes.size(), scripts);
    EXPECT_TRUE(std::ranges::is_sorted(table.entries, {}, &AssetEntry::key));
}

TEST(EmbeddedTable, StartPageMeetsThePageContract) {
    const AssetEntry* entry = embedded_asset_table().find("/START.html");
    ASSERT_NE(entry, nullptr);
    const std::string html = decompress_asset(*entry).value();
    EXPECT_EQ(inline_content_problem(html), "");
    // These searches compare exact text, so reordering attributes or changing spacing in the page
    // fails them even where a browser would see no difference.
    EXPECT_NE(html.find("<meta charset=\"utf-8\">"), std::string::npos);
    EXPECT_NE(html.find("<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"), std::string::npos);
    EXPECT_NE(html.find("<meta name=\"theme-color\" content=\"#7050b5\">"), std::string::npos);
    EXPECT_NE(html.find("<meta name=\"apple-mobile-web-app-capable\" content=\"yes\">"), std::string::npos);
    EXPECT_NE(html.find("<title>" + std::string(kProductName) + "</title>"), std::string::npos);

    // The meta policy is the configured one with "default-src 'none'" in front.
    std::vector<std::string> directives = configured_security_policy();
    // Replaces the first directive, so this relies on default-src leading the configured list.
    directives.front() = "default-src 'none'";
    std::string meta_policy;
    // The separator goes before each directive but the first, giving "a; b; c" with nothing
    // trailing, which the exact search below needs.
    for (const std::string& directive : directives) meta_policy += (meta_policy.empty() ? "" : "; ") + directive;
    EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"" + meta_policy + "\">"),
              std::string::npos);

    // Every script is an assets/ file of the table; all but native70x.js are deferred.
    std::size_t pos = 0;
    while ((pos = html.find("<script", pos)) != std::string::npos) {
        // The opening tag up to, but without, its ">".
        const std::string tag = html.substr(pos, html.find('>', pos) - pos);
        const std::size_t src = tag.find("src=\"");
        ASSERT_NE(src, std::string::npos) << tag;
        // The 5 is the length of src=" and is skipped on both sides. In <script src="assets/a.js"
        // the attribute starts at 8, the path at 13 and the closing quote is at 24, so 24 - 8 - 5
        // = 11 characters are taken.
        const std::string path = tag.substr(src + 5, tag.find('"', src + 5) - src - 5);
        EXPECT_TRUE(path.starts_with("assets/")) << tag;
        // The page uses relative paths while table keys begin with a slash, so one is put in
        // front.
        EXPECT_NE(embedded_asset_table().find("/" + path), nullptr) << tag;
        // Comparing the two conditions checks both directions: a deferred native70x.js fails just
        // as any other script without defer does.
        EXPECT_EQ(tag.find(" defer") != std::string::npos, path != "assets/native70x.js") << tag;
        // Steps off the current match; otherwise the next search would find the same tag forever.
        ++pos;
    }
}

}  // namespace
}  // namespace corv
