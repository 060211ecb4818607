// The catalog commands of the library panel on a scratch library: the listing, editing,
// duplicating, trashing, restoring and purging.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/utf8_text.hpp"
#include "library/library_item_edits.hpp"
#include "library/library_listing.hpp"
#include "library/library_names.hpp"
#include "library_fixture.hpp"

namespace corv::library_test {
namespace {

// Fixture for the catalog commands. The helpers seed the scratch catalog directly through
// `change`, so a test can set up states the commands themselves would refuse or not produce, such
// as a trash holding one id twice. The commands then run on `library_`, and `current` and
// `commits` read back what reached the disk.
class ItemEdits : public LibraryFolder {
public:
    // Most tests need only an id, so the folder defaults to none and the kind to "project". The
    // kind matters where it decides the prefix of a new id ("prj-" or "art-") and whether the byte
    // limit on names applies.
    LibraryItem item(std::string id, std::string folder = "", std::string kind = "project") {
        LibraryItem made = sample_item(id, id);
        made.folder = std::move(folder);
        made.kind = std::move(kind);
        return made;
    }
    // Appends at the end in a commit of its own, so the catalog revision rises by one per call.
    // Tests rely on both: they find the newest item with `items.back()` and count revisions from
    // the number of calls.
    void add(const LibraryItem& made) {
        change([&](CatalogData& data) { data.items.push_back(made); });
    }
    // The deletion time is a fixed small number instead of the clock, so tests can name an entry
    // by id and time or compare `deletedAt` with 5. No check is made for an id already in the
    // trash or among the live items; several tests need exactly such duplicates.
    void add_trashed(const LibraryItem& made, std::int64_t deleted_at = 5) {
        change([&](CatalogData& data) { data.trash.push_back({deleted_at, made}); });
    }
    // Loads the catalog afresh from the folder, so assertions see what was stored and not only
    // what a command returned. A failed load is recorded as a test failure and an empty envelope
    // is returned. EXPECT is used because a fatal ASSERT cannot appear in a function that returns
    // a value.
    CatalogEnvelope current() {
        auto loaded = load_library_catalog(root_);
        EXPECT_TRUE(loaded.has_value()) << loaded.error();
        return loaded ? loaded->envelope : CatalogEnvelope{};
    }
    // The commit files on disk: a call that must write nothing leaves them as they were.
    std::vector<std::string> commits() const { return commit_names(); }
};

TEST_F(ItemEdits, ListingOfAnEmptyLibrary) {
    auto listing = library_list_task(library_);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    EXPECT_EQ(listing->catalog_revision, 0u);
    EXPECT_EQ(listing->total_blob_bytes, 0u);
    EXPECT_EQ(listing->total_thumb_bytes, 0u);
    const std::string text = library_listing_json(*listing).value();
    // The whole text is compared, so the order of the keys, the absence of white space and the
    // presence of empty arrays are all part of what is checked. A library never written to reports
    // revision 0.
    EXPECT_EQ(text, R"({"schemaVersion":1,"catalogRevision":0,"storageRoot":")" + root_.string() +
                        R"(","items":[],"trash":[],"folders":[],"totalBlobBytes":0,"totalThumbBytes":0})");
    EXPECT_FALSE(fs::exists(projection()));  // a listing writes nothing
}

TEST_F(ItemEdits, ListingFoldersOrderAndTotals) {
    // The folders are given out of order, with "b" twice, one item in no folder, and "A" and "a"
    // differing in case alone, so the one listing exercises sorting, duplicates and the empty
    // folder together.
    for (const auto& [id, folder] : std::vector<std::pair<std::string, std::string>>{
             {"i1", "b"}, {"i2", "A"}, {"i3", "a"}, {"i4", ""}, {"i5", "b"}}) {
        add(item(id, folder));
    }
    add_trashed(item("gone", "Only in trash"));
    // The file lies one directory below `blobs` and is written straight to disk, so the expected
    // 300 bytes show that the total is taken from the files found, subdirectories included.
    write_file(root_ / "blobs" / "ab" / "x.bin", std::string(300, 'x'));
    write_file(root_ / "thumbs" / "t.png", std::string(40, 't'));

    auto listing = library_list_task(library_);
    ASSERT_TRUE(listing.has_value()) << listing.error();
    // From b, A, a, "", b the listing gives A, a, b: "b" appears once, the empty folder is left
    // out, and names differing in case stay separate. "Only in trash" is missing because folders
    // are gathered from live items alone.
    EXPECT_EQ(listing->folders, (std::vector<std::string>{"A", "a", "b"}));
    EXPECT_EQ(listing->total_blob_bytes, 300u);
    EXPECT_EQ(listing->total_thumb_bytes, 40u);
    // Five added items and one trashed entry make six commits; listing adds none.
    EXPECT_EQ(listing->catalog_revision, 6u);
    const auto reply = read_json(library_listing_json(*listing).value()).value();
    EXPECT_EQ(reply["items"].size(), 5u);
    // Items keep the catalog's order and are not sorted by folder: "i1" comes first although its
    // folder "b" sorts last.
    EXPECT_EQ(reply["items"][0]["id"], "i1");
    EXPECT_EQ(reply["trash"][0]["item"]["id"], "gone");
    EXPECT_EQ(reply["trash"][0]["deletedAt"], 5);
}

