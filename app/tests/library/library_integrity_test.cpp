// The integrity check and the quarantine on scratch libraries filled through the ordinary save and
// import, with files altered by the tests.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include <gtest/gtest.h>

#include "common/job_registry.hpp"
#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "intake_fixture.hpp"
#include "library/blob_store.hpp"
#include "library/library_import.hpp"
#include "library/library_integrity.hpp"
#include "library/library_item_edits.hpp"
#include "library/library_quarantine.hpp"
#include "library/library_save.hpp"
#include "library_fixture.hpp"

namespace corv::library_test {
namespace {

// Helpers that fill a library through the real save, import, trash and purge and then run the
// check. Each records a failure with EXPECT and returns an empty value, so a test goes on after a
// failed step and reports it there.
class Maintenance : public LibraryFolder {
public:
    // Name and stone count decide the content. Callers vary them to get separate stored files, and
    // repeat them to store the same content again.
    LibraryItem save_project(std::string_view name = "Logo", int stones = 3) {
        ProjectSaveRequest request;
        request.mode = "copy";
        auto saved = save_project_to_library(library_, sample_project(stones, name), request);
        EXPECT_TRUE(saved.has_value()) << saved.error();
        return saved ? saved->item : LibraryItem{};
    }
    // The width sets the content apart; the height is fixed at 20.
    LibraryItem import_artwork(std::uint32_t width = 50) {
        auto imported = import_artwork_into_library(library_, solid_image("png", width, 20), "art.png", std::nullopt,
                                                    std::nullopt, make_cancel_flag());
        EXPECT_TRUE(imported.has_value()) << imported.error();
        return imported ? imported->item : LibraryItem{};
    }
    // Thumbnails are named by content digest, so items with equal content share one.
    fs::path thumb_of(std::string_view digest) const { return root_ / "thumbs" / (std::string(digest) + ".png"); }
    fs::path blob_of(std::string_view digest) const { return blob_path(root_, digest).value(); }
    // A finding in the library is part of the report, not an error. This helper fails only when
    // the task itself returns one.
    IntegrityReport check(bool repair) {
        auto report = library_verify_integrity_task(library_, repair);
        EXPECT_TRUE(report.has_value()) << report.error();
        return report ? *report : IntegrityReport{};
    }
    // A stored file that no catalog names: an item saved, then trashed and purged.
    LibraryItem orphaned_project() {
        // Save, trash and purge are three commits. The first two still name the content, so the
        // check does not call it an orphan until later commits push those two out of the retained
        // history.
        const LibraryItem item = save_project("Gone", 7);
        EXPECT_TRUE(library_trash_task(library_, item.id).has_value());
        EXPECT_TRUE(trash_purge_task(library_, std::nullopt).has_value());
        return item;
    }
    std::vector<std::string> quarantined() const { return names_in(root_ / "quarantine"); }
};

using Ids = std::vector<std::string>;

TEST_F(Maintenance, ASoundLibraryAndItsReply) {
    fs::create_directories(root_ / "blobs");  // as the start-up makes it
    // The reply for an empty library is compared as whole text, which pins every member name,
    // their order and the zero revision.
    EXPECT_EQ(integrity_report_json(check(false)).value(),
              R"({"ok":true,"schemaVersion":1,"catalogRevision":0,"recoveredFromBackup":false,"itemsChecked":0,)"
              R"("trashChecked":0,"missingBlobs":[],"corruptBlobs":[],"missingThumbs":[],"regeneratedThumbs":0,)"
              R"("orphanBlobsFound":0,"orphanBlobsRemoved":0,"orphanBlobsQuarantined":0,"totalBlobBytes":0,)"
              R"("totalThumbBytes":0})");
    const LibraryItem project = save_project();
    const LibraryItem artwork = import_artwork();
    ASSERT_TRUE(library_trash_task(library_, artwork.id).has_value());
    // With nothing to mend, a repairing run must report the same as a plain one.
    for (bool repair : {false, true}) {
        const IntegrityReport report = check(repair);
        EXPECT_TRUE(report.ok);
        EXPECT_EQ(report.items_checked, 1u);
        EXPECT_EQ(report.trash_checked, 1u);
        // Save, import and trash make three commits. The trashed artwork counts under
        // trash_checked, and its stored bytes stay in the total.
        EXPECT_EQ(report.catalog_revision, 3u);
        EXPECT_TRUE(report.missing_blobs.empty() && report.corrupt_blobs.empty() && report.missing_thumbs.empty());
        EXPECT_EQ(report.orphan_blobs_found, 0u);
        EXPECT_EQ(report.total_blob_bytes, project.bytes + artwork.bytes);
        EXPECT_GT(report.total_thumb_bytes, 0u);
    }
    EXPECT_EQ(commit_names().size(), 3u);  // the check never commits
}

TEST_F(Maintenance, MissingThumbnailsAreListedAndRebuiltOncePerContent) {
    const LibraryItem logo = save_project();
    // The duplicate is a second item with the same digest, so both depend on a single stored file
    // and a single thumbnail.
    ASSERT_TRUE(library_duplicate_task(library_, logo.id).has_value());
    const LibraryItem copy = load_library_catalog(root_).value().envelope.data.items[1];
    const LibraryItem artwork = import_artwork();
    fs::remove(thumb_of(logo.sha256));
    // Only six of the eight signature bytes are there. The file exists, so a check for mere
    // presence would miss it.
    write_file(thumb_of(artwork.sha256), "\x89PNG\r\n");  // cut short of its signature

    IntegrityReport report = check(false);
    EXPECT_TRUE(report.ok);
    // Without repair each item is judged alone: the missing shared thumbnail lists both the
    // original and its copy.
    EXPECT_EQ(report.missing_thumbs, (Ids{logo.id, copy.id, artwork.id}));
    EXPECT_EQ(report.regenerated_thumbs, 0u);
    EXPECT_FALSE(fs::exists(thumb_of(logo.sha256)));

    report = check(true);
    EXPECT_EQ(report.missing_thumbs, (Ids{logo.id, artwork.id}));  // the copy finds the shared one rebuilt
    EXPECT_EQ(report.regenerated_thumbs, 2u);
    // The project is rendered 400 pixels wide, while the artwork keeps its own width of 50.
    EXPECT_EQ(decode_png(read_file(thumb_of(logo.sha256))).width, 400u);
    EXPECT_EQ(decode_png(read_file(thumb_of(artwork.sha256))).width, 50u);
    EXPECT_TRUE(check(true).missing_thumbs.empty());
}

TEST_F(Maintenance, RebuiltThumbnailsPruneACrowdedFolderAsAnyStoreDoes) {
    const LibraryItem first = save_project("First", 3);
    const LibraryItem second = save_project("Second", 5);
    // Both thumbnails must go, since the test needs two rebuilds: one that triggers the pruning
    // and one that does not.
    fs::remove(thumb_of(first.sha256));
    fs::remove(thumb_of(second.sha256));
    // Exactly the 64 MiB the pruning allows, in files of 1 MiB last written one second apart: the
    // first rebuild takes the folder past it, the oldest go until 48 MiB remain, and the second
    // rebuild finds room.
    for (int i = 0; i < 64; ++i) {
        // Starting at 100 keeps the numbers at three digits, so the order of names matches the
        // order of age.
        const fs::path path = root_ / "thumbs" / ("old-" + std::to_string(100 + i) + ".png");
        write_file(path, "");
        fs::resize_file(path, 1 << 20);
        // Set after the resize, which would otherwise update the modification time. The times lie
        // far in the past, so the freshly built thumbnails are the newest files.
        const timespec when[2] = {{1'600'000'000 + i, 0}, {1'600'000'000 + i, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), when, 0), 0);
    }
    const IntegrityReport report = check(true);
    EXPECT_EQ(report.regenerated_thumbs, 2u);
    std::vector<std::string> expected;
    // With the new thumbnail in place, removing 16 files leaves 48 MiB plus that thumbnail, still
    // over the mark. The 17th brings it below, so old-100 to old-116 go and 47 files stay.
    for (int i = 17; i < 64; ++i) expected.push_back("old-" + std::to_string(100 + i) + ".png");
    expected.push_back(first.sha256 + ".png");
    expected.push_back(second.sha256 + ".png");
    std::ranges::sort(expected);
    EXPECT_EQ(names_in(root_ / "thumbs"), expected);
    // The total is taken after the pruning and matches what is left on disk.
    EXPECT_EQ(report.total_thumb_bytes, library_directory_bytes(root_ / "thumbs"));
}

TEST_F(Maintenance, MissingAndCorruptContentIsReportedNotMoved) {
    const LibraryItem logo = save_project();
    ASSERT_TRUE(library_duplicate_task(library_, logo.id).has_value());
    // Items stand in the order they were added: logo, copy, gone, wrong_length, bad_digest at
    // indexes 0 to 4. The edits below rely on those positions.
    const LibraryItem copy = load_library_catalog(root_).value().envelope.data.items[1];
    const LibraryItem gone = save_project("Gone", 5);
    const LibraryItem wrong_length = save_project("Long", 6);
    // The stored file is intact; only the length in the catalog is one too high. The check still
    // counts the content as corrupt.
    change([&](CatalogData& data) { data.items[3].bytes += 1; });
    const LibraryItem bad_digest = save_project("Bad", 8);
    // This is the seventh commit. The save before it made the sixth, which names the valid digest
    // and is among the four retained ones, 4 to 7.
    change([&](CatalogData& data) { data.items[4].sha256 = "not a digest"; });

    std::string content = read_file(blob_of(logo.sha256));
    // One flipped bit leaves the length as it was, so only hashing the content can reveal the
    // damage.
    content[content.size() / 2] ^= 1;
    write_file(blob_of(logo.sha256), content);
    fs::remove(blob_of(gone.sha256));

    const IntegrityReport report = check(true);
    EXPECT_FALSE(report.ok);
    // Logo and copy share the damaged file and are both listed. A digest that is not one at all
    // counts as corrupt, not as missing.
    EXPECT_EQ(report.corrupt_blobs, (Ids{logo.id, copy.id, wrong_length.id, bad_digest.id}));
    EXPECT_EQ(report.missing_blobs, Ids{gone.id});
    EXPECT_TRUE(report.missing_thumbs.empty());
    EXPECT_EQ(read_file(blob_of(logo.sha256)), content);  // a file the catalog names stays
    // The blob of the entry whose digest text broke is named by no catalog copy's valid digest...
    // but the retained commits still name it, so it is no orphan either.
    EXPECT_EQ(report.orphan_blobs_found, 0u);
    // Even a repairing run keeps every entry; it does not drop items whose content is lost or
    // damaged.
    EXPECT_EQ(load_library_catalog(root_).value().envelope.data.items.size(), 5u);
}

// An item whose stored file was damaged is repaired by storing its own content again, through the
// save or the import the user runs with the original: the check then finds it sound, and the
// damaged file is kept in the quarantine under the item's digest.
TEST_F(Maintenance, DamagedContentIsRepairedFromTheOriginal) {
    struct Case {
        const char* what;
        // Called twice per case, so it must produce the same content both times: the first call
        // fills the library, the second is the repair.
        std::function<LibraryItem()> add;
    };
    const Case cases[] = {
        {"project saved again", [&] { return save_project("Logo", 4); }},
        {"artwork imported again", [&] { return import_artwork(41); }},
    };
    // The cases share one library. The second expects its own item as the only corrupt one, which
    // holds because the first has been repaired by then.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const LibraryItem item = c.add();
        const fs::path blob = blob_of(item.sha256);
        const std::string original = read_file(blob);
        std::string damaged = original;
        damaged[damaged.size() / 2] ^= 1;
        write_file(blob, damaged);
        EXPECT_EQ(check(false).corrupt_blobs, Ids{item.id});
        // Read before the repair, because the quarantine record is expected to carry the revision
        // at which the damage was found.
        const std::uint64_t revision = load_library_catalog(root_).value().envelope.catalog_revision;

        c.add();
        EXPECT_EQ(read_file(blob), original);
        const IntegrityReport report = check(false);
        EXPECT_TRUE(report.ok);
        EXPECT_TRUE(report.corrupt_blobs.empty());
        // The pair is the digest the content should have and the digest it actually has. Here they
        // differ, unlike for an intact orphan.
        const QuarantinePaths kept = quarantine_paths(root_, item.sha256, sha256_hex(damaged)).value();
        EXPECT_EQ(read_file(kept.blob), damaged);
        EXPECT_EQ(read_quarantined_blob(read_file(kept.record)).value().catalog_revision, revision);
        // Opened by the id from the first call: the repair mends the existing item, and the user
        // need not switch to a new one.
        auto opened = read_library_item_verified(library_, item.id);
        ASSERT_TRUE(opened.has_value()) << opened.error();
        EXPECT_EQ(opened->bytes, original);
    }
}

