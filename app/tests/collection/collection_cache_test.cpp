#include "collection/collection_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/json.hpp"

#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "collection_test_items.hpp"
#include "common/refused_threads.hpp"
#include "common/test_file_support.hpp"
#include "support/fstatat_counter.hpp"
#include "support/renameat2_stand_in.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::read_file;

void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

using testing::kGeometry;
using testing::kOriginal;
using testing::meta_of;
using testing::png_bytes;

class CollectionCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(root_ / "collection_cache" / "thumbs");
        fs::create_directories(root_ / "collection_cache" / "assets");
    }

    fs::path index_path() const { return root_ / "collection_cache" / "collection_cache_index.v1.json"; }

    // A catalog item whose artwork, thumbnail and preview are distinct small PNGs.
    CollectionItem item(const std::string& id, char fill = 'a') const { return testing::sample_item(id, fill); }

    // Puts the item's artwork file in place, as a finished download would.
    void place_artwork(const CollectionItem& it, char fill = 'a') const {
        write_file(*collection_asset_path(root_, it.id, it.artwork.sha256), png_bytes(40, 30, 100, fill));
    }

    void record(const CollectionItem& it) {
        auto recorded = record_cached_collection_item(locks_, root_, it);
        ASSERT_TRUE(recorded.has_value()) << recorded.error();
    }

    test::ScratchTestFolder folder_{"corv-cc"};
    const fs::path root_ = folder_.path();
    CollectionCacheLocks locks_;
};

// A staged file is flushed on a thread of its own; where none can be had (no thread, or no room
// left even for a thread's state) the store's request flushes it, and nothing ends the process.
TEST_F(CollectionCacheTest, AStagedFileIsFlushedWithoutAThreadOfItsOwn) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own mappings need the address space this test takes away";
#endif
    const fs::path folder = root_ / "collection_cache";
    for (const bool no_room : {false, true}) {
        const int code = exit_code_where_threads_are_refused([&] {
            auto file = create_temporary_file(folder, 0600);
            if (!file) return 5;
            std::optional<StagedCollectionAsset> staged;
            if (no_room) take_every_free_block();
            staged.emplace(std::move(*file));
            return staged->flushed() != nullptr ? 0 : 6;
        });
        EXPECT_EQ(code, 0) << no_room << " (-1: no child, 256 on: ended by a signal, 2: a failure thrown, 3: no limit set, 4: a "
                                         "thread started, 5: no file, 6: not flushed)";
    }
}