TEST_F(ItemEdits, EditingNameFolderAndStar) {
    LibraryItem start = item("logo", "Old");
    start.name = "Logo";
    start.favorite = true;
    add(start);
    struct Case {
        const char* what;
        LibraryItemEdit edit;
        std::string name;
        std::string folder;
        bool favorite;
    };
    // Trimming has to come before the cut to 100 characters. Cutting first would keep the two
    // leading blanks and leave 98 letters, while the expected name has 100.
    const std::string long_name = "  " + std::string(150, 'n');
    // The rows run in order on one item, so each starts from the result of the row before: after
    // "blank folder clears it" the next row expects an empty folder without giving one. An edit
    // holds name, folder and star, and an absent value leaves that field alone. Blank text differs
    // by field: a blank name is ignored, a blank folder clears. In " Shop\x02 logo " the control
    // character and the outer blanks go and the inner blank stays, giving "Shop logo".
    const std::vector<Case> cases{
        {"nothing given", {}, "Logo", "Old", true},
        {"blank name keeps it", {std::string(" \x01\t \x7f "), std::nullopt, std::nullopt}, "Logo", "Old", true},
        {"blank folder clears it", {std::nullopt, std::string("   "), std::nullopt}, "Logo", "", true},
        {"long name", {long_name, std::nullopt, std::nullopt}, std::string(100, 'n'), "", true},
        {"long folder", {std::nullopt, std::string(61, 'f'), std::nullopt}, std::string(100, 'n'),
         std::string(60, 'f'), true},
        {"star cleared", {std::nullopt, std::nullopt, false}, std::string(100, 'n'), std::string(60, 'f'), false},
        {"all three", {std::string(" Shop\x02 logo "), std::string("Cups"), true}, "Shop logo", "Cups", true},
    };
    // Read after the item was added, so the loop can expect exactly one more per edit, the row
    // that changes nothing included.
    std::uint64_t revision = current().catalog_revision;
    for (const Case& c : cases) {
        const std::int64_t before = library_now_ms();
        auto edited = library_edit_meta_task(library_, "logo", c.edit);
        ASSERT_TRUE(edited.has_value()) << c.what << ": " << edited.error();
        EXPECT_EQ(edited->name, c.name) << c.what;
        EXPECT_EQ(edited->folder, c.folder) << c.what;
        EXPECT_EQ(edited->favorite, c.favorite) << c.what;
        EXPECT_GE(edited->modified_at, before) << c.what;
        const CatalogEnvelope now = current();
        EXPECT_EQ(now.catalog_revision, ++revision) << c.what;  // every edit commits
        ASSERT_EQ(now.data.items.size(), 1u);
        EXPECT_EQ(now.data.items[0], *edited) << c.what;
        // The expected item is built from the original with just the editable fields and the time
        // replaced, then compared whole. A command that disturbed any other compared field would
        // fail here. The time is copied from the result since it can only be bounded, not
        // predicted.
        LibraryItem unchanged = start;
        unchanged.name = c.name;
        unchanged.folder = c.folder;
        unchanged.favorite = c.favorite;
        unchanged.modified_at = edited->modified_at;
        EXPECT_EQ(*edited, unchanged) << c.what;
    }
}