TEST_F(Maintenance, OrphansAreQuarantinedOnlyWhileEveryRetainedCatalogReads) {
    save_project();
    // The first save is revision 1 and this orphan takes 2 to 4. Four fillers make 5 to 8, the
    // only retained commits, and none of them names the orphan.
    const LibraryItem orphan = orphaned_project();
    // Pushes the revisions that named it out of the four retained commits.
    for (int i = 0; i < 4; ++i) save_project("Filler " + std::to_string(i), 10 + i);

    // A plain check counts the orphan and leaves it where it is.
    IntegrityReport report = check(false);
    EXPECT_EQ(report.orphan_blobs_found, 1u);
    EXPECT_EQ(report.orphan_blobs_quarantined, 0u);
    EXPECT_TRUE(fs::exists(blob_of(orphan.sha256)));

    // Each damage is undone before the next, so a case shows the effect of a single unreadable
    // copy.
    struct Damage {
        const char* what;
        std::function<void()> apply;
        std::function<void()> undo;
    };
    const fs::path bak = root_ / "catalog.v1.bak";
    const std::vector<std::string> commits = commit_names();
    const fs::path commit = commits_folder() / commits.front();
    const std::string commit_bytes = read_file(commit);
    // A single added space is enough to spoil a commit. The link points at a sound catalog and
    // still holds the quarantine back, since a link does not count as a readable copy.
    const std::vector<Damage> damages{
        {"invalid catalog.v1.bak", [&] { write_file(bak, "{ not a catalog"); }, [&] { fs::remove(bak); }},
        {"damaged commit", [&] { write_file(commit, commit_bytes + " "); }, [&] { write_file(commit, commit_bytes); }},
        {"a link in a corrupt copy's place, naming a catalog elsewhere",
         [&] { fs::create_symlink(commit, root_ / "catalog.corrupt.x.json"); },
         [&] { fs::remove(root_ / "catalog.corrupt.x.json"); }},
    };
    for (const Damage& d : damages) {
        d.apply();
        report = check(true);
        // The orphan is still counted but not moved: a copy that cannot be read might name it.
        EXPECT_EQ(report.orphan_blobs_found, 1u) << d.what;
        EXPECT_EQ(report.orphan_blobs_quarantined, 0u) << d.what;
        EXPECT_TRUE(fs::exists(blob_of(orphan.sha256))) << d.what;
        d.undo();
    }

    // The same call with all damage undone now moves the file, so nothing but the damage held it
    // back.
    report = check(true);
    EXPECT_EQ(report.orphan_blobs_found, 1u);
    EXPECT_EQ(report.orphan_blobs_quarantined, 1u);
    EXPECT_EQ(report.orphan_blobs_removed, 0u);
    EXPECT_FALSE(fs::exists(blob_of(orphan.sha256)));
    // The stem is the expected digest, a dot and the actual digest. An orphan with intact content
    // has the same digest twice.
    const std::string stem = orphan.sha256 + "." + orphan.sha256;
    EXPECT_EQ(quarantined(), (std::vector<std::string>{stem + ".bin", stem + ".json"}));
    const QuarantinedBlob record = read_quarantined_blob(read_file(root_ / "quarantine" / (stem + ".json"))).value();
    // The record holds expected digest, actual digest, length, kind and catalog revision, enough
    // to bring the content back without a catalog entry.
    EXPECT_EQ(record, (QuarantinedBlob{orphan.sha256, orphan.sha256, orphan.bytes, "project", report.catalog_revision}));
    EXPECT_EQ(check(true).orphan_blobs_found, 0u);
}