// The cache is the first to write into a library whose folder was removed while the program ran:
// the folder it brings back is as private as the one the program makes at start, whatever the umask.
TEST_F(CollectionCacheTest, ALibraryFolderTheCacheMakesIsPrivate) {
    const struct {
        const char* name;
        std::function<bool(const fs::path&)> write;
    } cases[] = {
        {"a lock", [](const fs::path& root) { return lock_collection_cache(root, "index-write.lock").has_value(); }},
        {"a staged file", [](const fs::path& root) { return stage_collection_asset(root, "bytes") != nullptr; }},
    };
    const mode_t old_mask = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path library = root_ / "PersonalLibrary";
        fs::remove_all(library);
        EXPECT_TRUE(c.write(library));
        struct stat info {};
        EXPECT_EQ(::lstat(library.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_TRUE(fs::is_directory(library / "collection_cache"));
    }
    ::umask(old_mask);
}

TEST_F(CollectionCacheTest, PathsNeedAPlainIdAndALowerCaseDigest) {
    const std::string digest(64, 'f');
    const auto asset = collection_asset_path(root_, "petal-rosette", digest);
    ASSERT_TRUE(asset.has_value());
    EXPECT_EQ(*asset, root_ / "collection_cache" / "assets" / ("petal-rosette-" + digest + ".png"));
    EXPECT_EQ(*collection_thumbnail_path(root_, "a", digest), root_ / "collection_cache" / "thumbs" / ("a-" + digest + ".png"));
    for (const auto& [id, sha] : {std::pair<std::string, std::string>{"Abc", digest}, {std::string(65, 'a'), digest},
                                  {"", digest}, {"a/b", digest}, {"..", digest}, {"a", std::string(64, 'F')},
                                  {"a", std::string(63, 'f')}}) {
        EXPECT_EQ(collection_asset_path(root_, id, sha).error(), "Invalid collection asset identifier") << id;
        EXPECT_EQ(collection_thumbnail_path(root_, id, sha).error(), "Invalid collection thumbnail identifier") << id;
    }
}

TEST_F(CollectionCacheTest, QualificationRulesEachRefuseOnce) {
    struct Case {
        const char* rule;
        std::function<void(CollectionItem&)> change;
    };
    const Case cases[] = {
        {"1 schema", [](CollectionItem& i) { i.qualification->schema = 2; }},
        {"2 artwork digest", [](CollectionItem& i) { i.qualification->artwork_sha256 = std::string(64, 'e'); }},
        {"3 original digest", [](CollectionItem& i) { i.qualification->original_sha256 = std::string(64, 'G'); }},
        {"4 mode", [](CollectionItem& i) { i.qualification->mode = "scatter"; }},
        {"5 stone size", [](CollectionItem& i) { i.qualification->stone_size = "SS8"; }},
        {"6 colour mode", [](CollectionItem& i) { i.qualification->color_mode = "mono"; }},
        {"7 background", [](CollectionItem& i) { i.qualification->background = "white"; }},
        {"8 size in millimetres", [](CollectionItem& i) { i.qualification->width_in = 600.0 / 25.4 + 0.001; }},
        {"9 minimum longest side", [](CollectionItem& i) { i.qualification->minimum_longest_in = 4.6; }},
        {"10 stone count", [](CollectionItem& i) { i.qualification->stone_count = 0; }},
        {"11 preview bytes", [](CollectionItem& i) { i.qualification->preview.bytes = 3'000'000; }},
    };
    const CollectionItem good = item("rose");
    ASSERT_TRUE(verified_qualification(good).has_value());
    for (const Case& c : cases) {
        CollectionItem broken = good;
        c.change(broken);
        EXPECT_FALSE(verified_qualification(broken).has_value()) << c.rule;
    }
    CollectionItem none = good;
    none.qualification.reset();
    EXPECT_FALSE(verified_qualification(none).has_value());
    // Boundaries that pass: 10 mm, the minimum equal to the longer side, the preview at its limits.
    CollectionItem edge = good;
    edge.qualification->height_in = 10.0 / 25.4;
    edge.qualification->minimum_longest_in = edge.qualification->width_in;
    edge.qualification->preview = {std::string(64, 'c'), 2'097'152, 20'000, 4'000};
    EXPECT_TRUE(verified_qualification(edge).has_value());
    edge.qualification->preview.height = 4'001;
    EXPECT_FALSE(verified_qualification(edge).has_value());
}

TEST_F(CollectionCacheTest, VerifiedReadChecksLengthSidesAndDigest) {
    const std::string bytes = png_bytes(1200, 1200, 500);
    const fs::path path = root_ / "collection_cache" / "assets" / "file.png";
    write_file(path, bytes);
    ASSERT_EQ(*read_verified_cached_asset(path, meta_of(bytes, 1200, 1200)), bytes);
    ASSERT_TRUE(read_verified_cached_asset(path, meta_of(bytes)).has_value());

    std::string flipped = bytes;
    flipped[300] ^= 1;
    struct Case {
        const char* name;
        std::string on_disk;
        CollectionAssetMeta expected;
    };
    const Case cases[] = {
        {"one byte longer than declared", bytes + "x", meta_of(bytes)},
        {"one byte shorter", bytes.substr(0, bytes.size() - 1), meta_of(bytes)},
        {"IHDR 1201 x 1200 against 1200 x 1200", png_bytes(1201, 1200, 500), meta_of(png_bytes(1201, 1200, 500), 1200, 1200)},
        {"one flipped byte", flipped, meta_of(bytes)},
        {"not a PNG", std::string(500, 'x'), meta_of(std::string(500, 'x'))},
        {"shorter than 24 bytes", png_bytes(1, 1, 20), meta_of(png_bytes(1, 1, 20))},
        {"side above 20,000", png_bytes(20'001, 1, 100), meta_of(png_bytes(20'001, 1, 100))},
        {"too many pixels", png_bytes(10'000, 8'001, 100), meta_of(png_bytes(10'000, 8'001, 100))},
        {"zero width", png_bytes(0, 5, 100), meta_of(png_bytes(0, 5, 100))},
    };
    for (const Case& c : cases) {
        write_file(path, c.on_disk);
        const auto read = read_verified_cached_asset(path, c.expected);
        ASSERT_FALSE(read.has_value()) << c.name;
        EXPECT_EQ(read.error(), "Cached collection artwork failed integrity verification") << c.name;
    }
    EXPECT_EQ(read_verified_cached_asset(root_ / "missing.png", meta_of(bytes)).error(),
              "Cached collection file is unavailable");
    EXPECT_EQ(read_verified_cached_asset(root_, meta_of(bytes)).error(), "Cached collection file is unavailable");
}

TEST_F(CollectionCacheTest, FirstRecordCreatesTheIndexInItsWrittenForm) {
    EXPECT_TRUE(read_collection_cache_index(root_)->empty());
    EXPECT_FALSE(fs::exists(index_path()));
    CollectionItem rose = item("rose");
    rose.artwork = {rose.artwork.sha256, rose.artwork.bytes, std::nullopt, std::nullopt};
    rose.qualification->artwork_sha256 = rose.artwork.sha256;
    rose.qualification->width_in = 10.0;
    place_artwork(rose);
    record(rose);
    std::string text = read_file(index_path());
    // cachedAt is the clock's: replace it before comparing.
    const auto items = read_collection_cache_index(root_);
    ASSERT_TRUE(items.has_value()) << items.error();
    ASSERT_EQ(items->size(), 1u);
    ASSERT_TRUE((*items)[0].cached_at.has_value());
    const std::string stamp = "\"cachedAt\": " + std::to_string(*(*items)[0].cached_at);
    ASSERT_NE(text.find(stamp), std::string::npos);
    text.replace(text.find(stamp), stamp.size(), "\"cachedAt\": STAMP");
    const std::string a = rose.artwork.sha256;
    const std::string t = rose.thumbnail.sha256;
    const std::string p = rose.qualification->preview.sha256;
    const std::string golden = "{\n"
                               "  \"schemaVersion\": 1,\n"
                               "  \"items\": [\n"
                               "    {\n"
                               "      \"id\": \"rose\",\n"
                               "      \"title\": \"Title rose\",\n"
                               "      \"category\": \"Florals\",\n"
                               "      \"version\": 1,\n"
                               "      \"rights\": \"Included with the program\",\n"
                               "      \"access\": \"included\",\n"
                               "      \"artwork\": {\n"
                               "        \"sha256\": \"" + a + "\",\n"
                               "        \"bytes\": 100,\n"
                               "        \"width\": null,\n"
                               "        \"height\": null\n"
                               "      },\n"
                               "      \"thumbnail\": {\n"
                               "        \"sha256\": \"" + t + "\",\n"
                               "        \"bytes\": 60,\n"
                               "        \"width\": null,\n"
                               "        \"height\": null\n"
                               "      },\n"
                               "      \"qualification\": {\n"
                               "        \"schema\": 1,\n"
                               "        \"artworkSha256\": \"" + a + "\",\n"
                               "        \"originalSha256\": \"" + kOriginal + "\",\n"
                               "        \"mode\": \"fill\",\n"
                               "        \"stoneSize\": \"SS10\",\n"
                               "        \"widthIn\": 10.0,\n"
                               "        \"heightIn\": 3.25,\n"
                               "        \"minimumLongestIn\": 2.0,\n"
                               "        \"colorMode\": \"color\",\n"
                               "        \"background\": \"native-default\",\n"
                               "        \"geometrySha256\": \"" + kGeometry + "\",\n"
                               "        \"stoneCount\": 812,\n"
                               "        \"preview\": {\n"
                               "          \"sha256\": \"" + p + "\",\n"
                               "          \"bytes\": 80,\n"
                               "          \"width\": 20,\n"
                               "          \"height\": 20\n"
                               "        }\n"
                               "      },\n"
                               "      \"cachedArtwork\": true,\n"
                               "      \"cachedAt\": STAMP,\n"
                               "      \"origin\": \"collection_cache\"\n"
                               "    }\n"
                               "  ]\n"
                               "}";
    EXPECT_EQ(text, golden);
    EXPECT_EQ(*collection_cache_index_text({}), "{\n  \"schemaVersion\": 1,\n  \"items\": []\n}");
}