TEST_F(ItemEdits, RefusalsWriteNothing) {
    add(item("live"));
    add_trashed(item("trashed"));
    const std::vector<std::string> before = commits();
    // The commands return different result types, so the lambda is generic and reduces each to
    // text. An unexpected success becomes "succeeded", which fails the comparison readably where
    // reading the error of a successful result would not be valid.
    const auto error_of = [](auto result) -> std::string { return result ? "succeeded" : result.error(); };
    struct Case {
        std::string id;
        std::string sentence;
    };
    // "trashed" exists, but only in the trash, and these three commands look among live items, so
    // it is as unknown as "nobody". The 65 letters are all allowed characters, so that row is
    // refused for its length alone.
    for (const Case& c : std::vector<Case>{{"trashed", "Library item not found"},
                                           {"nobody", "Library item not found"},
                                           {"with space", "Invalid library item ID"},
                                           {"a.b", "Invalid library item ID"},
                                           {"", "Invalid library item ID"},
                                           {std::string(65, 'a'), "Invalid library item ID"}}) {
        // The empty edit would commit on a live item, so the refusal here comes from the id and
        // not from having nothing to change.
        EXPECT_EQ(error_of(library_edit_meta_task(library_, c.id, {})), c.sentence) << c.id;
        EXPECT_EQ(error_of(library_duplicate_task(library_, c.id)), c.sentence) << c.id;
        EXPECT_EQ(error_of(library_trash_task(library_, c.id)), c.sentence) << c.id;
    }
    // The mirror of the "trashed" row: restoring looks only in the trash, so a live id is not
    // found there.
    EXPECT_EQ(error_of(trash_restore_task(library_, "live")), "Trash item not found");
    // One comparison covers all the refused calls above: a commit by any of them would show in the
    // list of files.
    EXPECT_EQ(commits(), before);

    // An invalid id is refused before the lock file is even created.
    fs::remove(root_ / "catalog.lock");
    EXPECT_EQ(error_of(trash_restore_task(library_, "with space")), "Invalid library item ID");
    EXPECT_EQ(error_of(library_edit_meta_task(library_, "a/b", {})), "Invalid library item ID");
    EXPECT_FALSE(fs::exists(root_ / "catalog.lock"));
}

TEST_F(ItemEdits, DuplicatingNamesIdsAndPlace) {
    LibraryItem logo = item("logo");
    logo.name = "Logo";
    logo.favorite = true;
    logo.folder = "Shirts";
    add(logo);
    LibraryItem long_named = item("long", "", "artwork");
    // The name already has 100 characters, the most an entry may hold, so the copy's suffix has no
    // room. With it the name would have 107 characters, and the cut back to 100 leaves the source
    // name unchanged.
    long_named.name = std::string(100, 'L');
    add(long_named);

    const std::int64_t before = library_now_ms();
    auto copy = library_duplicate_task(library_, "logo");
    ASSERT_TRUE(copy.has_value()) << copy.error();
    EXPECT_EQ(copy->name, "Logo (copy)");
    // Four characters of prefix and sixteen hexadecimal digits. The search two lines below starts
    // at index 4 to skip the prefix, whose letters are not all hexadecimal digits.
    ASSERT_EQ(copy->id.size(), 20u);
    EXPECT_TRUE(copy->id.starts_with("prj-"));
    EXPECT_EQ(copy->id.find_first_not_of("0123456789abcdef", 4), std::string::npos) << copy->id;
    // A copy starts its own revision count at 1, whatever the source had reached; a restored item,
    // by contrast, keeps its count.
    EXPECT_EQ(copy->item_revision, 1u);
    EXPECT_EQ(copy->created_at, copy->modified_at);
    EXPECT_GE(copy->created_at, before);
    // Everything the copy may differ in is taken over first, so the comparison of whole items
    // covers all the remaining fields.
    LibraryItem same = logo;
    same.id = copy->id;
    same.name = copy->name;
    same.created_at = copy->created_at;
    same.modified_at = copy->modified_at;
    same.item_revision = 1;
    EXPECT_EQ(*copy, same);  // content, folder, star and description are the source's
    EXPECT_EQ(current().data.items.back(), *copy);

    // The suffix is appended without looking for one already there, so the copy of a copy carries
    // it twice.
    EXPECT_EQ(library_duplicate_task(library_, copy->id).value().name, "Logo (copy) (copy)");
    auto artwork_copy = library_duplicate_task(library_, "long");
    ASSERT_TRUE(artwork_copy.has_value());
    EXPECT_EQ(artwork_copy->name, long_named.name);
    EXPECT_TRUE(artwork_copy->id.starts_with("art-"));
    // Two sources and three copies; duplicating never replaces an item.
    EXPECT_EQ(current().data.items.size(), 5u);
}