TEST_F(Maintenance, AProjectionSetAsideByTheLoadDoesNotHoldTheQuarantineBack) {
    save_project();
    const LibraryItem orphan = orphaned_project();
    for (int i = 0; i < 4; ++i) save_project("Filler " + std::to_string(i), 10 + i);
    // The name carries the digest of the bytes set aside, so anyone can later tell whether the
    // file is still what the load put there.
    const auto set_aside = [&](std::string_view bytes) {
        return root_ / ("catalog.corrupt." + sha256_hex(bytes) + ".json");
    };
    const std::string garbage = "{ not a catalog";
    // Broken JSON that ends right after the digest. No catalog can be read from it, yet the digest
    // spelled in it still counts as a reference.
    const std::string cut_short = R"({"schemaVersion": 1, "data": {"items": [{"sha256": ")" + orphan.sha256 + "\"";
    // Naming the content in a form this program does not read.
    std::string upper = orphan.sha256;
    // The parameter is unsigned char because std::toupper is undefined for negative values other
    // than EOF.
    std::ranges::transform(upper, upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // Well-formed JSON with another schema version. The upper-case digest is not recognised as a
    // reference, so only the form of the file can hold the quarantine back.
    const std::string newer = R"({"schemaVersion": 2, "contents": [")" + upper + "\"]}";

    // A copy that still names the content keeps it referenced; one that cannot be told from a
    // catalog someone kept withholds the quarantine.
    struct Copy {
        const char* what;
        fs::path path;
        std::string bytes;
        std::uint64_t orphans;
    };
    // The first copy keeps the content referenced, so no orphan is found. In the second, one added
    // space makes the bytes disagree with the digest in the name. The third has no digest in its
    // name. The fourth has the right name but looks like a real catalog. The last three leave the
    // orphan counted but unmoved.
    const Copy holding_back[] = {
        {"set aside, still naming the content", set_aside(cut_short), cut_short, 0},
        {"set aside, changed since", set_aside(garbage), garbage + " ", 1},
        {"another name", root_ / "catalog.corrupt.abc.json", garbage, 1},
        {"set aside, a newer program's catalog", set_aside(newer), newer, 1},
    };
    for (const Copy& c : holding_back) {
        write_file(c.path, c.bytes);
        const IntegrityReport report = check(true);
        EXPECT_EQ(report.orphan_blobs_found, c.orphans) << c.what;
        EXPECT_EQ(report.orphan_blobs_quarantined, 0u) << c.what;
        EXPECT_TRUE(fs::exists(blob_of(orphan.sha256))) << c.what;
        // Removed before the next case, or its effect would hide that of the following copy.
        fs::remove(c.path);
    }

    // The load keeps the damaged projection aside as it rewrites it from the verified history.
    write_file(projection(), garbage);
    const IntegrityReport report = check(true);
    // The damaged projection was replaced during this run, so the report says both that it
    // recovered and that the library is sound.
    EXPECT_TRUE(report.recovered_from_backup);
    EXPECT_TRUE(report.ok);
    // The garbage is still on disk while the quarantine goes ahead: its name matches its bytes,
    // and it neither spells a digest nor reads as a catalog.
    EXPECT_EQ(read_file(set_aside(garbage)), garbage);
    EXPECT_EQ(report.orphan_blobs_found, 1u);
    EXPECT_EQ(report.orphan_blobs_quarantined, 1u);
    EXPECT_FALSE(fs::exists(blob_of(orphan.sha256)));
    EXPECT_EQ(check(true).orphan_blobs_found, 0u);
}