TEST_F(CollectionCacheTest, IndexSizeBoundsOnReadAndWrite) {
    const std::string empty = *collection_cache_index_text({});
    // White space pads a valid index to the exact size.
    write_file(index_path(), empty + std::string(kCollectionIndexLimit - empty.size(), ' '));
    EXPECT_TRUE(read_collection_cache_index(root_).has_value());
    write_file(index_path(), empty + std::string(kCollectionIndexLimit + 1 - empty.size(), ' '));
    EXPECT_EQ(read_collection_cache_index(root_).error(),
              "Collection cache index exceeds its size limit. Existing files were retained.");

    // One item whose title makes the written index exactly one byte too long, then exactly right.
    fs::remove(index_path());
    CollectionItem big = item("big");
    big.title.clear();
    const std::size_t base = collection_cache_index_text({big})->size();
    big.title.assign(kCollectionIndexLimit + 1 - base, 't');
    ASSERT_EQ(collection_cache_index_text({big})->size(), kCollectionIndexLimit + 1);
    EXPECT_EQ(write_collection_cache_index(root_, {big}).error(),
              "Collection cache index is full. Remove a cached design and retry.");
    EXPECT_FALSE(fs::exists(index_path()));
    big.title.pop_back();
    EXPECT_TRUE(write_collection_cache_index(root_, {big}).has_value());
    EXPECT_EQ(fs::file_size(index_path()), kCollectionIndexLimit);
}

// An index that cannot be read, damaged or past the size bound, is left as it is by readers; the
// next change keeps it aside under a name of its own and starts from an empty index, so the cache
// can be written again.
TEST_F(CollectionCacheTest, IndexThatCannotBeReadIsKeptAsideByTheNextChange) {
    const CollectionItem rose = item("rose");
    place_artwork(rose);
    record(rose);
    const std::string valid = read_file(index_path());
    json parsed = *read_json(valid);
    const std::string unreadable = "Collection cache index is unreadable. Existing files were retained.";
    const std::string oversized = "Collection cache index exceeds its size limit. Existing files were retained.";
    const std::string damaged[] = {
        "",
        "[]",
        "{\"items\": []}",
        "{\"schemaVersion\": -1, \"items\": []}",
        "{\"schemaVersion\": 4294967296, \"items\": []}",
        "{\"schemaVersion\": 1, \"items\": {}}",
        "{\"schemaVersion\": 1, \"schemaVersion\": 1, \"items\": []}",
        "{\"schemaVersion\": 1, \"items\": []} x",
        "\xEF\xBB\xBF{\"schemaVersion\": 1, \"items\": []}",
        // A repeated key inside an item, and an item another reader would refuse.
        std::string(valid).insert(valid.find("\"title\""), "\"title\": \"twice\",\n      "),
        std::string(valid).replace(valid.find("\"version\": 1"), 12, "\"version\": 1.5"),
    };
    std::vector<std::pair<std::string, std::string>> cases;
    for (const std::string& text : damaged) cases.emplace_back(text, unreadable);
    // One byte past the bound: a valid index padded with white space, and text that is no index.
    cases.emplace_back(valid + std::string(kCollectionIndexLimit + 1 - valid.size(), ' '), oversized);
    cases.emplace_back(std::string(kCollectionIndexLimit + 1, '{'), oversized);
    // The texts kept aside so far, by file name.
    const auto kept_aside = [&] {
        std::map<std::string, std::string> kept;
        for (const auto& entry : fs::directory_iterator(root_ / "collection_cache")) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("collection_cache_index.v1.json.unreadable-")) kept[name] = read_file(entry.path());
        }
        return kept;
    };
    std::size_t set_aside = 0;
    for (const auto& [text, sentence] : cases) {
        write_file(index_path(), text);
        EXPECT_EQ(read_collection_cache_index(root_).error(), sentence) << text.substr(0, 80);
        EXPECT_EQ(read_file(index_path()), text);

        // A removal finds nothing in the new, empty index; a recording writes it.
        EXPECT_EQ(remove_cached_collection_item(locks_, root_, "rose"), false);
        EXPECT_TRUE(fs::exists(*collection_asset_path(root_, rose.id, rose.artwork.sha256)));
        write_file(index_path(), text);
        record(rose);
        const auto items = read_collection_cache_index(root_);
        ASSERT_TRUE(items.has_value()) << items.error();
        ASSERT_EQ(items->size(), 1u);
        EXPECT_EQ((*items)[0].id, "rose");

        // Only the newest few are kept; the two of this text are the newest.
        set_aside += 2;
        const auto kept = kept_aside();
        ASSERT_EQ(kept.size(), std::min(set_aside, kCollectionSetAsideIndexesKept)) << text.substr(0, 80);
        EXPECT_EQ(std::ranges::count(kept | std::views::values, text), 2) << text.substr(0, 80);
    }
    // Unknown top-level keys are ignored; other schema versions are read and written back as 1.
    parsed["schemaVersion"] = 7;
    parsed["note"] = json::array({1, 2});
    write_file(index_path(), parsed.dump());
    ASSERT_EQ(read_collection_cache_index(root_)->size(), 1u);
    record(item("tulip"));
    EXPECT_EQ(read_json(read_file(index_path()))->at("schemaVersion"), 1);
    EXPECT_FALSE(read_json(read_file(index_path()))->contains("note"));
}