// A project entry's name becomes the name of the project opened from it, which holds at most 160
// bytes of UTF-8: a copy's name that would pass them keeps its suffix and gives way whole
// characters at the end of the source name. An artwork's copy keeps the character rule alone.
TEST_F(ItemEdits, CopyNamesOfProjectsFitAProjectName) {
    struct Case {
        const char* what;
        std::string kind;
        std::string name;
        std::string copy;
    };
    // The suffix takes 7 of the 160 bytes and leaves 153 for the source name. 51 three-byte
    // characters fill that exactly. After "a" only 50 fit, since 1 + 51 * 3 = 154. Two-byte
    // characters stop at 76 (152 bytes) and four-byte ones at 38. In the white space row 50
    // characters and three blanks also make 153, but the blanks before the suffix are dropped. 100
    // ASCII letters with the suffix take just 107 bytes, so only the 100-character cut applies,
    // and it removes the suffix.
    const std::vector<Case> cases = {
        {"exactly 160 bytes with the suffix", "project", times(euro, 51), times(euro, 51) + " (copy)"},
        {"one character over", "project", times(euro, 52), times(euro, 51) + " (copy)"},
        {"the cut falls inside a character", "project", "a" + times(euro, 60), "a" + times(euro, 50) + " (copy)"},
        {"100 two-byte characters", "project", times(e_acute, 100), times(e_acute, 76) + " (copy)"},
        {"four-byte characters", "project", times(emoji, 45), times(emoji, 38) + " (copy)"},
        {"white space where the cut falls", "project", times(euro, 50) + "   " + times(euro, 20), times(euro, 50) + " (copy)"},
        {"100 ASCII characters lose the suffix", "project", std::string(100, 'P'), std::string(100, 'P')},
        {"an artwork keeps the character rule", "artwork", times(e_acute, 100), times(e_acute, 100)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // All rows share one library, so the index keeps the ids apart; with a repeated id the
        // command could copy an earlier row's item.
        LibraryItem source = item("source" + std::to_string(i), "", c.kind);
        source.name = c.name;
        add(source);
        auto copy = library_duplicate_task(library_, source.id);
        ASSERT_TRUE(copy.has_value()) << c.what << ": " << copy.error();
        EXPECT_EQ(copy->name, c.copy) << c.what;
        // A cut made by bytes alone could end inside a multi-byte character; this would catch the
        // broken sequence even if the length were right.
        EXPECT_FALSE(find_utf8_fault(copy->name).has_value()) << c.what;
        if (c.kind == "project") {
            EXPECT_LE(copy->name.size(), 160u) << c.what;
        }
        EXPECT_LE(utf8_scalar_count(copy->name), 100u) << c.what;
    }
}

// The project opened from a project entry takes the entry's name, which it holds in at most 160
// bytes of UTF-8: a name over them, counted as it would be stored, is refused and nothing is
// written, not even the folder given with it. An artwork entry keeps the character rule alone.
TEST_F(ItemEdits, ProjectEntryNamesFitAProjectName) {
    // Builds the full expected sentence around the byte count, so the number reported to the user
    // is checked along with the refusal.
    const auto refusal = [](std::size_t bytes) {
        return "This name is too long for a project: a project name holds at most 160 bytes of text, and this one "
               "takes " + std::to_string(bytes) + " (an emoji takes 4, most accented letters 2). Shorten it.";
    };
    struct Case {
        const char* what;
        std::string kind;
        std::string name;
        std::size_t refused_bytes;  // 0: stored as `stored`
        std::string stored;
    };
    // Rows come in pairs around the limit: 80 * 2, 53 * 3 + 1 and 40 * 4 are each exactly 160 and
    // stored, while 81 * 2 and 54 * 3 give 162 and 41 * 4 gives 164. The row with blanks and
    // controls is 165 bytes as typed but 160 once cleaned, so it passes. 150 two-byte characters
    // are first cut to 100, so the refusal names 200 bytes and not 300. The artwork's 400 bytes
    // are stored, as only its characters count.
    const std::vector<Case> cases = {
        {"80 two-byte characters", "project", times(e_acute, 80), 0, times(e_acute, 80)},
        {"81 two-byte characters", "project", times(e_acute, 81), 162, ""},
        {"53 three-byte characters and a letter", "project", times(euro, 53) + "a", 0, times(euro, 53) + "a"},
        {"54 three-byte characters", "project", times(euro, 54), 162, ""},
        {"40 four-byte characters", "project", times(emoji, 40), 0, times(emoji, 40)},
        {"41 four-byte characters", "project", times(emoji, 41), 164, ""},
        {"white space and controls are not stored", "project", "  " + times(emoji, 40) + "\x01 \t", 0, times(emoji, 40)},
        {"counted after the cut to 100 characters", "project", times(e_acute, 150), 200, ""},
        {"an artwork's name has no project", "artwork", times(emoji, 100), 0, times(emoji, 100)},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        LibraryItem entry = item("entry" + std::to_string(i), "Old", c.kind);
        // Name and folder both start with values the edit would replace, so the check of a refused
        // row reveals a partial write of either one.
        entry.name = "Before";
        add(entry);
        const std::vector<std::string> before = commits();
        auto edited = library_edit_meta_task(library_, entry.id, {c.name, std::string("New"), std::nullopt});
        if (c.refused_bytes == 0) {
            ASSERT_TRUE(edited.has_value()) << c.what << ": " << edited.error();
            EXPECT_EQ(edited->name, c.stored) << c.what;
            EXPECT_EQ(edited->folder, "New") << c.what;
            continue;
        }
        // A success is turned into the word "stored" so that a name wrongly accepted fails with a
        // readable difference.
        EXPECT_EQ(edited ? std::string("stored") : edited.error(), refusal(c.refused_bytes)) << c.what;
        EXPECT_EQ(commits(), before) << c.what;
        EXPECT_EQ(current().data.items.back(), entry) << c.what;
    }
}

TEST_F(ItemEdits, TrashingKeepsOrderAndTheItem) {
    for (const char* id : {"first", "second", "third"}) add(item(id));
    add_trashed(item("old"));
    const std::int64_t before = library_now_ms();
    auto entry = library_trash_task(library_, "second");
    ASSERT_TRUE(entry.has_value()) << entry.error();
    EXPECT_GE(entry->deleted_at, before);
    // The item goes into the trash untouched, its modification time included; the moment of
    // trashing is kept only in the entry's `deleted_at`.
    EXPECT_EQ(entry->item, item("second"));
    const CatalogEnvelope now = current();
    ASSERT_EQ(now.data.items.size(), 2u);
    EXPECT_EQ(now.data.items[0].id, "first");
    EXPECT_EQ(now.data.items[1].id, "third");
    ASSERT_EQ(now.data.trash.size(), 2u);
    // The new entry goes after "old", so the trash is in the order of trashing. Restoring by id
    // alone depends on this order when it picks the first match.
    EXPECT_EQ(now.data.trash[1], *entry);
    EXPECT_EQ(library_trash_task(library_, "second").error(), "Library item not found");
}

// Two versions of "twice" lie in the trash with another entry between them. The differing names
// tell which one came back, and the entry between them shows that the rest keep their order.
TEST_F(ItemEdits, RestoringComesLastKeepsFieldsAndTakesTheFirstEntry) {
    add(item("a"));
    LibraryItem first = item("twice", "Cups");
    first.name = "First";
    LibraryItem second = item("twice");
    second.name = "Second";
    add_trashed(first);
    add_trashed(item("other"));
    add_trashed(second);
    const std::uint64_t revision = current().catalog_revision;
    const std::int64_t before = library_now_ms();
    auto restored = trash_restore_task(library_, "twice");
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_GE(restored->modified_at, before);
    // Restoring changes only the modification time here: the id is free among the live items, so
    // it is kept, and so is the folder.
    LibraryItem expected = first;
    expected.modified_at = restored->modified_at;
    EXPECT_EQ(*restored, expected);
    const CatalogEnvelope now = current();
    EXPECT_EQ(now.catalog_revision, revision + 1);
    EXPECT_EQ(now.data.items.back(), expected);
    ASSERT_EQ(now.data.trash.size(), 2u);
    EXPECT_EQ(now.data.trash[0].item.id, "other");
    EXPECT_EQ(now.data.trash[1].item.name, "Second");
    // The folder was known only to the trashed item; once that item is live again the listing
    // shows it.
    EXPECT_EQ(library_list_task(library_).value().folders, std::vector<std::string>{"Cups"});
}

// Live ids must stay unique, so the item coming back gives way and the live one keeps its id. The
// new id's prefix follows the kind, which is why a project and an artwork are both tried.
TEST_F(ItemEdits, RestoringAnIdThatIsLiveAgainGivesANewId) {
    add(item("prj-0000000000000001"));
    LibraryItem trashed = item("prj-0000000000000001");
    trashed.name = "Older copy";
    add_trashed(trashed);
    LibraryItem artwork = item("art-0000000000000002", "", "artwork");
    add(artwork);
    add_trashed(artwork);

    auto restored = trash_restore_task(library_, "prj-0000000000000001");
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_NE(restored->id, "prj-0000000000000001");
    EXPECT_TRUE(restored->id.starts_with("prj-"));
    EXPECT_EQ(restored->name, "Older copy");
    // Although it gets a new id, the restored item is not treated as a copy: its name, creation
    // time and revision are those it was trashed with, where duplicating would reset the last two.
    EXPECT_EQ(restored->created_at, trashed.created_at);
    EXPECT_EQ(restored->item_revision, trashed.item_revision);
    EXPECT_TRUE(trash_restore_task(library_, "art-0000000000000002").value().id.starts_with("art-"));
    const CatalogEnvelope now = current();
    ASSERT_EQ(now.data.items.size(), 4u);
    EXPECT_EQ(now.data.items[0].id, "prj-0000000000000001");
    // The two live items hold places 0 and 1, and restored ones are appended, so the project is at
    // 2 and the artwork at 3.
    EXPECT_EQ(now.data.items[2].id, restored->id);
}

// The whole trash, one item's entries, or the entries a page showed (one id per entry): those or
// nothing, since a trash changed elsewhere (an entry restored, purged or trashed again) refuses the
// purge whole, so what was confirmed is what goes.
TEST_F(ItemEdits, Purging) {
    // Wraps the ids as a list that is present. `shown({})` is therefore an empty list, which
    // purges nothing, and not the absent value that sends a row to the other purge command.
    const auto shown = [](std::vector<std::string> ids) { return std::optional(std::move(ids)); };
    struct Case {
        const char* what;
        std::vector<std::string> trash;
        // Absent means the whole trash; given, it means all entries with that id.
        std::optional<std::string> id;
        std::optional<std::uint64_t> removed;  // none: refused as changed
        std::vector<std::string> left;
        std::optional<std::vector<std::string>> listed = std::nullopt;
    };
    // The listed rows follow one rule: for each id listed, the trash must hold as many entries as
    // the list names. Listing a, b against a, b, a is refused because "a" is held twice and named
    // once; a, a, b against a, b is refused the other way round. An id not listed, such as "b"
    // when a and c are shown, blocks nothing and stays.
    const std::vector<Case> cases{
        {"whole trash", {"a", "b", "c"}, std::nullopt, 3, {}},
        {"empty trash", {}, std::nullopt, 0, {}},
        {"unknown id", {"a", "b"}, std::string("z"), 0, {"a", "b"}},
        {"id held twice", {"a", "b", "a", "c"}, std::string("a"), 2, {"b", "c"}},
        {"all shown", {"a", "b", "c"}, std::nullopt, 3, {}, shown({"a", "b", "c"})},
        {"some shown, one trashed since", {"a", "b", "c"}, std::nullopt, 2, {"b"}, shown({"a", "c"})},
        {"an item trashed twice, both shown", {"a", "b", "a"}, std::nullopt, 2, {"b"}, shown({"a", "a"})},
        {"nothing listed", {"a"}, std::nullopt, 0, {"a"}, shown({})},
        {"one restored or purged since", {"a", "b"}, std::nullopt, std::nullopt, {"a", "b"}, shown({"a", "z"})},
        {"one trashed again since", {"a", "b", "a"}, std::nullopt, std::nullopt, {"a", "b", "a"}, shown({"a", "b"})},
        {"one of two entries gone since", {"a", "b"}, std::nullopt, std::nullopt, {"a", "b"}, shown({"a", "a", "b"})},
        // An older catalog's trash may hold an id the rules now refuse: the page lists it, and the
        // trash it shows must still empty.
        {"an entry whose id breaks the rules", {"a", "old/1", ""}, std::nullopt, 3, {}, shown({"a", "old/1", ""})},
    };
    for (const Case& c : cases) {
        // Rows start from an empty folder, so neither entries nor revisions of an earlier row
        // reach the next one.
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const std::string& id : c.trash) add_trashed(item(id));
        const std::vector<std::string> before = commits();
        const std::uint64_t revision = current().catalog_revision;
        auto removed = c.listed ? trash_purge_listed_task(library_, *c.listed) : trash_purge_task(library_, c.id);
        if (c.removed) {
            ASSERT_TRUE(removed.has_value()) << c.what << ": " << removed.error();
            EXPECT_EQ(*removed, *c.removed) << c.what;
        } else {
            ASSERT_FALSE(removed.has_value()) << c.what;
            EXPECT_EQ(removed.error(), kTrashChangedText) << c.what;
        }
        const CatalogEnvelope now = current();
        std::vector<std::string> left;
        for (const TrashItem& entry : now.data.trash) left.push_back(entry.item.id);
        EXPECT_EQ(left, c.left) << c.what;
        // A refusal and a purge that matched nothing are alike here: both must leave the commit
        // files as they were. Otherwise the entries go in one commit, however many there are.
        if (c.removed.value_or(0) == 0) {
            EXPECT_EQ(commits(), before) << c.what;
        } else {
            EXPECT_EQ(now.catalog_revision, revision + 1) << c.what;
        }
    }
}

