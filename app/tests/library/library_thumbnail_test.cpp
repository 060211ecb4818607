// Previews of library items and projects opened from the library, on a scratch library filled
// through the ordinary save and import.
#include <gtest/gtest.h>

#include <optional>

#include "common/job_registry.hpp"
#include "common/json.hpp"
#include "common/reply_text_value.hpp"
#include "document/read_model_fixtures.hpp"
#include "intake_fixture.hpp"
#include "library/blob_store.hpp"
#include "library/library_import.hpp"
#include "library/library_item_edits.hpp"
#include "library/library_open.hpp"
#include "library/library_save.hpp"
#include "library/library_thumbnail.hpp"
#include "library/thumbnail_store.hpp"
#include "library_fixture.hpp"

namespace corv::library_test {
namespace {

// Fills the scratch library and finds the files behind an item. Both paths come from the item's
// `sha256`, so a test can damage or remove the preview and the content independently and then ask
// for the preview again.
class StoredItems : public LibraryFolder {
public:
    // The fatal assertions of the test framework need a function that returns nothing, so a
    // failure is recorded here and an empty item returned. The calling test then carries on.
    LibraryItem save_project(std::string_view name = "Logo") {
        ProjectSaveRequest request;
        request.mode = "copy";
        auto saved = save_project_to_library(library_, sample_project(3, name), request);
        EXPECT_TRUE(saved.has_value()) << saved.error();
        return saved ? saved->item : LibraryItem{};
    }
    // The 50 x 20 size matters: the rendering test expects the preview of this artwork to have the
    // same size.
    LibraryItem import_artwork() {
        auto imported = import_artwork_into_library(library_, solid_image("png", 50, 20), "art.png", std::nullopt,
                                                    std::nullopt, make_cancel_flag());
        EXPECT_TRUE(imported.has_value()) << imported.error();
        return imported ? imported->item : LibraryItem{};
    }
    fs::path thumb_of(const LibraryItem& item) const { return root_ / "thumbs" / (item.sha256 + ".png"); }
    fs::path blob_of(const LibraryItem& item) const { return blob_path(root_, item.sha256).value(); }
};

TEST_F(StoredItems, AUsableStoredPreviewIsServedWithoutTheBlob) {
    const LibraryItem item = save_project();
    const std::string stored = read_file(thumb_of(item));
    // The signature's first four bytes. The hex escape ends at `P`, which is not a hex digit.
    ASSERT_TRUE(stored.starts_with("\x89PNG"));
    // With the content gone there is nothing to render from, so the reply can only be the stored
    // preview.
    fs::remove(blob_of(item));
    EXPECT_EQ(library_thumbnail_task(library_, item.id).value(), stored);
}

TEST_F(StoredItems, DamagedOrMissingPreviewsAreRenderedAndStored) {
    const LibraryItem project = save_project();
    const LibraryItem artwork = import_artwork();
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage;
    };
    // The JPEG is a whole image of the wrong kind, so being decodable is not enough. Seven bytes
    // are one short of the eight-byte PNG signature. Deleting the folder means that storing the
    // new preview has to create it again.
    const std::vector<Case> cases{
        {"replaced by a JPEG", [](const fs::path& p) { write_file(p, solid_image("jpeg", 4, 4)); }},
        {"cut to 7 bytes", [](const fs::path& p) { write_file(p, read_file(p).substr(0, 7)); }},
        {"thumbs deleted", [](const fs::path& p) { fs::remove_all(p.parent_path()); }},
    };
    for (const Case& c : cases) {
        for (const LibraryItem& item : {project, artwork}) {
            c.damage(thumb_of(item));
            auto png = library_thumbnail_task(library_, item.id);
            ASSERT_TRUE(png.has_value()) << c.what << ": " << png.error();
            const DecodedPng decoded = decode_png(*png);
            // Projects are drawn on a fixed 400 x 280 canvas, while this small artwork keeps its
            // own 50 x 20.
            if (item.kind == "project") {
                EXPECT_EQ(decoded.width, 400u) << c.what;
                EXPECT_EQ(decoded.height, 280u) << c.what;
            } else {
                EXPECT_EQ(decoded.width, 50u) << c.what;
                EXPECT_EQ(decoded.height, 20u) << c.what;
            }
            // The stored file must be the very bytes of the reply. It also sets up the next round,
            // since cutting the file to 7 bytes needs a whole preview to start from.
            EXPECT_EQ(read_file(thumb_of(item)), *png) << c.what;
        }
    }
}

TEST_F(StoredItems, ContentThatFailsItsChecksumIsNeverPreviewed) {
    const LibraryItem item = save_project();
    // A usable preview would be served without looking at the content, and the damage below would
    // go unnoticed.
    fs::remove(thumb_of(item));
    std::string content = read_file(blob_of(item));
    // Flips one bit in the middle and keeps the length, so comparing sizes cannot find the damage
    // and the checksum has to.
    content[content.size() / 2] ^= 1;
    write_file(blob_of(item), content);
    EXPECT_EQ(library_thumbnail_task(library_, item.id).error(), kPreviewBlobChecksumText);
    write_file(blob_of(item), content + " ");  // longer than the catalog says
    EXPECT_EQ(library_thumbnail_task(library_, item.id).error(), kPreviewBlobChecksumText);
    fs::remove(blob_of(item));
    EXPECT_EQ(library_thumbnail_task(library_, item.id).error(), kPreviewBlobMissingText);
    // Covers the three refused requests together: none of them may have stored a preview.
    EXPECT_FALSE(fs::exists(thumb_of(item)));
}

TEST_F(StoredItems, TrashedItemsHavePreviewsToo) {
    const LibraryItem item = save_project();
    ASSERT_TRUE(library_trash_task(library_, item.id).has_value());
    // Removed after the item went to the trash, so the new preview has to be rendered from the
    // content of a trashed item.
    fs::remove(thumb_of(item));
    auto png = library_thumbnail_task(library_, item.id);
    ASSERT_TRUE(png.has_value()) << png.error();
    EXPECT_EQ(decode_png(*png).width, 400u);
    // `nobody` is a well-formed ID that matches nothing, while the space in `a b` makes the next
    // one invalid by its form.
    EXPECT_EQ(library_thumbnail_task(library_, "nobody").error(), "Library item not found");
    EXPECT_EQ(library_thumbnail_task(library_, "a b").error(), "Invalid library item ID");
}

TEST_F(StoredItems, APreviewTheStoreRefusesIsStillTheReply) {
    const LibraryItem item = save_project();
    fs::remove(thumb_of(item));
    write_file(thumb_of(item) / "inside", "x");  // a non-empty folder where the file belongs
    // Asked twice, because the first request could have changed what stands at the path. Both must
    // reply with a rendered preview and leave the folder alone.
    for (int request = 0; request < 2; ++request) {
        auto png = library_thumbnail_task(library_, item.id);
        ASSERT_TRUE(png.has_value()) << png.error();
        EXPECT_EQ(decode_png(*png).width, 400u);
        EXPECT_TRUE(fs::is_directory(thumb_of(item)));
    }
}

// Adds a table of open sessions to the stored items. `open` runs the task and hands back its reply
// as JSON, or the error text, so the tests can compare members directly.
class OpenedItems : public StoredItems {
public:
    // The framework builds a new fixture for each test, so the session counts below start from
    // zero.
    DocumentSessionsState sessions_;
    std::expected<nlohmann::json, std::string> open(std::string_view id,
                                                    std::optional<ReplacedSession> replaced = std::nullopt) {
        return test::reply_value(open_library_project_task(sessions_, library_, test::kOwner, test::kRunningRelease, id, replaced));
    }
};

TEST_F(OpenedItems, OpeningTwiceGivesTwoSessionsOfOneItem) {
    LibraryItem item = save_project("Logo");
    // Only the second value is given, and the name is still `Logo` below. The edit returns the
    // updated item, which replaces the old copy.
    item = library_edit_meta_task(library_, item.id, {std::nullopt, std::string("Shirts"), std::nullopt}).value();
    auto first = open(item.id);
    auto second = open(item.id);
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_NE((*first)["session"], (*second)["session"]);
    for (const nlohmann::json& reply : {*first, *second}) {
        EXPECT_EQ(reply["libraryItemId"], item.id);
        EXPECT_EQ(reply["libraryItemName"], "Logo");
        EXPECT_EQ(reply["libraryItemFolder"], "Shirts");
        EXPECT_EQ(reply["libraryItemRevision"], 1u);
        EXPECT_EQ(reply["revision"], 0u);
        // The reply carries the stored text byte for byte, not a version written out again from
        // parsed JSON.
        EXPECT_EQ(reply["documentText"], read_file(blob_of(item)));
    }
    EXPECT_EQ(sessions_.data.sessions.size(), 2u);
}

// A stored project a newer release wrote names that release beside the item's members; one this
// release wrote does not.
TEST_F(OpenedItems, AProjectANewerReleaseWroteNamesIt) {
    // The two releases lie on either side of the boundary: 1.0.18 counts as newer than the running
    // release and 1.0.17 does not.
    for (const auto& [release, newer] : {std::pair{"1.0.18", true}, std::pair{"1.0.17", false}}) {
        nlohmann::json document = test::development_document(3);
        document["appVersion"] = release;
        ProjectSaveRequest request;
        request.mode = "copy";
        auto saved = save_project_to_library(library_, project_text(document), request);
        ASSERT_TRUE(saved.has_value()) << saved.error();
        auto opened = open(saved->item.id);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        // For a project that is not newer the member is absent altogether, not null or empty.
        EXPECT_EQ((*opened).contains("newerRelease"), newer) << release;
        if (newer) {
            EXPECT_EQ((*opened)["newerRelease"], release);
        }
        EXPECT_EQ((*opened)["libraryItemId"], saved->item.id) << release;
    }
}

TEST_F(OpenedItems, Refusals) {
    const LibraryItem project = save_project();
    const LibraryItem artwork = import_artwork();
    const LibraryItem trashed = save_project("Gone");
    ASSERT_TRUE(library_trash_task(library_, trashed.id).has_value());
    // Opening treats a trashed item as absent, although its preview can still be requested.
    EXPECT_EQ(open(trashed.id).error(), "Library item not found");
    EXPECT_EQ(open(artwork.id).error(), kNotEditableProjectText);
    EXPECT_EQ(open("a.b").error(), "Invalid library item ID");

    // Four sessions use up the budget. The project itself can be opened, so the refusal below
    // comes from the budget alone, and the count afterwards shows that no session was added.
    for (int i = 0; i < 4; ++i) ASSERT_NE(test::open_session(sessions_.data, test::development_document()), 0u);
    EXPECT_EQ(open(project.id).error(), "Native document session budget exceeded");
    EXPECT_EQ(sessions_.data.sessions.size(), 4u);
    sessions_.data.sessions.clear();
    // The byte total is kept apart from the session map, so clearing the map alone would leave the
    // bytes of the four sessions charged.
    sessions_.data.total_document_bytes = 0;

    std::string content = read_file(blob_of(project));
    // Swaps the first character for another of the same length, so the stored size still matches
    // and only the content differs.
    content[0] = content[0] == '{' ? ' ' : '{';
    write_file(blob_of(project), content);
    EXPECT_EQ(open(project.id).error(), kStoredFileCorruptText);
    EXPECT_TRUE(sessions_.data.sessions.empty());
}

// A stored project opened in place of the caller's own session gets that one's room in the
// session budget; the earlier session stays open for the caller to close once the new one shows.
TEST_F(OpenedItems, AProjectOpenedInPlaceOfTheCallersOwnFitsWhereItsRoomIs) {
    const LibraryItem project = save_project();
    for (int i = 0; i < 4; ++i) ASSERT_NE(test::open_session(sessions_.data, test::development_document()), 0u);
    const std::uint64_t own = sessions_.data.last_session_id;
    // The session was just opened and stands at revision 0. Naming revision 1 does not match it,
    // so no room is granted and the full budget refuses as usual.
    EXPECT_EQ(open(project.id, ReplacedSession{own, 1}).error(), "Native document session budget exceeded");
    auto opened = open(project.id, ReplacedSession{own, 0});
    ASSERT_TRUE(opened) << opened.error();
    // The next number in sequence, which also shows that the refused attempt used none up.
    EXPECT_EQ((*opened)["session"], own + 1);
    // Five sessions are open at once, one more than the four that otherwise fill the budget.
    EXPECT_EQ(sessions_.data.sessions.size(), 5u);
    EXPECT_TRUE(sessions_.data.sessions.contains(own));
}

TEST_F(OpenedItems, APoisonedSessionsLockIsReportedAsTheProjectLock) {
    const LibraryItem project = save_project();
    std::thread([&] {
        // The exception must be caught inside the thread, since one that leaves a thread's
        // function ends the program. By then unwinding has destroyed the guard and poisoned the
        // mutex.
        try {
            auto guard = sessions_.mutex.lock();
            throw std::runtime_error("inside");
        } catch (const std::runtime_error&) {
        }
    }).join();
    EXPECT_EQ(open(project.id).error(), "Native project lock unavailable");
}

}  // namespace
}  // namespace corv::library_test