// What stands at a retained copy's place but is no catalog at all (a folder, a FIFO, a file beyond
// the catalog bound, as the load sets aside a projection of that kind) names no content beyond the
// digests spelled in it, and does not hold the quarantine back. It stays where it is.
TEST_F(Maintenance, CopiesThatAreNoCatalogAtAllDoNotHoldTheQuarantineBack) {
    save_project();
    const LibraryItem orphan = orphaned_project();
    for (int i = 0; i < 4; ++i) save_project("Filler " + std::to_string(i), 10 + i);
    const std::string stem = orphan.sha256 + "." + orphan.sha256;
    const std::string oversize(16'000'001, ' ');
    std::string naming = oversize;
    // The 64 characters of the digest replace 64 spaces, so the length stays the same. Standing in
    // the middle of 16 MB, the digest is found only if the whole file is searched.
    naming.replace(8'000'000, 64, orphan.sha256);
    // Writing a file below the path makes the path itself a folder, because write_file creates the
    // parents.
    const auto folder_at = [](const fs::path& path) { write_file(path / "inside.txt", "the user's"); };
    // ASSERT works here because the lambda returns nothing. It leaves only the lambda, not the
    // test.
    const auto fifo_at = [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); };
    const auto oversize_at = [&](const fs::path& path) { write_file(path, oversize); };
    struct Case {
        const char* what;
        fs::path path;
        std::function<void(const fs::path&)> make;
        bool names_orphan;
    };
    // Made beforehand so that the first quarantine does not add a name to the root, which would
    // break the comparison of listings before and after the check.
    fs::create_directories(root_ / "quarantine");
    // None of the names set aside carries a digest, which would hold the quarantine back for a
    // small regular file. What counts here is that these things cannot be a catalog at all; only
    // the one spelling the digest keeps the content referenced.
    const Case cases[] = {
        {"a folder set aside", root_ / "catalog.corrupt.1700000000000.json", folder_at, false},
        {"a FIFO set aside", root_ / "catalog.corrupt.1700000000000.json", fifo_at, false},
        {"a file beyond the bound set aside", root_ / "catalog.corrupt.1700000000000.json", oversize_at, false},
        {"a file beyond the bound naming the content", root_ / "catalog.corrupt.1700000000000.json",
         [&](const fs::path& path) { write_file(path, naming); }, true},
        {"a folder as catalog.v1.bak", root_ / "catalog.v1.bak", folder_at, false},
        {"a file beyond the bound as catalog.pre_migration.bak", root_ / "catalog.pre_migration.bak", oversize_at,
         false},
        {"a folder as the projection", projection(), folder_at, false},
        {"a file beyond the bound as the projection", projection(), oversize_at, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The real projection has to go first, since a folder cannot be created where a file
        // stands.
        if (c.path == projection()) fs::remove(projection());
        c.make(c.path);
        // Taken after the case is set up, so it already includes the added copy.
        const auto before = names_in(root_);
        const IntegrityReport report = check(true);
        EXPECT_EQ(report.orphan_blobs_found, c.names_orphan ? 0u : 1u);
        EXPECT_EQ(report.orphan_blobs_quarantined, c.names_orphan ? 0u : 1u);
        // Kept, whether in its place or, for a projection, set aside by the load.
        std::size_t retained = 0;
        for (const std::string& name : names_in(root_)) {
            if (name.starts_with("catalog.corrupt.") || root_ / name == c.path) ++retained;
        }
        EXPECT_GE(retained, 1u);
        // For a projection the load sets the odd thing aside and writes a new one, so the listing
        // changes; elsewhere it must stay the same.
        if (c.path != projection()) {
            EXPECT_EQ(names_in(root_), before);
        }
        // Moves the content back to its place and drops the record, so the next case starts with
        // the same single orphan.
        if (!c.names_orphan) {
            ASSERT_TRUE(fs::exists(root_ / "quarantine" / (stem + ".bin")));
            fs::rename(root_ / "quarantine" / (stem + ".bin"), blob_of(orphan.sha256));
            fs::remove(root_ / "quarantine" / (stem + ".json"));
        }
        for (const std::string& name : names_in(root_)) {
            if (name.starts_with("catalog.corrupt.")) fs::remove_all(root_ / name);
        }
        // The projection stays because the load has rewritten it. For the others, remove_all
        // handles folders as well as files.
        if (c.path != projection()) fs::remove_all(c.path);
    }
}