// Trash entries as a page shows them: an item's id and when it was deleted.
using ShownEntry = std::pair<std::string, std::int64_t>;

// A trash where ids are shared: an item trashed twice (two versions of it), an older catalog's
// trash holding the same entry twice, and an id the rules now refuse.
class SharedIdTrash : public ItemEdits {
public:
    // The cases name these entries literally and use the member itself where nothing may change,
    // so an alteration here means altering the expected remainders too. The two entries at 7 are
    // alike in id, time and name.
    const std::vector<ShownEntry> trash{{"a", 5}, {"b", 5}, {"a", 7}, {"a", 7}, {"old/1", 5}};

    // The trash above alone in a new library; each entry's item is named after the entry, so the
    // one restored shows which it was.
    void fill() {
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const auto& [id, deleted_at] : trash) {
            LibraryItem made = item(id);
            made.name = id + " at " + std::to_string(deleted_at);
            add_trashed(made, deleted_at);
        }
    }
    std::vector<ShownEntry> left() {
        std::vector<ShownEntry> entries;
        for (const TrashItem& entry : current().data.trash) entries.emplace_back(entry.item.id, entry.deleted_at);
        return entries;
    }
};

// One entry a page showed, named by its id and deletion time: of entries sharing the id exactly one
// goes.
TEST_F(SharedIdTrash, PurgingOneOfTheEntriesThatShareAnId) {
    struct Case {
        const char* what;
        ShownEntry purged;
        std::uint64_t removed;
        std::vector<ShownEntry> left;
    };
    // Both the id and the time must match: "a" at 6 removes nothing although "a" is held at 5 and
    // 7. For "a" at 7 two entries match and one stays. A miss is a success with a count of 0,
    // unlike restoring, which reports it as an error.
    const std::vector<Case> cases{
        {"the earlier of two", {"a", 5}, 1, {{"b", 5}, {"a", 7}, {"a", 7}, {"old/1", 5}}},
        {"one of two alike", {"a", 7}, 1, {{"a", 5}, {"b", 5}, {"a", 7}, {"old/1", 5}}},
        {"deleted at another time", {"a", 6}, 0, trash},
        {"the id of no entry", {"z", 5}, 0, trash},
        // An older catalog's id the rules now refuse still names its entry.
        {"an entry whose id breaks the rules", {"old/1", 5}, 1, {{"a", 5}, {"b", 5}, {"a", 7}, {"a", 7}}},
    };
    for (const Case& c : cases) {
        fill();
        const std::vector<std::string> before = commits();
        const std::uint64_t revision = current().catalog_revision;
        auto removed = trash_purge_entry_task(library_, c.purged.first, c.purged.second);
        ASSERT_TRUE(removed.has_value()) << c.what << ": " << removed.error();
        EXPECT_EQ(*removed, c.removed) << c.what;
        EXPECT_EQ(left(), c.left) << c.what;
        if (c.removed == 0) {
            EXPECT_EQ(commits(), before) << c.what;
        } else {
            EXPECT_EQ(current().catalog_revision, revision + 1) << c.what;
        }
    }
    // An id that breaks the rules is accepted only when an entry holds it, as "old/1" did above.
    // "a b" is held by none, so it is refused instead of counted as 0.
    EXPECT_EQ(trash_purge_entry_task(library_, "a b", 5).error(), "Invalid trash item ID");
}

