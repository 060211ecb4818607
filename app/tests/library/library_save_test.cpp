/*
 * Saves projects into a library on disk and checks both the reply and what a fresh read of the
 * catalog and the blob folder shows. Bytes and a ProjectSaveRequest go through
 * save_project_to_library directly, or start from the session and ordinary tasks. Copy adds an
 * entry, import may answer with an entry that already holds the same bytes, and update rewrites a
 * named one. Many tests count catalog revisions and blobs, since a refused save must leave both as
 * they were. Expected revisions depend on the order of steps, because each catalog write adds one.
 */
#include "library/library_save.hpp"

#include <string>

#include <gtest/gtest.h>

#include "document/read_model_fixtures.hpp"
#include "library/blob_store.hpp"
#include "library/intake_fixture.hpp"
#include "library/library_fixture.hpp"
#include "library/library_open.hpp"
#include "library/library_thumbnail.hpp"
#include "library/thumbnail_store.hpp"

namespace corv::library_test {
namespace {

using nlohmann::json;

// The helpers read the catalog from root_ anew on each call, so the tests see what was written,
// not what library_ may hold in memory.
class LibrarySave : public LibraryFolder {
public:
    std::expected<LibrarySaveReply, std::string> save(std::string bytes, ProjectSaveRequest request) {
        return save_project_to_library(library_, std::move(bytes), request);
    }
    LibrarySaveReply saved(std::string bytes, ProjectSaveRequest request) {
        auto reply = save(std::move(bytes), std::move(request));
        EXPECT_TRUE(reply) << reply.error();
        return reply.value_or(LibrarySaveReply{});
    }
    std::uint64_t revision() { return load_library_catalog(root_).value().envelope.catalog_revision; }
    std::vector<LibraryItem> items() { return load_library_catalog(root_).value().envelope.data.items; }
    std::size_t blob_count() {
        std::size_t n = 0;
        std::error_code ec;
        // With the error code a missing blobs folder gives an iterator already at its end, so a
        // library that has stored nothing counts 0 instead of throwing.
        for (const auto& entry : fs::recursive_directory_iterator(root_ / "blobs", ec)) n += entry.is_regular_file();
        return n;
    }
};

// The initializer goes by position and mode is the fourth of five fields, so a change to their
// order in ProjectSaveRequest has to be followed here.
ProjectSaveRequest mode(std::string mode) { return ProjectSaveRequest{std::nullopt, std::nullopt, std::nullopt, std::move(mode), std::nullopt}; }

TEST_F(LibrarySave, CopiesShareOneBlob) {
    const std::string bytes = sample_project(3, "Rose");
    // Each copy gets an entry of its own, so the catalog goes to revision 2, while the blob is
    // found by its content hash and stored once.
    const LibrarySaveReply first = saved(bytes, mode("copy"));
    const LibrarySaveReply second = saved(bytes, mode("copy"));
    EXPECT_NE(first.item.id, second.item.id);
    EXPECT_EQ(first.item.sha256, second.item.sha256);
    EXPECT_EQ(blob_count(), 1u);
    EXPECT_EQ(revision(), 2u);
    EXPECT_FALSE(first.duplicate || first.updated_existing);

    const LibraryItem& item = first.item;
    EXPECT_TRUE(item.id.starts_with("prj-"));
    EXPECT_EQ(item.kind, "project");
    EXPECT_EQ(item.origin, "personal");
    EXPECT_EQ(item.name, "Rose");
    EXPECT_EQ(item.filename, "Rose.qms70");
    EXPECT_EQ(item.folder, "");
    EXPECT_EQ(item.item_revision, 1u);
    EXPECT_EQ(item.created_at, item.modified_at);
    EXPECT_EQ(item.bytes, bytes.size());
    EXPECT_EQ(item.mime, "application/json");
    ASSERT_TRUE(item.project_meta);
    EXPECT_EQ(item.project_meta->stones, 3u);
    EXPECT_EQ(item.project_meta->colors, 2u);
    EXPECT_TRUE(fs::exists(thumbnail_path(root_, item.sha256).value()));
    EXPECT_EQ(items().size(), 2u);

    // The reply's text: the item in the catalog's compact form, then the two flags.
    std::string item_text;
    ASSERT_TRUE(write_library_item_compact(item_text, item));
    EXPECT_EQ(library_save_reply_json(first).value(), "{\"item\":" + item_text + ",\"duplicate\":false,\"updatedExisting\":false}");
}

TEST_F(LibrarySave, ImportFindsOnlyAnIdenticalPersonalProject) {
    const std::string bytes = sample_project();
    // Two entries hold the very bytes to be imported, but one is artwork and the other comes from
    // a collection, so neither may count as the duplicate. This write makes revision 1 and the
    // first import revision 2.
    change([&](CatalogData& data) {
        LibraryItem artwork = sample_item("art-1", bytes);
        artwork.kind = "artwork";
        LibraryItem shared = sample_item("prj-shared", bytes);
        shared.origin = "collection";
        data.items = {artwork, shared};
    });
    const LibrarySaveReply added = saved(bytes, mode("import"));
    EXPECT_FALSE(added.duplicate);
    EXPECT_EQ(revision(), 2u);

    const LibrarySaveReply again = saved(bytes, mode("import"));
    EXPECT_TRUE(again.duplicate);
    EXPECT_FALSE(again.updated_existing);
    EXPECT_EQ(again.item, added.item);
    EXPECT_EQ(revision(), 2u);
}

TEST_F(LibrarySave, UpdateNeedsALiveProjectTarget) {
    const std::string bytes = sample_project();
    change([&](CatalogData& data) {
        LibraryItem artwork = sample_item("art-1", "picture");
        artwork.kind = "artwork";
        data.items = {artwork};
    });
    // None of these can be an item id: no value, an empty one, 65 characters, and one with a dot.
    // They get the text that asks for a choice, unlike art-1 below, which is a proper id but
    // belongs to artwork.
    const std::optional<std::string> targets[] = {std::nullopt, "", std::string(65, 'a'), "a.b"};
    for (const auto& target : targets) {
        ProjectSaveRequest request = mode("update");
        request.target_item_id = target;
        EXPECT_EQ(save(bytes, request).error(), kChooseUpdateTargetText) << target.value_or("(none)");
    }
    ProjectSaveRequest request = mode("update");
    request.target_item_id = "art-1";
    EXPECT_EQ(save(bytes, request).error(), kUpdateTargetGoneText);
    EXPECT_EQ(revision(), 1u);
}

TEST_F(LibrarySave, UpdateChangesTheItemInPlace) {
    ProjectSaveRequest copy = mode("copy");
    copy.name = "Old";
    copy.folder = "Shop";
    const LibrarySaveReply original = saved(sample_project(2), copy);
    // The favourite mark must survive the updates, and a second entry behind the first makes it
    // visible if an updated item moved to the end. This write takes the catalog from revision 1 to
    // 2 but leaves the item's own revision at 1.
    change([&](CatalogData& data) {
        data.items.front().favorite = true;
        data.items.push_back(sample_item("prj-other", "other"));
    });

    json research = test::development_document(4);
    research["format"] = "Corvenstead65Research";
    // The cases build on one another, each updating what the last one left. A name of only white
    // space and control characters keeps the old name. For the folder, no value keeps Shop while
    // an empty string clears it.
    const struct {
        const char* label;
        std::optional<std::string> name;
        std::optional<std::string> folder;
        std::string expected_name;
        std::string expected_folder;
    } cases[] = {
        {"blank name, no folder", " \x01\t ", std::nullopt, "Old", "Shop"},
        {"empty folder", std::nullopt, "", "Old", ""},
        {"new name and folder", "New", "Fair", "New", "Fair"},
    };
    std::uint64_t expected_revision = 1;
    for (const auto& c : cases) {
        ProjectSaveRequest request = mode("update");
        request.target_item_id = original.item.id;
        request.name = c.name;
        request.folder = c.folder;
        const LibrarySaveReply updated = saved(project_text(research), request);
        ++expected_revision;
        EXPECT_TRUE(updated.updated_existing) << c.label;
        EXPECT_FALSE(updated.duplicate) << c.label;
        const LibraryItem& item = updated.item;
        EXPECT_EQ(item.id, original.item.id) << c.label;
        EXPECT_EQ(item.name, c.expected_name) << c.label;
        EXPECT_EQ(item.folder, c.expected_folder) << c.label;
        EXPECT_EQ(item.filename, c.expected_name + ".qms65") << c.label;
        EXPECT_EQ(item.item_revision, expected_revision) << c.label;
        EXPECT_EQ(item.created_at, original.item.created_at) << c.label;
        EXPECT_TRUE(item.favorite) << c.label;
        EXPECT_EQ(item.project_meta->stones, 4u) << c.label;
        EXPECT_EQ(items().front(), item) << c.label;  // kept its place
    }
    // The copy and the edit above made 2, and three updates make 5. Identical bytes do not spare
    // an update its revision.
    EXPECT_EQ(revision(), 2u + std::size(cases));
}

TEST_F(LibrarySave, NewCopyNames) {
    json unnamed = test::development_document();
    unnamed["project"].erase("name");
    EXPECT_EQ(saved(project_text(unnamed), mode("copy")).item.name, kUntitledProjectName);

    ProjectSaveRequest named = mode("copy");
    named.name = "  \n ";
    EXPECT_EQ(saved(sample_project(2, "From the document"), named).item.name, "From the document");

    ProjectSaveRequest based = mode("import");
    // The base already ends in the extension, which is not added a second time.
    based.file_name_base = "design.qms70";
    EXPECT_EQ(saved(sample_project(5, "Doc"), based).item.filename, "design.qms70");
}

// The project opened from an entry takes the entry's name, which it holds in at most 160 bytes of
// UTF-8: a given name over them, counted as it would be stored, is refused in either mode before
// any content is stored.
TEST_F(LibrarySave, GivenNamesFitAProjectName) {
    ProjectSaveRequest first = mode("copy");
    first.name = "Kept";
    const LibraryItem original = saved(sample_project(2), first).item;
    const std::string euro = "\xE2\x82\xAC";
    std::string euros;
    // The euro sign takes 3 bytes, so 53 of them make 159. One letter more reaches the limit of
    // 160, a 54th sign makes 162, and ab makes 161 once the blanks behind it are trimmed.
    for (int i = 0; i < 53; ++i) euros += euro;
    const struct {
        const char* label;
        std::string name;
        std::size_t refused_bytes;  // 0: stored
    } cases[] = {
        {"159 bytes", euros, 0},
        {"160 bytes", euros + "a", 0},
        {"162 bytes", euros + euro, 162},
        {"161 bytes once white space is trimmed", euros + "ab  \t", 161},
    };
    // Every save gets different content through this counter. With repeated bytes the blob would
    // exist already, and a refused save that stored it anyway would not show in blob_count.
    int content = 3;
    for (const auto& c : cases) {
        for (const char* how : {"copy", "update"}) {
            ProjectSaveRequest request = mode(how);
            request.name = c.name;
            if (std::string_view(how) == "update") request.target_item_id = original.id;
            const std::uint64_t revision_before = revision();
            const std::size_t blobs_before = blob_count();
            const std::string bytes = sample_project(content++);
            const auto reply = save(bytes, request);
            if (c.refused_bytes == 0) {
                ASSERT_TRUE(reply) << c.label << ", " << how << ": " << reply.error();
                EXPECT_EQ(reply->item.name, c.name) << c.label << ", " << how;
                continue;
            }
            // error() may only be read when there is no value, so an unexpected success is
            // compared as the word stored and fails with a readable message.
            EXPECT_EQ(reply ? std::string("stored") : reply.error(),
                      "This name is too long for a project: a project name holds at most 160 bytes of text, and "
                      "this one takes " + std::to_string(c.refused_bytes) +
                          " (an emoji takes 4, most accented letters 2). Shorten it.")
                << c.label << ", " << how;
            EXPECT_EQ(revision(), revision_before) << c.label << ", " << how;
            EXPECT_EQ(blob_count(), blobs_before) << c.label << ", " << how;
            EXPECT_FALSE(fs::exists(root_ / "thumbs" / (sha256_hex(bytes) + ".png"))) << c.label << ", " << how;
        }
    }
}

// A file that comes in without a given name is named by the name inside it, which no one typed for
// the entry: one the project opened from the entry could not take is cut to fit, on a character
// boundary, and the file still comes in.
TEST_F(LibrarySave, NamesFromTheDocumentAreCutToFitAProjectName) {
    const std::string euro = "\xE2\x82\xAC";
    const std::string emoji = "\xF0\x9F\x98\x80";
    const auto repeated = [](const std::string& text, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += text;
        return out;
    };
    // The cut keeps whole characters within 160 bytes: 54 euro signs are 162 bytes and become 53,
    // or 159 bytes, as a cut at 160 would split the last one. In the third case 156 bytes of signs
    // and abc with its space make exactly 160, and the space left at the end is then trimmed. An
    // emoji takes 4 bytes, so 40 fill the limit.
    const struct {
        const char* label;
        std::string inside;
        std::string stored;
    } cases[] = {
        {"160 bytes", repeated(euro, 53) + "a", repeated(euro, 53) + "a"},
        {"162 bytes", repeated(euro, 54), repeated(euro, 53)},
        {"the cut leaves white space", repeated(euro, 52) + "abc " + euro, repeated(euro, 52) + "abc"},
        {"100 characters of 4 bytes", repeated(emoji, 120), repeated(emoji, 40)},
    };
    for (const auto& c : cases) {
        for (const char* how : {"import", "copy"}) {
            const auto reply = save(sample_project(2, c.inside), mode(how));
            ASSERT_TRUE(reply) << c.label << ", " << how << ": " << reply.error();
            EXPECT_EQ(reply->item.name, c.stored) << c.label << ", " << how;
            EXPECT_EQ(items().back().name, c.stored) << c.label << ", " << how;
        }
    }
}

// What the library stores must open in the editor again: a document the editor would refuse is
// refused with the editor's own sentence before anything is written, whichever way it arrives.
TEST_F(LibrarySave, StoresOnlyProjectsTheEditorOpens) {
    json many_layers = test::development_document();
    many_layers["project"]["layers"] = json::array();
    for (int i = 0; i < 100'000; ++i) many_layers["project"]["layers"].push_back({{"color", "#112233"}});
    json long_colour = test::development_document();
    long_colour["project"]["layers"][1]["color"] = "#" + std::string(1'000'000, '7');
    json text_version = test::development_document();
    text_version["version"] = "1";
    // refusal holds the sentence of the refusing parser, or nothing for a project that opens. The
    // two large documents are well-formed JSON with an unchanged version, so it is the layer
    // checks that turn them away.
    const struct {
        const char* label;
        std::string text;
        std::optional<std::string> refusal;
    } cases[] = {
        {"sound project", sample_project(3, "Sound"), std::nullopt},
        {"version as text", project_text(text_version), "Unsupported native project envelope/version"},
        {"100,000 layers", project_text(many_layers), "Unsupported native layers"},
        {"million-digit layer colour", project_text(long_colour), "Unsupported native layer color"},
    };
    for (const auto& c : cases) {
        // Each case starts with an empty library, so a count of 0 blobs proves that this case
        // stored nothing.
        start_again_with({});
        const std::uint64_t before = revision();
        const auto opened = parse_native_document(test::kOwner, c.text);
        // The editor's parser is asked first, which ties the library's refusal to it: if the two
        // texts drift apart, one of the checks fails.
        EXPECT_EQ(opened ? std::optional<std::string>() : opened.error(), c.refusal) << c.label;
        for (const char* how : {"import", "copy"}) {
            const auto reply = save(c.text, mode(how));
            if (c.refusal) {
                EXPECT_EQ(reply ? std::string("stored") : reply.error(), *c.refusal) << c.label << ", " << how;
                EXPECT_EQ(revision(), before) << c.label;
                EXPECT_EQ(blob_count(), 0u) << c.label;
                EXPECT_FALSE(fs::exists(root_ / "thumbs" / (sha256_hex(c.text) + ".png"))) << c.label;
                continue;
            }
            ASSERT_TRUE(reply) << c.label << ": " << reply.error();
            DocumentSessionsState sessions;
            const auto session = open_library_project_task(sessions, library_, test::kOwner, test::kRunningRelease, reply->item.id);
            EXPECT_TRUE(session) << c.label << ": " << (session ? "" : session.error());
        }
        // One such project already in a library keeps its thumbnail: only storing new content asks.
        EXPECT_TRUE(render_library_thumbnail(sample_item("prj-kept", c.text), c.text)) << c.label;
    }
}

TEST_F(LibrarySave, SaveModesOfTheCommands) {
    EXPECT_TRUE(check_library_save_mode("copy").has_value());
    EXPECT_TRUE(check_library_save_mode("update").has_value());
    // The commands accept two modes, by exact text: a capital letter or a trailing space is enough
    // to be refused. import is refused here although save_project_to_library takes it.
    for (const char* refused : {"Update", "import", "", "copy "}) {
        EXPECT_EQ(check_library_save_mode(refused).error(), kSaveModeText) << refused;
    }
}

TEST_F(LibrarySave, SessionTask) {
    DocumentSessionsState sessions;
    json document = test::development_document(2);
    // The session belongs to main and is at revision 0, so the first call below fails on the
    // revision and the second on the owner. Both get the same text, which does not tell the caller
    // which one was wrong.
    const std::uint64_t id = test::open_session(sessions.data, document);
    ASSERT_NE(id, 0u);

    const auto stale = save_session_to_library_task(sessions, library_, "main", id, 7, mode("copy"));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), "Native document owner or revision mismatch");
    EXPECT_FALSE(fs::exists(root_ / "blobs"));
    const auto stranger = save_session_to_library_task(sessions, library_, "other", id, 0, mode("copy"));
    EXPECT_EQ(stranger.error(), "Native document owner or revision mismatch");