TEST_F(Maintenance, RetainedCopiesKeepTheirContentReferenced) {
    const LibraryItem kept = orphaned_project();
    // Still named by the four retained commits: no orphan.
    EXPECT_EQ(check(true).orphan_blobs_found, 0u);
    for (int i = 0; i < 4; ++i) save_project("Filler " + std::to_string(i), 10 + i);
    // Named only by a copy kept before a migration, or a corrupt projection kept aside.
    CatalogEnvelope old;
    // Built by hand from an empty catalog. The checksum is computed after the item is added, since
    // it covers the data and the copy has to read as valid.
    old.data.items.push_back(kept);
    old.checksum_sha256 = catalog_data_checksum(old.data).value();
    const std::string encoded = encode_catalog_envelope(old).value();
    // Each name is tried alone and removed again, so each must keep the content referenced by
    // itself.
    for (const char* name : {"catalog.pre_migration.bak", "catalog.v1.bak", "catalog.corrupt.abc.json"}) {
        write_file(root_ / name, encoded);
        EXPECT_EQ(check(true).orphan_blobs_found, 0u) << name;
        fs::remove(root_ / name);
    }
    // With the copies gone the same content is an orphan again, which shows that nothing else was
    // naming it.
    EXPECT_EQ(check(false).orphan_blobs_found, 1u);
}