// Restore of one entry a page showed brings back that entry, not the first of its id (which may be
// another version of the item); one that is no longer in the Trash is refused as not found, and
// nothing is written.
TEST_F(SharedIdTrash, RestoringOneOfTheEntriesThatShareAnId) {
    struct Case {
        const char* what;
        ShownEntry restored;
        std::string answer;  // the restored item's name, or the refusal
        std::vector<ShownEntry> left;
    };
    // A miss has two answers: a well-formed id or a wrong time gives "Trash item not found", while
    // a malformed id held by no entry gives "Invalid library item ID". "a" at 7 must yield "a at
    // 7", though "a" at 5 comes first in the trash.
    const std::vector<Case> cases{
        {"the later of two", {"a", 7}, "a at 7", {{"a", 5}, {"b", 5}, {"a", 7}, {"old/1", 5}}},
        {"the earlier of two", {"a", 5}, "a at 5", {{"b", 5}, {"a", 7}, {"a", 7}, {"old/1", 5}}},
        {"deleted at another time", {"a", 6}, "Trash item not found", trash},
        {"the id of no entry", {"z", 5}, "Trash item not found", trash},
        // Held by an entry, an older catalog's id is compared only; live, the item takes a new one.
        {"an entry whose id breaks the rules", {"old/1", 5}, "old/1 at 5", {{"a", 5}, {"b", 5}, {"a", 7}, {"a", 7}}},
        {"an id that breaks the rules and names no entry", {"a b", 5}, "Invalid library item ID", trash},
    };
    for (const Case& c : cases) {
        fill();
        const std::vector<std::string> before = commits();
        const std::uint64_t revision = current().catalog_revision;
        const std::int64_t now = library_now_ms();
        auto restored = trash_restore_entry_task(library_, c.restored.first, c.restored.second);
        EXPECT_EQ(restored ? restored->name : restored.error(), c.answer) << c.what;
        EXPECT_EQ(left(), c.left) << c.what;
        if (!restored) {
            EXPECT_EQ(commits(), before) << c.what;
            continue;
        }
        EXPECT_GE(restored->modified_at, now) << c.what;
        EXPECT_TRUE(is_valid_library_item_id(restored->id)) << c.what;
        // The library has no live items at this point, so a valid id is free and must be kept.
        // "old/1" may stay in the trash but not become live, so its item gets a new id, with
        // "prj-" since the fixture's items are projects by default.
        if (is_valid_library_item_id(c.restored.first)) {
            EXPECT_EQ(restored->id, c.restored.first) << c.what;
        } else {
            EXPECT_TRUE(restored->id.starts_with("prj-")) << c.what;
        }
        const CatalogEnvelope after = current();
        EXPECT_EQ(after.catalog_revision, revision + 1) << c.what;
        EXPECT_EQ(after.data.items.back(), *restored) << c.what;
    }
}

