// Artwork handed to the page from My Library or from the collection cache.
#include "collection/library_artwork_use.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "collection/collection_cache.hpp"
#include "collection/collection_test_items.hpp"
#include "common/job_registry.hpp"
#include "library/blob_store.hpp"
#include "library/intake_fixture.hpp"
#include "library/library_fixture.hpp"
#include "library/library_import.hpp"
#include "library/library_save.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using testing::meta_of;
using testing::png_bytes;

// Puts the library and the collection cache under one root, so that use() can be asked for either
// by origin. cached_ mirrors the index on disk: cache() adds to it and writes the whole list
// again, which keeps designs cached earlier in a test listed.
class ArtworkUse : public library_test::LibraryFolder {
public:
    // A cached design `id` whose artwork file holds `bytes` and whose index entry declares `meta`.
    void cache(const std::string& id, const std::string& bytes, const CollectionAssetMeta& meta) {
        CollectionItem item = testing::sample_item(id);
        item.artwork = meta;
        // The sample's qualification carries the digest of the sample's own artwork, which no
        // longer fits once the artwork is replaced.
        item.qualification.reset();
        // The path comes from the declared digest, not from the bytes, so the two can be made to
        // disagree.
        auto path = collection_asset_path(root_, id, meta.sha256);
        ASSERT_TRUE(path.has_value()) << path.error();
        library_test::write_file(*path, bytes);
        cached_.push_back(item);
        ASSERT_TRUE(write_collection_cache_index(root_, cached_).has_value());
    }
    std::expected<std::string, std::string> use(std::string_view id, std::string_view origin,
                                                std::optional<std::string> expected = std::nullopt) {
        return use_library_artwork_task(library_, locks_, id, origin, expected);
    }
    std::vector<CollectionItem> cached_;
    CollectionCacheLocks locks_;
};

TEST_F(ArtworkUse, PersonalArtworkIsReadVerified) {
    const std::string image = library_test::solid_image("png", 12, 9);
    auto imported = import_artwork_into_library(library_, image, "a.png", std::nullopt, std::nullopt, make_cancel_flag());
    ASSERT_TRUE(imported.has_value()) << imported.error();
    ProjectSaveRequest request;
    request.mode = "copy";
    // A saved project is also a library item, but not artwork; it serves the refusal below.
    auto project = save_project_to_library(library_, library_test::sample_project(), request);
    ASSERT_TRUE(project.has_value()) << project.error();

    const std::string& id = imported->item.id;
    // These origins all lead to the library, even the one that differs from the collection's only
    // in its capitals.
    for (const char* origin : {"personal", "", "Collection_Cache", "anything"}) {
        EXPECT_EQ(use(id, origin).value(), image) << origin;
    }
    // The expected digest belongs to the collection path only.
    EXPECT_EQ(use(id, "personal", std::string("not even a digest")).value(), image);
    EXPECT_EQ(use(project->item.id, "personal").error(), kNotArtworkText);
    EXPECT_EQ(use("nobody", "personal").error(), "Library item not found");
    // This id fails on its form, while "nobody" is well formed and simply not found.
    EXPECT_EQ(use("a.b", "personal").error(), "Invalid library item ID");
    std::string changed = image;
    // Flipping one bit keeps the size, so it takes the digest check to notice the change.
    changed[changed.size() - 1] ^= 1;
    library_test::write_file(blob_path(root_, imported->item.sha256).value(), changed);
    EXPECT_EQ(use(id, "personal").error(), kStoredFileCorruptText);
}

TEST_F(ArtworkUse, CachedDesignsAreReadVerifiedAgainstTheirEntry) {
    const std::string bytes = png_bytes(40, 30, 100);
    cache("rose-1", bytes, meta_of(bytes, 40, 30));
    EXPECT_EQ(use("rose-1", kCollectionCacheOrigin).value(), bytes);
    EXPECT_EQ(use("rose-1", kCollectionCacheOrigin, sha256_hex(bytes)).value(), bytes);

    std::string upper = sha256_hex(bytes);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The expected digest is compared with its case: the right digest in capitals counts as a
    // changed design.
    EXPECT_EQ(use("rose-1", kCollectionCacheOrigin, upper).error(), kCachedDesignChangedText);

    // A capital, an underscore, 65 characters and an empty id are refused by form, before any
    // lookup.
    for (const std::string& id : {std::string("Abc"), std::string("a_b"), std::string(65, 'a'), std::string()}) {
        EXPECT_EQ(use(id, kCollectionCacheOrigin).error(), "Invalid collection item ID") << id;
    }
    EXPECT_EQ(use("tulip", kCollectionCacheOrigin).error(), kNotCachedYetText);

    std::string altered = bytes;
    // Byte 60 lies in the filler, past the 24 bytes of signature, header and sides, so the header
    // still reads correctly and only the digest is wrong.
    altered[60] ^= 1;
    library_test::write_file(collection_asset_path(root_, "rose-1", sha256_hex(bytes)).value(), altered);
    EXPECT_EQ(use("rose-1", kCollectionCacheOrigin).error(), kCollectionIntegrityText);
    // The altered copy no longer counts as cached, so the next use downloads it again.
    EXPECT_TRUE(read_collection_cache_index(root_)->empty());
    EXPECT_EQ(use("rose-1", kCollectionCacheOrigin).error(), kNotCachedYetText);

    // An index that cannot be parsed gives the same answer as a design that is not listed.
    library_test::write_file(root_ / "collection_cache" / "collection_cache_index.v1.json", "{ not an index");
    EXPECT_EQ(use("rose-1", kCollectionCacheOrigin).error(), kNotCachedYetText);
}

TEST_F(ArtworkUse, CachedArtworkMetadataRule) {
    struct Case {
        const char* id;
        std::string bytes;
        CollectionAssetMeta meta;
        bool passes;
    };
    const std::string small = png_bytes(40, 30, 100);
    // The limits concern the declared sides, not the file size, as all these files are 100 bytes.
    // 20'000 x 4'000 is 80'000'000 pixels and passes; one more row makes 80'020'000 and fails. A
    // side of 20'001 fails although its 600'030 pixels are few.
    const std::string large = png_bytes(20'000, 4'000, 100);
    const std::string tall = png_bytes(20'000, 4'001, 100);
    CollectionAssetMeta short_meta = meta_of(small, 40, 30);
    // One byte less than the 24 that the signature, the header start and the two sides take up.
    short_meta.bytes = 23;
    const std::vector<Case> cases{
        {"short", small, short_meta, false},
        {"wide", png_bytes(20'001, 30, 100), meta_of(png_bytes(20'001, 30, 100), 20'001, 30), false},
        {"too-many-pixels", tall, meta_of(tall, 20'000, 4'001), false},
        {"largest", large, meta_of(large, 20'000, 4'000), true},
    };
    // The whole index is filled before any use, so "largest" must pass while invalid entries stand
    // beside it.
    for (const Case& c : cases) cache(c.id, c.bytes, c.meta);
    for (const Case& c : cases) {
        auto read = use(c.id, kCollectionCacheOrigin);
        if (c.passes) {
            EXPECT_EQ(read.value(), c.bytes) << c.id;
        } else {
            ASSERT_FALSE(read.has_value()) << c.id;
            EXPECT_EQ(read.error(), kCachedMetaInvalidText) << c.id;
        }
    }
}

}  // namespace
}  // namespace corv