TEST_F(Maintenance, WhatTheBlobWalkIgnoresAndRefuses) {
    const LibraryItem item = save_project();
    // Shaped like a digest, so its proper place would be the folder "ee". Each file below breaks
    // one part of that layout: the prefix folder, the extension, the file type or the depth.
    const std::string stray(64, 'e');
    write_file(root_ / "blobs" / item.sha256.substr(0, 2) / "notes.txt", "text");
    write_file(root_ / "blobs" / "00" / (stray + ".bin"), "in the wrong prefix folder");
    write_file(root_ / "blobs" / "ee" / (stray + ".txt"), "another extension");
    fs::create_directories(root_ / "blobs" / "ee" / (stray + ".bin"));  // a folder at the blob path
    write_file(root_ / "blobs" / "loose.bin", "a file directly in blobs");
    // What does not fit the layout is neither counted nor moved.
    EXPECT_EQ(check(true).orphan_blobs_found, 0u);
    EXPECT_TRUE(quarantined().empty());

    fs::remove(thumb_of(item.sha256));
    fs::remove_all(root_ / "blobs");
    // An empty blob folder is a valid one: the item's content and thumbnail are gone, yet the task
    // still returns a report. Only a missing folder, or a file in its place, makes the task itself
    // fail.
    fs::create_directories(root_ / "blobs" / item.sha256.substr(0, 2));
    ASSERT_TRUE(library_verify_integrity_task(library_, true).has_value());
    fs::remove_all(root_ / "blobs");
    EXPECT_EQ(library_verify_integrity_task(library_, true).error(), "Invalid library blob directory");
    write_file(root_ / "blobs", "a file");
    EXPECT_EQ(library_verify_integrity_task(library_, true).error(), "Invalid library blob directory");
}

TEST_F(Maintenance, ARecoveredCatalogIsReported) {
    save_project();
    // The projection can be rebuilt from the commits. Loading does so even for a check without
    // repair, and the item is still there.
    fs::remove(projection());
    const IntegrityReport report = check(false);
    EXPECT_TRUE(report.recovered_from_backup);
    EXPECT_EQ(report.items_checked, 1u);
}