// A cache that keeps meeting damage keeps only the newest indexes set aside. Only regular files
// under the exact names the cache makes are ever deleted: look-alike names, a link (and what it
// points to) and a folder stay. A set-aside index from a clock that has since stepped back still
// counts as older than the next one.
TEST_F(CollectionCacheTest, OnlyTheNewestSetAsideIndexesAreKept) {
    const fs::path cache = root_ / "collection_cache";
    const std::string aside = "collection_cache_index.v1.json.unreadable-";
    const std::string future = aside + "9999999999999";
    for (const std::string& name : {aside + "10", aside + "10-1", future}) write_file(cache / name, "earlier " + name);
    const std::vector<std::string> look_alikes = {
        aside, aside + "abc", aside + "007", aside + "5-0", aside + "5-x", aside + "5-", aside + "3.bak",
        aside + "-3", "other.json.unreadable-3", "collection_cache_index.v1.json.unreadable3",
    };
    for (const std::string& name : look_alikes) write_file(cache / name, "not the cache's " + name);
    const fs::path outside = root_ / "outside.json";
    write_file(outside, "outside");
    fs::create_symlink(outside, cache / (aside + "1"));
    fs::create_directories(cache / (aside + "2"));

    const CollectionItem rose = item("rose");
    place_artwork(rose);
    for (int damage = 1; damage <= 6; ++damage) {
        write_file(index_path(), "damage " + std::to_string(damage));
        record(rose);
    }

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(cache)) names.insert(entry.path().filename().string());
    std::set<std::string> expected = {"assets", "thumbs", "index-write.lock", "collection_cache_index.v1.json",
                                      aside + "1", aside + "2"};
    expected.insert(look_alikes.begin(), look_alikes.end());
    for (int damage = 3; damage <= 6; ++damage) {
        const std::string name = future + "-" + std::to_string(damage);
        expected.insert(name);
        EXPECT_EQ(read_file(cache / name), "damage " + std::to_string(damage)) << name;
    }
    EXPECT_EQ(names, expected);
    for (const std::string& name : look_alikes) EXPECT_EQ(read_file(cache / name), "not the cache's " + name);
    EXPECT_TRUE(fs::is_symlink(cache / (aside + "1")));
    EXPECT_EQ(read_file(outside), "outside");
    ASSERT_EQ(read_collection_cache_index(root_)->size(), 1u);
}

// Where the system lacks the no-replace rename (a file system without the flag, a kernel or
// sandbox without the call), a damaged index is still kept aside and the change goes through.
TEST_F(CollectionCacheTest, DamagedIndexIsKeptAsideWithoutTheNoReplaceRename) {
    const CollectionItem rose = item("rose");
    place_artwork(rose);
    const fs::path cache = root_ / "collection_cache";
    for (const int missing : {EINVAL, ENOSYS}) {
        SCOPED_TRACE(missing);
        const std::string damage = "damage " + std::to_string(missing);
        write_file(index_path(), damage);
        {
            const test::MissingNoReplaceRename system(missing);
            record(rose);
        }
        const auto items = read_collection_cache_index(root_);
        ASSERT_TRUE(items.has_value()) << items.error();
        EXPECT_EQ(items->size(), 1u);
        std::size_t kept = 0;
        for (const auto& entry : fs::directory_iterator(cache)) {
            if (entry.path().filename().string().starts_with("collection_cache_index.v1.json.unreadable-")) {
                kept += read_file(entry.path()) == damage ? 1 : 0;
            }
        }
        EXPECT_EQ(kept, 1u);
    }
}

TEST_F(CollectionCacheTest, UnverifiedQualificationsReadAndWriteBackAsNull) {
    for (const auto& change : std::vector<std::function<void(json&)>>{
             [](json& q) { q["stoneSize"] = "SS8"; }, [](json& q) { q["preview"]["bytes"] = 3'000'000; }}) {
        CollectionItem rose = item("rose");
        place_artwork(rose);
        std::string text = *collection_cache_index_text({rose});
        json index = *read_json(text);
        change(index["items"][0]["qualification"]);
        write_file(index_path(), index.dump());
        const auto items = read_collection_cache_index(root_);
        ASSERT_TRUE(items.has_value()) << items.error();
        ASSERT_EQ(items->size(), 1u);
        EXPECT_FALSE((*items)[0].qualification.has_value());
        record(item("other", 'b'));
        EXPECT_TRUE(read_json(read_file(index_path()))->at("items")[0]["qualification"].is_null());
    }
}