    const auto saved_session = save_session_to_library_task(sessions, library_, "main", id, 0, mode("copy"));
    ASSERT_TRUE(saved_session) << saved_session.error();
    EXPECT_EQ(saved_session->item.name, "Test");
    EXPECT_EQ(revision(), 1u);
}

// A project made here (a new one, an adopted design) is held by nothing but its session until it
// is saved; stored in the library it is held there, and the window's own close question must not
// ask about it any more. A save that was refused, by the session or by the library, stores nothing
// and leaves it unsaved.
TEST_F(LibrarySave, ASessionStoredInTheLibraryCountsSavedThere) {
    struct Case {
        const char* what;
        std::uint64_t expected_revision;
        ProjectSaveRequest request;
        bool stored;
    };
    // The id has an acceptable form, so the request gets as far as the search in the catalog and
    // is refused there.
    ProjectSaveRequest update_of_missing = mode("update");
    update_of_missing.target_item_id = "no-such-item";
    const Case cases[] = {
        {"stored at the revision it is at", 0, mode("copy"), true},
        {"refused for a revision it is not at", 7, mode("copy"), false},
        {"refused by the library: the item to update is not there", 0, update_of_missing, false},
    };
    for (const Case& c : cases) {
        // Sessions left over from an earlier case would count in the questions below, which look
        // at all sessions at once.
        DocumentSessionsState sessions;
        auto parsed = parse_native_document("main", test::compact(test::development_document(2)));
        ASSERT_TRUE(parsed) << parsed.error();
        const auto id = insert_document_session(sessions.data, std::move(*parsed));
        ASSERT_TRUE(id) << id.error();
        // The check after the save means something only if the session counts as unsaved before
        // it.
        ASSERT_TRUE(document_sessions_have_unsaved_work(sessions.data)) << c.what;

        const auto saved = save_session_to_library_task(sessions, library_, "main", *id, c.expected_revision, c.request);
        EXPECT_EQ(saved.has_value(), c.stored) << c.what << ": " << (saved ? "stored" : saved.error());
        EXPECT_EQ(document_sessions_have_unsaved_work(sessions.data), !c.stored) << c.what;
        EXPECT_EQ(document_sessions_may_have_unsaved_work(sessions), !c.stored) << c.what;
    }
}

TEST_F(LibrarySave, OrdinaryTask) {
    const auto saved_bytes = save_ordinary_to_library_task(library_, "main", sample_project(2, "Page"), mode("copy"));
    ASSERT_TRUE(saved_bytes) << saved_bytes.error();
    EXPECT_EQ(saved_bytes->item.name, "Page");

    // Valid JSON that names a format but has no project in it is refused, and the revision stays
    // at the 1 of the save above.
    const auto refused = save_ordinary_to_library_task(library_, "main", "{\"format\":\"Corvenstead70Development\"}", mode("copy"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Missing native project save body");
    EXPECT_EQ(revision(), 1u);
}

}  // namespace
}  // namespace corv::library_test