// Quarantine records as a run of the check leaves them, then altered by the tests.
class Recovery : public Maintenance {
public:
    // A project and an artwork quarantined by the check; their records' stems.
    void quarantine_two() {
        // Project and artwork take revisions 1 to 6 and the fillers 7 to 10, so none of the four
        // retained commits names either content and a single check moves both.
        project_ = orphaned_project();
        const LibraryItem artwork = import_artwork(33);
        ASSERT_TRUE(library_trash_task(library_, artwork.id).has_value());
        ASSERT_TRUE(trash_purge_task(library_, std::nullopt).has_value());
        artwork_ = artwork;
        for (int i = 0; i < 4; ++i) save_project("Filler " + std::to_string(i), 10 + i);
        ASSERT_EQ(check(true).orphan_blobs_quarantined, 2u);
    }
    // Expected and actual digest are the same here, so this holds only for content that was intact
    // when it was quarantined.
    fs::path record_of(const LibraryItem& item) const {
        return root_ / "quarantine" / (item.sha256 + "." + item.sha256 + ".json");
    }
    fs::path copy_of(const LibraryItem& item) const {
        return root_ / "quarantine" / (item.sha256 + "." + item.sha256 + ".bin");
    }
    std::vector<std::string> listed() {
        auto records = library_quarantine_list_task(library_);
        EXPECT_TRUE(records.has_value()) << records.error();
        std::vector<std::string> digests;
        // On an error the list is empty and the failure is already recorded, so callers can
        // compare without another check.
        for (const QuarantinedBlob& r : records.value_or(std::vector<QuarantinedBlob>{})) {
            digests.push_back(r.expected_sha256 + "." + r.actual_sha256);
        }
        return digests;
    }
    LibraryItem project_;
    LibraryItem artwork_;
};