TEST_F(CollectionCacheTest, RecordingKeepsPlacesRefreshesAndDropsVanishedArtwork) {
    const CollectionItem a = item("a", 'a');
    const CollectionItem b = item("b", 'b');
    const CollectionItem c = item("c", 'c');
    for (const auto* it : {&a, &b, &c}) place_artwork(*it, it->id[0]);
    record(a);
    record(b);
    const auto first = read_collection_cache_index(root_);
    const std::int64_t stamp = *(*first)[0].cached_at;
    // Force a later clock reading before the second recording of "a".
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    CollectionItem renamed = a;
    renamed.title = "Renamed";
    renamed.cached_artwork = false;
    renamed.origin = "catalog";
    record(renamed);
    record(c);
    auto items = *read_collection_cache_index(root_);
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].id, "a");
    EXPECT_EQ(items[0].title, "Renamed");
    EXPECT_TRUE(items[0].cached_artwork);
    EXPECT_EQ(items[0].origin, "collection_cache");
    EXPECT_GT(*items[0].cached_at, stamp);
    EXPECT_EQ(items[1].id, "b");
    EXPECT_EQ(items[2].id, "c");

    // "b"'s artwork deleted by hand: gone from reads at once, from the file at the next recording.
    fs::remove(*collection_asset_path(root_, b.id, b.artwork.sha256));
    items = *read_collection_cache_index(root_);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_NE(read_file(index_path()).find("\"b\""), std::string::npos);
    record(a);
    EXPECT_EQ(read_file(index_path()).find("\"id\": \"b\""), std::string::npos);
}

TEST_F(CollectionCacheTest, RemovalDeletesTheDesignsFilesAndKeepsTheOthers) {
    const CollectionItem a = item("a", 'a');
    const CollectionItem b = item("b", 'b');
    for (const auto* it : {&a, &b}) {
        place_artwork(*it, it->id[0]);
        write_file(*collection_thumbnail_path(root_, it->id, it->thumbnail.sha256), "thumb");
        write_file(*collection_thumbnail_path(root_, it->id, it->qualification->preview.sha256), "preview");
        record(*it);
    }
    const std::string before = read_file(index_path());
    EXPECT_EQ(remove_cached_collection_item(locks_, root_, "zz"), false);
    EXPECT_EQ(read_file(index_path()), before);
    for (const std::string& bad : std::vector<std::string>{"Abc", std::string(65, 'a'), "", "a b"}) {
        EXPECT_EQ(remove_cached_collection_item(locks_, root_, bad).error(), "Invalid collection item ID") << bad;
    }
    EXPECT_EQ(remove_cached_collection_item(locks_, root_, "a"), true);
    EXPECT_FALSE(fs::exists(*collection_asset_path(root_, a.id, a.artwork.sha256)));
    EXPECT_FALSE(fs::exists(*collection_thumbnail_path(root_, a.id, a.thumbnail.sha256)));
    EXPECT_FALSE(fs::exists(*collection_thumbnail_path(root_, a.id, a.qualification->preview.sha256)));
    EXPECT_TRUE(fs::exists(*collection_asset_path(root_, b.id, b.artwork.sha256)));
    EXPECT_TRUE(fs::exists(*collection_thumbnail_path(root_, b.id, b.thumbnail.sha256)));
    const auto items = *read_collection_cache_index(root_);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "b");
    EXPECT_EQ(remove_cached_collection_item(locks_, root_, "a"), false);
}

TEST_F(CollectionCacheTest, ArtworkFailingVerificationIsForgottenUnderTheLock) {
    const CollectionItem a = item("a", 'a');
    const CollectionItem b = item("b", 'b');
    for (const auto* it : {&a, &b}) {
        place_artwork(*it, it->id[0]);
        record(*it);
    }
    const std::string before = read_file(index_path());
    // A sound copy, an unknown id and a file that cannot be read leave the index as it is.
    EXPECT_EQ(forget_failed_cached_artwork(locks_, root_, "a"), false);
    EXPECT_EQ(forget_failed_cached_artwork(locks_, root_, "zz"), false);
    EXPECT_EQ(forget_failed_cached_artwork(locks_, root_, "Abc").error(), "Invalid collection item ID");
    const fs::path artwork = *collection_asset_path(root_, a.id, a.artwork.sha256);
    fs::permissions(artwork, fs::perms::none);
    if (::access(artwork.c_str(), R_OK) != 0) {
        EXPECT_EQ(forget_failed_cached_artwork(locks_, root_, "a"), false);
    }
    fs::permissions(artwork, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(index_path()), before);

    std::string altered = read_file(artwork);
    altered[30] ^= 1;
    write_file(artwork, altered);
    EXPECT_EQ(forget_failed_cached_artwork(locks_, root_, "a"), true);
    const auto items = *read_collection_cache_index(root_);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].id, "b");
    // The file stays until a download replaces it; no file is deleted.
    EXPECT_EQ(read_file(artwork), altered);
    EXPECT_EQ(forget_failed_cached_artwork(locks_, root_, "a"), false);
}