TEST_F(ItemEdits, PurgeChecksItsIdAfterTheMutex) {
    add_trashed(item("a"));
    EXPECT_EQ(trash_purge_task(library_, std::string("a b")).error(), "Invalid trash item ID");
    EXPECT_EQ(trash_purge_task(library_, std::string("///")).error(), "Invalid trash item ID");
    // An empty string is an id that was given, and a bad one. Were it taken as absent, this call
    // would purge the whole trash.
    EXPECT_EQ(trash_purge_task(library_, std::string("")).error(), "Invalid trash item ID");
    // One bad id refuses the list as a whole, although "a" is in the trash.
    const std::vector<std::string> listed{"a", "a b"};
    EXPECT_EQ(trash_purge_listed_task(library_, listed).error(), "Invalid trash item ID");
    // A holder that failed inside poisons the mutex: the purge reports that before the id.
    std::thread([&] {
        // The exception has to be caught within the thread: one that left the thread's function
        // would end the whole test program.
        try {
            // The guard must be a named local, so that it is still held at the throw and released
            // by the unwinding, which is what marks the mutex as poisoned.
            auto guard = library_.lock.lock();
            throw std::runtime_error("inside");
        } catch (const std::runtime_error&) {
        }
    }).join();
    // The remaining checks mean nothing without the poisoning, so the test stops here if it did
    // not happen. The join above ensures the other thread is done by now.
    ASSERT_TRUE(library_.lock.poisoned());
    // The same bad id gave "Invalid trash item ID" before the poisoning, so the different answer
    // proves that the lock is taken first.
    EXPECT_EQ(trash_purge_task(library_, std::string("a b")).error(), "Library mutex poisoned");
    EXPECT_EQ(trash_restore_entry_task(library_, "a b", 5).error(), "Library mutex poisoned");
    EXPECT_EQ(library_list_task(library_).error(), "Library mutex poisoned");
    // A valid id is needed here: editing checks the id before the lock, so a malformed one would
    // be refused without ever reaching the mutex.
    EXPECT_EQ(library_edit_meta_task(library_, "a", {}).error(), "Library mutex poisoned");
    // The other commands still refuse a bad id first.
    EXPECT_EQ(trash_restore_task(library_, "a b").error(), "Invalid library item ID");
}

}  // namespace
}  // namespace corv::library_test