TEST_F(Recovery, ListingKeepsOnlyWellFormedRecordsInPlace) {
    // Neither a quarantine folder that does not exist nor an empty one is an error; both list
    // nothing.
    EXPECT_TRUE(listed().empty());
    fs::create_directories(root_ / "quarantine");
    EXPECT_TRUE(listed().empty());
    quarantine_two();
    const std::string p = project_.sha256 + "." + project_.sha256;
    const std::string a = artwork_.sha256 + "." + artwork_.sha256;
    std::vector<std::string> both{p, a};
    // Which digest sorts first depends on the content, so the expected order is computed and not
    // written out.
    std::ranges::sort(both);
    EXPECT_EQ(listed(), both);
    EXPECT_EQ(quarantine_list_json(library_quarantine_list_task(library_).value()).value().front(), '[');

    const std::string record = read_file(record_of(project_));
    const fs::path folder = root_ / "quarantine";
    const std::string other(64, 'c');
    struct Case {
        const char* what;
        std::function<void()> apply;
    };
    // Each case spoils the project's record in one way and leaves the artwork's alone. The long
    // one stays valid JSON, as the spaces go in before the closing brace, so only its size rules
    // it out.
    const std::vector<Case> cases{
        {"renamed to another pair", [&] { fs::rename(record_of(project_), folder / (other + "." + other + ".json")); }},
        {"its copy deleted", [&] { fs::remove(copy_of(project_)); }},
        {"5,000 bytes", [&] { write_file(record_of(project_), record.substr(0, record.size() - 1) + std::string(5'000, ' ') + "}"); }},
        {"text after the brace", [&] { write_file(record_of(project_), record + " x"); }},
        {"a repeated member", [&] { write_file(record_of(project_), record.substr(0, record.size() - 1) + R"(,"bytes":1})"); }},
        {"named .JSON", [&] { fs::rename(record_of(project_), folder / (p + ".JSON")); }},
        {"a stray text file", [&] { fs::remove(record_of(project_)); write_file(folder / "readme.json", "{}"); }},
    };
    for (const Case& c : cases) {
        // Read before the case is applied, because one of them deletes this very copy.
        const std::string copy = read_file(copy_of(project_));
        c.apply();
        // A record that does not fit is skipped; it neither fails the listing nor hides the sound
        // one beside it.
        EXPECT_EQ(listed(), std::vector<std::string>{a}) << c.what;
        // Clears whatever the case left of the project's files, under any name, before record and
        // copy are written back.
        for (const auto& name : names_in(folder)) {
            if (!name.starts_with(a)) fs::remove(folder / name);
        }
        write_file(record_of(project_), record);
        write_file(copy_of(project_), copy);
    }
    // The five values as an array read like the object.
    const QuarantinedBlob object = read_quarantined_blob(record).value();
    // The array gives the values in the order of the record's fields: expected digest, actual
    // digest, length, kind, revision.
    write_file(record_of(project_), "[\"" + object.expected_sha256 + "\",\"" + object.actual_sha256 + "\"," +
                                        std::to_string(object.bytes) + ",\"project\"," +
                                        std::to_string(object.catalog_revision) + "]\n");
    EXPECT_EQ(listed(), both);
    EXPECT_EQ(read_quarantined_blob(read_file(record_of(project_))).value(), object);
}

TEST_F(Recovery, RecordsOfOneExpectedDigestByActualDigest) {
    fs::create_directories(root_ / "quarantine");
    const std::string expected(64, 'a');
    // Written in the order f, 1, 9 and expected as 1, 9, f, so the listing must sort by the actual
    // digest.
    for (char actual : {'f', '1', '9'}) {
        const std::string a(64, actual);
        const std::string stem = expected + "." + a;
        // One byte, matching the length in the record but not its digest: listing does not hash
        // the copies. Restoring does.
        write_file(root_ / "quarantine" / (stem + ".bin"), "x");
        std::string text;
        ASSERT_TRUE(write_quarantined_blob(text, {expected, a, 1, "unknown", 0}));
        write_file(root_ / "quarantine" / (stem + ".json"), text);
    }
    EXPECT_EQ(listed(), (std::vector<std::string>{expected + "." + std::string(64, '1'),
                                                  expected + "." + std::string(64, '9'),
                                                  expected + "." + std::string(64, 'f')}));
    fs::remove_all(root_ / "quarantine");
    // A file where the folder belongs is an error, unlike a folder that does not exist.
    write_file(root_ / "quarantine", "a file");
    EXPECT_EQ(library_quarantine_list_task(library_).error(), "Invalid quarantine directory");
}

TEST_F(Recovery, RestoringCopies) {
    quarantine_two();
    // Compared again near the end: restoring copies content out of the quarantine and takes
    // nothing from it.
    const std::vector<std::string> pairs = names_in(root_ / "quarantine");

    // Nothing names the artwork any more: it comes back as a new item, then as that item.
    auto first = library_quarantine_restore_task(library_, artwork_.sha256, "artwork");
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_FALSE(first->duplicate);
    EXPECT_EQ(first->item.name, "Recovered artwork");
    EXPECT_EQ(first->item.folder, "Recovered");
    EXPECT_EQ(first->item.sha256, artwork_.sha256);
    auto second = library_quarantine_restore_task(library_, artwork_.sha256, "artwork");
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_TRUE(second->duplicate);
    EXPECT_FALSE(second->updated_existing);
    EXPECT_EQ(second->item, first->item);

    // A trash entry naming the project's content: the content goes back under it, the entry stays.
    change([&](CatalogData& data) { data.trash.push_back({5, project_}); });
    // Read after the edit that adds the trash entry, so the comparison below shows that the
    // restore itself commits nothing.
    const std::uint64_t revision = load_library_catalog(root_).value().envelope.catalog_revision;
    auto trashed = library_quarantine_restore_task(library_, project_.sha256, "project");
    ASSERT_TRUE(trashed.has_value()) << trashed.error();
    EXPECT_TRUE(trashed->duplicate);
    EXPECT_EQ(trashed->item, project_);
    EXPECT_EQ(read_file(blob_of(project_.sha256)), read_file(copy_of(project_)));
    const CatalogEnvelope now = load_library_catalog(root_).value().envelope;
    EXPECT_EQ(now.catalog_revision, revision);
    EXPECT_EQ(now.data.trash.back().item, project_);

    // The trash entry names this digest as a project, so asking for it as artwork contradicts the
    // catalog and is refused.
    EXPECT_EQ(library_quarantine_restore_task(library_, project_.sha256, "artwork").error(),
              "Recovery identity disagrees with the catalog");
    std::string edited = read_file(copy_of(artwork_));
    // One flipped bit keeps the length, and the restore still notices because it hashes the copy.
    // That the artwork is already back in the library does not skip the check.
    edited.back() ^= 1;
    write_file(copy_of(artwork_), edited);
    EXPECT_EQ(library_quarantine_restore_task(library_, artwork_.sha256, "artwork").error(),
              "Quarantined content does not match its original hash");
    EXPECT_EQ(names_in(root_ / "quarantine"), pairs);  // the quarantine keeps every copy and record

    // A digest must be in lower case and the kind spelled exactly, since the same text names files
    // in the store and the quarantine.
    EXPECT_TRUE(is_recovery_identity(project_.sha256, "project"));
    std::string upper = project_.sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_FALSE(is_recovery_identity(upper, "project"));
    EXPECT_FALSE(is_recovery_identity(project_.sha256, "Project"));
}

TEST_F(Recovery, AProjectNoEntryNamesIsSavedIntoRecovered) {
    // No item or trash entry names the project at this point, so the restore has to make a new
    // item instead of putting the content back under an old one.
    quarantine_two();
    auto restored = library_quarantine_restore_task(library_, project_.sha256, "project");
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_FALSE(restored->duplicate);
    EXPECT_EQ(restored->item.folder, "Recovered");
    EXPECT_EQ(restored->item.kind, "project");
    // The bytes are stored exactly as they were quarantined, which keeps them under their original
    // digest.
    EXPECT_EQ(read_file(blob_of(project_.sha256)), read_file(copy_of(project_)));
}

}  // namespace
}  // namespace corv::library_test