// Sets a file's modification time to `seconds` after the epoch, without following a link.
void set_modified(const fs::path& path, std::int64_t seconds) {
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Sparse files: the listing's sizes count, not the blocks on the disk.
void write_sparse(const fs::path& path, std::uint64_t size) {
    fs::create_directories(path.parent_path());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
    ::close(fd);
}

TEST_F(CollectionCacheTest, StoreBoundsCountEntriesAndBytes) {
    const fs::path assets = root_ / "collection_cache" / "assets";
    const fs::path thumbs = root_ / "collection_cache" / "thumbs";
    const std::string bytes = png_bytes(4, 4, 100);
    const fs::path destination = assets / "new.png";
    // 4,095 entries that making room may not delete: the files of a cached design and folders.
    const CollectionItem rose = item("rose");
    place_artwork(rose);
    write_file(*collection_thumbnail_path(root_, rose.id, rose.thumbnail.sha256), "thumb");
    write_file(*collection_thumbnail_path(root_, rose.id, rose.qualification->preview.sha256), "preview");
    record(rose);
    for (int i = 0; i < 2'000; ++i) fs::create_directory(assets / ("f" + std::to_string(i)));
    for (int i = 0; i < 2'092; ++i) fs::create_directory(thumbs / ("f" + std::to_string(i)));
    ASSERT_TRUE(store_collection_asset(locks_, root_, destination, bytes).has_value());
    EXPECT_EQ(read_file(destination), bytes);
    // Now 4,096 with the stored file itself, which may be a download's artwork not yet recorded.
    EXPECT_EQ(store_collection_asset(locks_, root_, assets / "second.png", bytes).error(),
              "Collection cache file limit reached. Remove a cached design and retry.");
    EXPECT_FALSE(fs::exists(assets / "second.png"));
    EXPECT_TRUE(fs::exists(destination));
    EXPECT_EQ(read_collection_cache_index(root_)->size(), 1u);
}

TEST_F(CollectionCacheTest, StoreRefusesToPassTheByteBound) {
    const fs::path assets = root_ / "collection_cache" / "assets";
    const std::string bytes = png_bytes(4, 4, 100);
    // A cached design whose artwork and thumbnail take nearly all of the bound.
    const CollectionItem rose = item("rose");
    const fs::path thumbnail = *collection_thumbnail_path(root_, rose.id, rose.thumbnail.sha256);
    write_sparse(*collection_asset_path(root_, rose.id, rose.artwork.sha256), kCollectionCacheByteLimit - bytes.size() - 500);
    record(rose);
    write_sparse(thumbnail, 501);
    EXPECT_EQ(store_collection_asset(locks_, root_, assets / "new.png", bytes).error(),
              "Collection cache is full. Remove a cached design and retry.");
    write_sparse(thumbnail, 500);
    EXPECT_TRUE(store_collection_asset(locks_, root_, assets / "new.png", bytes).has_value());
    // Replacing a file counts the old one too.
    EXPECT_EQ(store_collection_asset(locks_, root_, assets / "new.png", bytes).error(),
              "Collection cache is full. Remove a cached design and retry.");
}

// A cache filled with files no cached design needs (thumbnails of designs never downloaded,
// earlier versions, a design whose artwork went, leftovers of interrupted writes) makes room for a
// new file by deleting the oldest of them, and only as many as it takes.
TEST_F(CollectionCacheTest, StoreMakesRoomByDeletingTheOldestFilesNoCachedDesignNeeds) {
    const fs::path assets = root_ / "collection_cache" / "assets";
    const fs::path thumbs = root_ / "collection_cache" / "thumbs";
    const std::int64_t base = 1'600'000'000;
    const CollectionItem rose = item("rose", 'r');
    const CollectionItem gone = item("gone", 'g');
    const std::vector<fs::path> rose_files = {*collection_asset_path(root_, rose.id, rose.artwork.sha256),
                                              *collection_thumbnail_path(root_, rose.id, rose.thumbnail.sha256),
                                              *collection_thumbnail_path(root_, rose.id, rose.qualification->preview.sha256)};
    for (const CollectionItem* it : {&rose, &gone}) {
        place_artwork(*it, it->id[0]);
        write_file(*collection_thumbnail_path(root_, it->id, it->thumbnail.sha256), "thumb");
        record(*it);
    }
    write_file(rose_files[2], "preview");
    for (const fs::path& file : rose_files) set_modified(file, base - 100);  // older than every other file
    fs::remove(*collection_asset_path(root_, gone.id, gone.artwork.sha256));
    const fs::path gone_thumbnail = *collection_thumbnail_path(root_, gone.id, gone.thumbnail.sha256);
    const fs::path earlier_version = *collection_thumbnail_path(root_, rose.id, std::string(64, 'e'));
    const fs::path leftover = assets / ".tmpabcdef";
    const fs::path old_artwork = *collection_asset_path(root_, "old", std::string(64, 'd'));
    const fs::path pending_artwork = *collection_asset_path(root_, "pending", std::string(64, 'c'));
    for (const fs::path& file : {earlier_version, leftover, old_artwork, pending_artwork}) write_file(file, "x");
    set_modified(earlier_version, base - 10);
    set_modified(gone_thumbnail, base - 5);
    set_modified(leftover, base - 3);
    set_modified(old_artwork, base + 5'000);
    fs::create_directory(thumbs / "sub");
    set_modified(thumbs / "sub", base - 50);
    std::vector<fs::path> uncached;
    for (int i = 0; i < 4'100; ++i) {
        uncached.push_back(thumbs / ("u" + std::to_string(i) + ".png"));
        write_file(uncached.back(), "t");
        set_modified(uncached.back(), base + i);
    }
    // 4,109 entries: the store needs 14 deleted, the three oldest deletable ones and u0 to u10.
    const fs::path destination = *collection_asset_path(root_, "new", std::string(64, 'b'));
    ASSERT_TRUE(store_collection_asset(locks_, root_, destination, png_bytes(4, 4, 100)).has_value());
    for (const fs::path& file : {earlier_version, gone_thumbnail, leftover, uncached[0], uncached[10]}) {
        EXPECT_FALSE(fs::exists(file)) << file;
    }
    for (const fs::path& file : rose_files) EXPECT_TRUE(fs::exists(file)) << file;
    for (const fs::path& file : {uncached[11], old_artwork, pending_artwork, destination, thumbs / "sub"}) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }
    std::size_t entries = 0;
    for (const fs::path& folder : {assets, thumbs}) entries += std::distance(fs::directory_iterator(folder), {});
    EXPECT_EQ(entries, 4'096u);
    ASSERT_EQ(read_collection_cache_index(root_)->size(), 1u);

    // The byte bound makes room the same way, with room enough for the entries.
    for (int i = 12; i < 22; ++i) fs::remove(uncached[i]);
    write_sparse(uncached[11], kCollectionCacheByteLimit);
    set_modified(uncached[11], base + 11);
    ASSERT_TRUE(store_collection_asset(locks_, root_, thumbs / "small.png", png_bytes(4, 4, 100)).has_value());
    EXPECT_FALSE(fs::exists(uncached[11]));
    EXPECT_TRUE(fs::exists(uncached[22]));
}

// A download's bytes are staged before its image is checked, which may wait for other imports:
// the artwork it then stores counts as just stored, so a store making room before the design is
// recorded leaves it alone however long ago the bytes were staged.
TEST_F(CollectionCacheTest, StagedArtworkStoredLateIsNotTakenForAnOldFile) {
    const fs::path thumbs = root_ / "collection_cache" / "thumbs";
    const std::string bytes = png_bytes(4, 4, 100);
    const std::int64_t base = 1'600'000'000;
    auto staged = stage_collection_asset(root_, bytes);
    ASSERT_NE(staged, nullptr);
    set_modified(staged->flushed()->path(), base - 1'000);
    const fs::path artwork = *collection_asset_path(root_, "slow", std::string(64, 'a'));
    ASSERT_TRUE(store_collection_asset(locks_, root_, artwork, bytes, staged.get()).has_value());
    EXPECT_EQ(read_file(artwork), bytes);
    for (int i = 0; i < 4'096; ++i) {
        const fs::path file = thumbs / ("u" + std::to_string(i) + ".png");
        write_file(file, "t");
        set_modified(file, base + i);
    }
    ASSERT_TRUE(store_collection_asset(locks_, root_, thumbs / "new.png", bytes).has_value());
    EXPECT_EQ(read_file(artwork), bytes);
    EXPECT_FALSE(fs::exists(thumbs / "u0.png"));
}

// A download that has stored its artwork and is about to record the design needs the design's
// thumbnail and preview too, however long ago they were stored: making room spares them while the
// artwork is recent, and takes those of a design whose artwork is old like any other file.
TEST_F(CollectionCacheTest, ThumbnailsOfADesignAboutToBeRecordedAreSparedWithItsArtwork) {
    const fs::path thumbs = root_ / "collection_cache" / "thumbs";
    const std::int64_t base = 1'600'000'000;
    // An id with hyphens of its own, so only the last one parts it from the digest.
    const fs::path pending_artwork = *collection_asset_path(root_, "late-rose-2", std::string(64, 'c'));
    const fs::path pending_thumbnail = *collection_thumbnail_path(root_, "late-rose-2", std::string(64, 'e'));
    const fs::path pending_preview = *collection_thumbnail_path(root_, "late-rose-2", std::string(64, 'f'));
    const fs::path old_artwork = *collection_asset_path(root_, "late-rose", std::string(64, 'd'));
    const fs::path old_thumbnail = *collection_thumbnail_path(root_, "late-rose", std::string(64, 'a'));
    for (const fs::path& file : {pending_artwork, pending_thumbnail, pending_preview, old_artwork, old_thumbnail}) {
        write_file(file, "x");
    }
    for (const fs::path& file : {pending_thumbnail, pending_preview, old_thumbnail}) set_modified(file, base - 100);
    set_modified(old_artwork, base - 50);
    std::vector<fs::path> uncached;
    for (int i = 0; i < 4'093; ++i) {
        uncached.push_back(thumbs / ("u" + std::to_string(i) + ".png"));
        write_file(uncached.back(), "t");
        set_modified(uncached.back(), base + i);
    }
    // 4,098 entries: three to delete, the old design's two files and then u0.
    ASSERT_TRUE(store_collection_asset(locks_, root_, thumbs / "new.png", png_bytes(4, 4, 100)).has_value());
    for (const fs::path& file : {pending_artwork, pending_thumbnail, pending_preview, uncached[1]}) {
        EXPECT_TRUE(fs::exists(file)) << file;
    }
    for (const fs::path& file : {old_thumbnail, old_artwork, uncached[0]}) EXPECT_FALSE(fs::exists(file)) << file;
}

// The artwork a download stores now is the design it records next: making room for that very file
// spares the thumbnail and preview the design stored long before.
TEST_F(CollectionCacheTest, StoringADesignsArtworkSparesItsEarlierThumbnails) {
    const fs::path thumbs = root_ / "collection_cache" / "thumbs";
    const std::int64_t base = 1'600'000'000;
    const fs::path thumbnail = *collection_thumbnail_path(root_, "rose", std::string(64, 'e'));
    const fs::path preview = *collection_thumbnail_path(root_, "rose", std::string(64, 'f'));
    for (const fs::path& file : {thumbnail, preview}) {
        write_file(file, "x");
        set_modified(file, base - 100);
    }
    std::vector<fs::path> uncached;
    for (int i = 0; i < 4'094; ++i) {
        uncached.push_back(thumbs / ("u" + std::to_string(i) + ".png"));
        write_file(uncached.back(), "t");
        set_modified(uncached.back(), base + i);
    }
    // 4,096 entries: one to delete, and the design's own two are the oldest.
    const fs::path artwork = *collection_asset_path(root_, "rose", std::string(64, 'c'));
    ASSERT_TRUE(store_collection_asset(locks_, root_, artwork, png_bytes(4, 4, 100)).has_value());
    for (const fs::path& file : {artwork, thumbnail, preview, uncached[1]}) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(uncached[0]));
}

// However many stray entries a cache folder holds, a store looks at a bounded number of them at a
// time: where none can go it fails after one bounded look, and where they can go it works through
// the folder part by part until the new file fits.
TEST_F(CollectionCacheTest, StoreLooksAtABoundedNumberOfEntriesInAStuffedFolder) {
    const fs::path thumbs = root_ / "collection_cache" / "thumbs";
    constexpr int kStrays = 20'000;
    for (int i = 0; i < kStrays; ++i) write_file(thumbs / ("u" + std::to_string(i) + ".png"), "t");
    const auto entries = [&] { return static_cast<std::size_t>(std::distance(fs::directory_iterator(thumbs), {})); };

    write_file(index_path(), "{");
    {
        test::CountedInspections counted;
        EXPECT_EQ(store_collection_asset(locks_, root_, thumbs / "new.png", png_bytes(4, 4, 100)).error(),
                  "Collection cache file limit reached. Remove a cached design and retry.");
        EXPECT_LE(counted.count(), kCollectionCacheListingLimit);
    }
    EXPECT_EQ(entries(), static_cast<std::size_t>(kStrays));

    fs::remove(index_path());
    ASSERT_TRUE(store_collection_asset(locks_, root_, thumbs / "new.png", png_bytes(4, 4, 100)).has_value());
    EXPECT_EQ(entries(), kCollectionCacheEntryLimit + 1);
    EXPECT_TRUE(fs::exists(thumbs / "new.png"));
}

// Without an index that can be read, nothing tells which files a design needs: none is deleted.
TEST_F(CollectionCacheTest, StoreDeletesNothingWhenTheIndexCannotBeRead) {
    const fs::path thumbs = root_ / "collection_cache" / "thumbs";
    for (int i = 0; i < 4'096; ++i) write_file(thumbs / ("u" + std::to_string(i) + ".png"), "t");
    write_file(index_path(), "{");
    EXPECT_EQ(store_collection_asset(locks_, root_, thumbs / "new.png", png_bytes(4, 4, 100)).error(),
              "Collection cache file limit reached. Remove a cached design and retry.");
    EXPECT_EQ(std::distance(fs::directory_iterator(thumbs), {}), 4'096);
    EXPECT_EQ(read_file(index_path()), "{");
}

TEST_F(CollectionCacheTest, AnotherProcessHoldingALockFailsWritersAtOnce) {
    const CollectionItem rose = item("rose");
    place_artwork(rose);
    record(rose);
    for (const char* name : {"index-write.lock", "asset-write.lock"}) {
        // Everything the child needs is made before the fork: it only opens, locks and waits.
        const std::string lock_path = (root_ / "collection_cache" / name).string();
        int ready[2];
        int release[2];
        ASSERT_EQ(::pipe(ready), 0);
        ASSERT_EQ(::pipe(release), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            // Only the parent's closing of its end may end the wait below.
            ::close(release[1]);
            const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT, 0600);
            const bool locked = fd >= 0 && ::flock(fd, LOCK_EX) == 0;
            const char byte = locked ? 1 : 0;
            static_cast<void>(::write(ready[1], &byte, 1));
            char wait = 0;
            static_cast<void>(::read(release[0], &wait, 1));
            ::_exit(0);
        }
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ASSERT_EQ(byte, 1);
        const auto started = std::chrono::steady_clock::now();
        if (std::string_view(name) == "index-write.lock") {
            EXPECT_EQ(record_cached_collection_item(locks_, root_, rose).error(), "Collection cache is busy. Please retry.");
            EXPECT_EQ(remove_cached_collection_item(locks_, root_, "rose").error(), "Collection cache is busy. Please retry.");
        } else {
            EXPECT_EQ(store_collection_asset(locks_, root_, root_ / "collection_cache" / "assets" / "x.png", "x").error(),
                      "Collection cache is busy. Please retry.");
        }
        // A writer that waited would wait for good (the holder lets go only below); the bound is
        // loose so a loaded machine's scheduling is not taken for a wait.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        ::close(release[1]);
        int status = 0;
        ::waitpid(child, &status, 0);
        for (const int fd : {ready[0], ready[1], release[0]}) ::close(fd);
    }
    // Released: both writers work again.
    EXPECT_TRUE(remove_cached_collection_item(locks_, root_, "rose").value());
}

TEST_F(CollectionCacheTest, FailedInProcessHoldersMakeTheCacheUnavailable) {
    const auto poison = [](PoisonableMutex& mutex) {
        try {
            auto guard = mutex.lock();
            throw std::runtime_error("holder failed");
        } catch (const std::runtime_error&) {
        }
    };
    poison(locks_.index);
    EXPECT_EQ(record_cached_collection_item(locks_, root_, item("rose")).error(), "Collection cache index unavailable");
    EXPECT_EQ(remove_cached_collection_item(locks_, root_, "rose").error(), "Collection cache index unavailable");
    poison(locks_.asset_write);
    EXPECT_EQ(store_collection_asset(locks_, root_, root_ / "collection_cache" / "assets" / "x.png", "x").error(),
              "Collection cache is unavailable");
}

TEST_F(CollectionCacheTest, CacheWritesUseTheCacheSentences) {
    EXPECT_EQ(write_cache_file_atomically("name-only", "x").error(), "Invalid cache path");
    write_file(root_ / "plain-file", "x");
    const auto blocked = write_cache_file_atomically(root_ / "plain-file" / "inside" / "f.png", "x");
    ASSERT_FALSE(blocked.has_value());
    EXPECT_TRUE(blocked.error().starts_with("Cannot create cache folder: ")) << blocked.error();
    const fs::path target = root_ / "collection_cache" / "thumbs" / "t.png";
    ASSERT_TRUE(write_cache_file_atomically(target, "new bytes").has_value());
    EXPECT_EQ(read_file(target), "new bytes");
}

}  // namespace
}  // namespace corv
