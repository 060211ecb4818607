#include "library/library_backup_restore.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/allocation_failure_points.hpp"
#include "common/file_access.hpp"
#include "common/sha256.hpp"
#include "document/project_name.hpp"
#include "library/backup_archive_writer.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_file.hpp"
#include "library/intake_fixture.hpp"
#include "library/library_backup_export.hpp"
#include "library/library_integrity.hpp"
#include "library/thumbnail_store.hpp"
#include "library_fixture.hpp"
#include "support/gzip_member.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using library_test::LibraryFolder;
using library_test::names_in;
using library_test::read_file;
using library_test::sample_item;
using library_test::e_acute;
using library_test::emoji;
using library_test::solid_image;
using library_test::times;
using library_test::write_file;

// A tar entry as a hostile archive may hold it: any name, type flag and link target.
struct RawEntry {
    RawEntry(std::string entry_name, std::string entry_data, char entry_type = '0', std::string entry_link = {})
        : name(std::move(entry_name)), data(std::move(entry_data)), type(entry_type), link(std::move(entry_link)) {}
    std::string name;
    std::string data;
    char type;
    std::string link;
};

std::string raw_tar_header(const RawEntry& entry) {
    std::string header(512, '\0');
    std::memcpy(header.data(), entry.name.data(), std::min<std::size_t>(entry.name.size(), 100));
    std::memcpy(header.data() + 100, "0000644", 7);
    std::memcpy(header.data() + 108, "0000000", 7);
    std::memcpy(header.data() + 116, "0000000", 7);
    char size[13];
    std::snprintf(size, sizeof size, "%011llo", static_cast<unsigned long long>(entry.data.size()));
    std::memcpy(header.data() + 124, size, 11);
    std::memcpy(header.data() + 136, "00000000000", 11);
    header[156] = entry.type;
    std::memcpy(header.data() + 157, entry.link.data(), std::min<std::size_t>(entry.link.size(), 100));
    std::memcpy(header.data() + 257, "ustar\0" "00", 8);
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    char check[8];
    std::snprintf(check, sizeof check, "%06o", sum);
    std::memcpy(header.data() + 148, check, 7);
    return header;
}

std::string raw_tar(const std::vector<RawEntry>& entries) {
    std::string tar;
    for (const RawEntry& entry : entries) {
        tar += raw_tar_header(entry);
        tar += entry.data;
        tar.append((512 - entry.data.size() % 512) % 512, '\0');
    }
    tar.append(1024, '\0');
    return tar;
}


LibraryItem artwork_item(const std::string& id, const std::string& content) {
    LibraryItem item = sample_item(id, content);
    item.kind = "artwork";
    item.mime = "image/png";
    item.filename = "art.png";
    item.name = "Artwork " + id;
    item.folder = "Folder";
    return item;
}

// A catalog's file text with its checksum, as the library writes it.
std::string catalog_text(const CatalogData& data, std::uint64_t revision = 3) {
    CatalogEnvelope envelope;
    envelope.catalog_revision = revision;
    envelope.updated_at = 1'700'000'000'000;
    envelope.data = data;
    envelope.checksum_sha256 = catalog_data_checksum(data).value();
    return encode_catalog_envelope(envelope).value();
}

class LibraryBackupRestore : public LibraryFolder {
public:
    void SetUp() override {
        LibraryFolder::SetUp();
        scratch_ = root_.parent_path() / (root_.filename().string() + "-scratch");
        fs::remove_all(scratch_);
        fs::create_directories(scratch_);
        red_ = solid_image("png", 12, 9, 200, 10, 10);
        green_ = solid_image("png", 12, 9, 10, 200, 10);
        blue_ = solid_image("png", 12, 9, 10, 10, 200);
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }

    // An archive of these entries, written to the scratch folder.
    fs::path archive_of(const std::vector<RawEntry>& entries, const std::string& name = "hostile.tar.gz") {
        const fs::path path = scratch_ / name;
        write_file(path, test::gzip_member(raw_tar(entries)));
        return path;
    }
    // The entries of a well-formed backup of `data` whose files are `blobs`.
    static std::vector<RawEntry> backup_entries(const CatalogData& data, const std::vector<std::string>& blobs) {
        return backup_entries_of(catalog_text(data), blobs);
    }
    // The same with the catalog entry's text given.
    static std::vector<RawEntry> backup_entries_of(const std::string& catalog, const std::vector<std::string>& blobs) {
        std::vector<BackupBlobRecord> records;
        std::vector<RawEntry> entries;
        for (const std::string& blob : blobs) {
            records.push_back({blob.size(), sha256_hex(blob)});
            entries.push_back({backup_blob_entry_name(sha256_hex(blob)), blob});
        }
        entries.insert(entries.begin(), {{"backup-manifest.json", write_backup_manifest(records, catalog, 5)},
                                         {"catalog.v1.json", catalog}});
        return entries;
    }
    // What a failed restore must leave as it was.
    std::vector<std::string> library_state() const {
        std::vector<std::string> state = names_in(commits_folder());
        for (const auto& entry : fs::recursive_directory_iterator(root_)) state.push_back(entry.path().string());
        std::sort(state.begin(), state.end());
        return state;
    }
    bool staging_left() const {
        for (const std::string& name : names_in(root_)) {
            if (name.starts_with(".restore-")) return true;
        }
        return false;
    }
    std::expected<BackupRestoreReport, std::string> restore(const fs::path& archive) {
        return restore_library_backup_archive(library_, archive);
    }
    static std::string report(const std::expected<BackupRestoreReport, std::string>& r) {
        return r ? backup_restore_report_json(*r) : "failed: " + r.error();
    }

    fs::path scratch_;
    std::string red_, green_, blue_;
};

TEST_F(LibraryBackupRestore, AnExportedLibraryMergesIntoAnotherAndOnlyOnce) {
    // The source library: three live artworks and one trashed one, backed up by the export.
    LibraryHandle source;
    source.root = scratch_ / "source";
    fs::create_directories(source.root);
    const std::string trashed = solid_image("png", 12, 9, 1, 2, 3);
    {
        auto loaded = load_library_catalog(source.root).value();
        for (const auto& [id, content] : {std::pair{"art-r", red_}, {"art-g", green_}, {"art-b", blue_}}) {
            loaded.envelope.data.items.push_back(artwork_item(id, content));
            ASSERT_TRUE(store_blob(source.root, sha256_hex(content), content, kLibraryBlobLimit, 0));
        }
        loaded.envelope.data.items[1].origin = "collection";
        loaded.envelope.data.trash.push_back({1'700'000'000'900, artwork_item("art-t", trashed)});
        ASSERT_TRUE(store_blob(source.root, sha256_hex(trashed), trashed, kLibraryBlobLimit, 0));
        ASSERT_TRUE(commit_next_revision(source, loaded.envelope));
    }
    const fs::path archive = scratch_ / "backup.tar.gz";
    ASSERT_TRUE(export_library_backup(source, archive).has_value());

    EXPECT_EQ(report(restore(archive)), R"({"imported":3,"skippedExisting":0,"verifiedBlobs":3})");
    auto loaded = load_library_catalog(root_).value();
    const auto& items = loaded.envelope.data.items;
    ASSERT_EQ(items.size(), 3u);
    const auto original = load_library_catalog(source.root).value().envelope.data.items;
    for (std::size_t i = 0; i < 3; ++i) {
        LibraryItem expected = original[i];
        expected.origin = "personal";
        EXPECT_EQ(items[i], expected) << "ids, names, folders, times and revisions kept";
        EXPECT_EQ(read_file(*blob_path(root_, items[i].sha256)), read_file(*blob_path(source.root, items[i].sha256)));
        EXPECT_TRUE(fs::exists(*thumbnail_path(root_, items[i].sha256)));
    }
    EXPECT_TRUE(loaded.envelope.data.trash.empty());
    EXPECT_FALSE(fs::exists(*blob_path(root_, sha256_hex(trashed)))) << "a file only the trash names is dropped";
    EXPECT_FALSE(staging_left());

    const auto commits = commit_names();
    EXPECT_EQ(report(restore(archive)), R"({"imported":0,"skippedExisting":3,"verifiedBlobs":3})");
    EXPECT_EQ(commit_names(), commits) << "nothing imported, nothing committed";
    EXPECT_FALSE(staging_left());

    // A thumbnail gone while its stored file stays comes back as the backup's own; the others stay.
    const fs::path gone = *thumbnail_path(root_, items[0].sha256);
    const std::string thumbnail = read_file(gone);
    const std::string other = read_file(*thumbnail_path(root_, items[1].sha256));
    fs::remove(gone);
    EXPECT_EQ(report(restore(archive)), R"({"imported":0,"skippedExisting":3,"verifiedBlobs":3})");
    EXPECT_EQ(read_file(gone), thumbnail);
    EXPECT_EQ(read_file(*thumbnail_path(root_, items[1].sha256)), other);
    EXPECT_FALSE(staging_left());
}

// A library folder is made by the first thing that writes to it; a restore that stages nothing
// (a backup of the trash alone, or of nothing) must still make it before it takes the lock. Made by
// a restore, it is as private as the one the program makes at start, whatever the umask.
TEST_F(LibraryBackupRestore, ABackupRestoresIntoALibraryNotYetMadeWhichItMakesPrivate) {
    CatalogData trash_only;
    trash_only.trash = {{1, artwork_item("art-r", red_)}};
    CatalogData one_item;
    one_item.items = {artwork_item("art-g", green_)};
    const struct {
        const char* name;
        std::vector<RawEntry> entries;
        const char* report;
    } cases[] = {
        {"the trash alone", backup_entries(trash_only, {red_}), R"({"imported":0,"skippedExisting":0,"verifiedBlobs":0})"},
        {"nothing", backup_entries(CatalogData{}, {}), R"({"imported":0,"skippedExisting":0,"verifiedBlobs":0})"},
        {"an item", backup_entries(one_item, {green_}), R"({"imported":1,"skippedExisting":0,"verifiedBlobs":1})"},
    };
    const mode_t old_mask = ::umask(022);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LibraryHandle fresh;
        fresh.root = scratch_ / "not-yet-made";
        fs::remove_all(fresh.root);
        const auto restored = restore_library_backup_archive(fresh, archive_of(c.entries));
        EXPECT_EQ(report(restored), c.report);
        EXPECT_TRUE(load_library_catalog(fresh.root).has_value());
        struct stat info {};
        ASSERT_EQ(::lstat(fresh.root.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
    }
    ::umask(old_mask);
}

// Files no live item needs are only proved; the ones live items need are kept whichever order
// the archive gives the catalog and the files in, and whichever catalog entry comes last.
TEST_F(LibraryBackupRestore, LiveItemsKeepTheirFilesWhateverTheEntryOrder) {
    CatalogData live;
    live.items = {artwork_item("art-r", red_), artwork_item("art-g", green_)};
    live.trash = {{1, artwork_item("art-t", blue_)}};
    CatalogData trash_only;
    trash_only.trash = {{1, artwork_item("art-r", red_)}, {2, artwork_item("art-g", green_)}};
    const std::vector<RawEntry> normal = backup_entries(live, {red_, green_, blue_});
    const RawEntry manifest = normal[0];
    const RawEntry catalog = normal[1];
    const std::vector<RawEntry> files(normal.begin() + 2, normal.end());
    const auto join = [](std::initializer_list<std::vector<RawEntry>> parts) {
        std::vector<RawEntry> all;
        for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
        return all;
    };
    const struct {
        const char* name;
        std::vector<RawEntry> entries;
    } cases[] = {
        {"as the export writes it", normal},
        {"files before the catalog", join({{manifest}, files, {catalog}})},
        {"a trash-only catalog replaced after the files", join({{manifest, {"catalog.v1.json", catalog_text(trash_only)}}, files, {catalog}})},
        {"a file repeated after the catalog that needs it", join({normal, {files[0]}})},
        {"a newer manifest replaced after the files",
         join({{{"backup-manifest.json", R"({"schema":2,"format":"CorvensteadPersonalLibraryBackup"})"}, catalog}, files,
               {manifest}})},
        {"a newer catalog replaced after the files",
         join({{manifest, {"catalog.v1.json", R"({"schemaVersion":2})"}}, files, {catalog}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root_);
        fs::create_directories(root_);
        EXPECT_EQ(report(restore(archive_of(c.entries))), R"({"imported":2,"skippedExisting":0,"verifiedBlobs":2})");
        for (const std::string& content : {red_, green_}) {
            EXPECT_EQ(read_file(*blob_path(root_, sha256_hex(content))), content);
            EXPECT_TRUE(fs::exists(*thumbnail_path(root_, sha256_hex(content))));
        }
        EXPECT_FALSE(fs::exists(*blob_path(root_, sha256_hex(blue_)))) << "the trash's file is dropped";
        EXPECT_FALSE(staging_left());
    }

    // A file only the trash names is proved all the same.
    std::vector<RawEntry> damaged = normal;
    damaged[4].data[0] ^= 1;
    EXPECT_EQ(report(restore(archive_of(damaged))),
              "failed: Backup blob " + sha256_hex(blue_) + " failed SHA-256 verification");
    EXPECT_FALSE(staging_left());
}

TEST_F(LibraryBackupRestore, ItemsTheLibraryHasAreSkippedAndTheRestCleaned) {
    // The library already has a red artwork and an item "art-busy".
    change([&](CatalogData& data) {
        data.items = {artwork_item("art-live", red_), artwork_item("art-busy", green_)};
    });
    ASSERT_TRUE(store_blob(root_, sha256_hex(red_), red_, kLibraryBlobLimit, 0));
    ASSERT_TRUE(store_blob(root_, sha256_hex(green_), green_, kLibraryBlobLimit, 0));
    const std::string other = solid_image("png", 7, 5, 9, 9, 9);
    const std::string project = library_test::sample_project(3, "Restored");
    CatalogData data;
    data.items = {
        artwork_item("art-other-id", red_),  // the live red one's content under another id: present
        artwork_item("art-busy", other),     // a live id with other content: present, its file stored
        artwork_item("art-b1", blue_),       // an item and its duplicate: both imported
        artwork_item("art-b2", blue_),
        artwork_item("a b", solid_image("png", 3, 3, 1, 1, 1)),  // an id no command could name
        sample_item("prj-named", project),
    };
    data.items[4].name = "Bell\x07 here";
    data.items[5].name = "\x01\x02";
    data.trash = {{1, artwork_item("art-trashed", solid_image("png", 2, 2))}};
    std::vector<std::string> blobs = {red_, other, blue_, solid_image("png", 3, 3, 1, 1, 1), project};
    const auto commits = commit_names().size();

    EXPECT_EQ(report(restore(archive_of(backup_entries(data, blobs)))),
              R"({"imported":4,"skippedExisting":2,"verifiedBlobs":6})");
    const auto items = load_library_catalog(root_).value().envelope.data.items;
    ASSERT_EQ(items.size(), 6u);
    EXPECT_EQ(items[2].id, "art-b1");
    EXPECT_EQ(items[3].id, "art-b2");
    EXPECT_EQ(items[4].id.rfind("art-", 0), 0u);
    EXPECT_NE(items[4].id, "a b");
    EXPECT_EQ(items[4].name, "Bell here");
    EXPECT_EQ(items[5].id, "prj-named");
    EXPECT_EQ(items[5].name, "Untitled Project");
    EXPECT_TRUE(fs::exists(*blob_path(root_, sha256_hex(other)))) << "a skipped item's file is stored all the same";
    EXPECT_TRUE(fs::exists(*thumbnail_path(root_, sha256_hex(other))));
    EXPECT_EQ(commit_names().size(), commits + 1) << "one commit";

    // Nothing live in the archive: nothing imported, nothing committed.
    CatalogData trash_only;
    trash_only.trash = data.trash;
    for (const CatalogData& none : {trash_only, CatalogData{}}) {
        const auto before = commit_names();
        EXPECT_EQ(report(restore(archive_of(backup_entries(none, {})))),
                  R"({"imported":0,"skippedExisting":0,"verifiedBlobs":0})");
        EXPECT_EQ(commit_names(), before);
    }
}

// The project opened from a project entry takes the entry's name, so a backup's project names
// (an older program's, or edited in the archive) come back cut on a character boundary to what a
// project's name holds; every item still comes back, and an artwork's name stays as it was.
TEST_F(LibraryBackupRestore, ProjectNamesComeBackCutToAProjectNamesBytes) {
    struct Case {
        const char* what;
        std::string kind;
        std::string name;
        std::string restored;
    };
    const std::vector<Case> cases = {
        {"a project name of 160 bytes", "project", times("a", 40) + times(e_acute, 60),
         times("a", 40) + times(e_acute, 60)},
        {"two-byte letters", "project", times(e_acute, 100), times(e_acute, 80)},
        {"four-byte letters", "project", times(emoji, 100), times(emoji, 40)},
        {"the cut at a space drops it", "project", times(e_acute, 79) + " " + times(e_acute, 20), times(e_acute, 79)},
        {"an artwork's name", "artwork", times(e_acute, 100), times(e_acute, 100)},
    };
    CatalogData data;
    std::vector<std::string> blobs;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string id = "item-" + std::to_string(i);
        if (cases[i].kind == "project") {
            blobs.push_back(library_test::sample_project(3, id));
            data.items.push_back(sample_item("prj-" + id, blobs.back()));
        } else {
            blobs.push_back(solid_image("png", 4, 4, static_cast<std::uint8_t>(i), 1, 1));
            data.items.push_back(artwork_item("art-" + id, blobs.back()));
        }
        data.items.back().name = cases[i].name;
    }

    EXPECT_EQ(report(restore(archive_of(backup_entries(data, blobs)))),
              R"({"imported":5,"skippedExisting":0,"verifiedBlobs":5})");
    const auto items = load_library_catalog(root_).value().envelope.data.items;
    ASSERT_EQ(items.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(items[i].name, cases[i].restored) << cases[i].what;
        EXPECT_EQ(items[i].id, data.items[i].id) << cases[i].what;
        if (cases[i].kind == "project") {
            EXPECT_LE(items[i].name.size(), kMaxProjectNameBytes) << cases[i].what;
        }
    }
}

// A backup holds the content a damaged stored file should have: the restore puts it back, even for
// an item it skips, and keeps the damaged file in the quarantine.
TEST_F(LibraryBackupRestore, ADamagedStoredFileIsReplacedByTheBackupsContent) {
    change([&](CatalogData& data) { data.items = {artwork_item("art-live", red_)}; });
    const fs::path blob = *blob_path(root_, sha256_hex(red_));
    const std::string damaged = red_.substr(0, red_.size() - 1);
    write_file(blob, damaged);
    CatalogData data;
    data.items = {artwork_item("art-live", red_)};
    EXPECT_EQ(report(restore(archive_of(backup_entries(data, {red_})))),
              R"({"imported":0,"skippedExisting":1,"verifiedBlobs":1})");
    EXPECT_EQ(read_file(blob), red_);
    const QuarantinePaths kept = quarantine_paths(root_, sha256_hex(red_), sha256_hex(damaged)).value();
    EXPECT_EQ(read_file(kept.blob), damaged);
    EXPECT_TRUE(fs::exists(kept.record));
    EXPECT_FALSE(staging_left());
}

// The integrity check only reports an item whose stored file has gone; a backup made before puts
// the file back, for the item it skips as present, and the next check finds the library sound.
TEST_F(LibraryBackupRestore, AMissingStoredFileComesBackFromTheBackup) {
    change([&](CatalogData& data) { data.items = {artwork_item("art-live", red_)}; });
    ASSERT_TRUE(store_blob(root_, sha256_hex(red_), red_, kLibraryBlobLimit, 0));
    const fs::path blob = *blob_path(root_, sha256_hex(red_));
    fs::remove(blob);
    auto before = library_verify_integrity_task(library_, true);
    ASSERT_TRUE(before.has_value()) << before.error();
    EXPECT_EQ(before->missing_blobs, std::vector<std::string>{"art-live"});
    EXPECT_FALSE(fs::exists(blob));

    CatalogData data;
    data.items = {artwork_item("art-live", red_)};
    EXPECT_EQ(report(restore(archive_of(backup_entries(data, {red_})))),
              R"({"imported":0,"skippedExisting":1,"verifiedBlobs":1})");
    EXPECT_EQ(read_file(blob), red_);
    auto after = library_verify_integrity_task(library_, true);
    ASSERT_TRUE(after.has_value()) << after.error();
    EXPECT_TRUE(after->ok);
    EXPECT_TRUE(after->missing_blobs.empty());
}

// A folder where the stored file should be is renamed aside, whole, for the backup's content.
TEST_F(LibraryBackupRestore, AFolderAtTheStoredFilesPlaceMakesWayForTheBackupsContent) {
    change([&](CatalogData& data) { data.items = {artwork_item("art-live", red_)}; });
    const fs::path blob = *blob_path(root_, sha256_hex(red_));
    fs::remove(blob);
    write_file(blob / "inside.txt", "kept");
    CatalogData data;
    data.items = {artwork_item("art-live", red_)};
    EXPECT_EQ(report(restore(archive_of(backup_entries(data, {red_})))),
              R"({"imported":0,"skippedExisting":1,"verifiedBlobs":1})");
    EXPECT_EQ(read_file(blob), red_);
    std::vector<std::string> aside;
    for (const std::string& name : names_in(blob.parent_path())) {
        if (name != blob.filename().string()) aside.push_back(name);
    }
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with(blob.filename().string() + ".set-aside-")) << aside[0];
    EXPECT_EQ(read_file(blob.parent_path() / aside[0] / "inside.txt"), "kept");
    EXPECT_FALSE(staging_left());
}

// A duplicated item shares its file with the one it was made from: a backup of both restores both,
// with their own names and folders, while content the library held before under an id of its own
// still counts as present.
TEST_F(LibraryBackupRestore, AnItemAndItsDuplicateBothComeBack) {
    CatalogData data;
    data.items = {artwork_item("art-logo", red_), artwork_item("art-logo-copy", red_), artwork_item("art-g", green_)};
    data.items[1].name = "Logo for the club";
    data.items[1].folder = "Club";
    data.items[1].favorite = true;
    const fs::path archive = archive_of(backup_entries(data, {red_, green_}));

    EXPECT_EQ(report(restore(archive)), R"({"imported":3,"skippedExisting":0,"verifiedBlobs":3})");
    auto items = load_library_catalog(root_).value().envelope.data.items;
    ASSERT_EQ(items.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(items[i], data.items[i]) << "nothing came back different";

    EXPECT_EQ(report(restore(archive)), R"({"imported":0,"skippedExisting":3,"verifiedBlobs":3})")
        << "a second restore finds every id";

    // Another library, holding one item and its content.
    const auto library_holding = [&](const LibraryItem& item, const std::string& content) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        change([&](CatalogData& held) { held.items = {item}; });
        ASSERT_TRUE(store_blob(root_, sha256_hex(content), content, kLibraryBlobLimit, 0));
    };

    // A library that already holds the red content under an id of its own.
    library_holding(artwork_item("art-mine", red_), red_);
    EXPECT_EQ(report(restore(archive)), R"({"imported":1,"skippedExisting":2,"verifiedBlobs":3})");
    items = load_library_catalog(root_).value().envelope.data.items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1].id, "art-g");

    // A library that still holds the item under its own id but lost the duplicate: the item stands
    // for itself alone, and the duplicate comes back, once.
    library_holding(data.items[0], red_);
    EXPECT_EQ(report(restore(archive)), R"({"imported":2,"skippedExisting":1,"verifiedBlobs":3})");
    items = load_library_catalog(root_).value().envelope.data.items;
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[1], data.items[1]) << "the duplicate with its own name, folder and star";
    EXPECT_EQ(items[2], data.items[2]);
    EXPECT_EQ(report(restore(archive)), R"({"imported":0,"skippedExisting":3,"verifiedBlobs":3})");

    // A held item under one of the backup's ids but with other content is not that item: its content
    // still counts as present for the backup's other items.
    library_holding(artwork_item("art-logo", green_), green_);
    EXPECT_EQ(report(restore(archive)), R"({"imported":1,"skippedExisting":2,"verifiedBlobs":3})");
    items = load_library_catalog(root_).value().envelope.data.items;
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[1], data.items[1]);

    // An item whose id no command could name comes back under a new one beside its duplicate, and
    // a second restore, which names it anew again, finds its content held under an id of no item
    // of the backup: it is not brought back twice.
    fs::remove_all(root_);
    fs::create_directories(root_);
    CatalogData renamed;
    renamed.items = {artwork_item("a b", red_), artwork_item("art-logo-copy", red_)};
    const fs::path renamed_archive = archive_of(backup_entries(renamed, {red_}), "renamed.tar.gz");
    EXPECT_EQ(report(restore(renamed_archive)), R"({"imported":2,"skippedExisting":0,"verifiedBlobs":2})");
    EXPECT_EQ(report(restore(renamed_archive)), R"({"imported":0,"skippedExisting":2,"verifiedBlobs":2})");
    EXPECT_EQ(load_library_catalog(root_).value().envelope.data.items.size(), 2u);
}

// Hostile or damaged archives: each refused with its sentence before the library is touched.
TEST_F(LibraryBackupRestore, EveryHostileArchiveIsRefusedAndTheLibraryStays) {
    change([&](CatalogData& data) { data.items = {artwork_item("art-live", red_)}; });
    ASSERT_TRUE(store_blob(root_, sha256_hex(red_), red_, kLibraryBlobLimit, 0));
    CatalogData one;
    one.items = {artwork_item("art-g", green_)};
    const std::vector<RawEntry> good = backup_entries(one, {green_});
    const std::string hash = sha256_hex(green_);
    const auto with = [&](std::vector<RawEntry> extra) {
        std::vector<RawEntry> entries = good;
        entries.insert(entries.end(), extra.begin(), extra.end());
        return entries;
    };
    const auto replaced = [&](std::size_t index, RawEntry entry) {
        std::vector<RawEntry> entries = good;
        entries[index] = std::move(entry);
        return entries;
    };
    // The catalog's header damaged: the manifest before it reads well, its own checksum fails.
    const auto damaged_second_header = [&] {
        std::string tar = raw_tar(good);
        tar[512 + (good[0].data.size() + 511) / 512 * 512] ^= 0x20;
        write_file(scratch_ / "x.gz", test::gzip_member(tar));
        return scratch_ / "x.gz";
    };
    const auto manifest_with = [&](const std::function<void(nlohmann::json&)>& edit) {
        nlohmann::json manifest = nlohmann::json::parse(good[0].data);
        edit(manifest);
        return replaced(0, {"backup-manifest.json", manifest.dump()});
    };
    CatalogData edited = one;
    edited.items[0].name = "Edited";
    CatalogData longer = one;
    longer.items[0].bytes += 1;

    struct Case {
        std::string name;
        std::function<fs::path()> archive;
        std::string sentence;
    };
    const std::string corrupt = "Corrupt entry inside backup archive";
    const std::string unsafe = "Backup archive contains unsafe non-file entry (symlink/special rejected)";
    const std::string traversal = "Path traversal or absolute path rejected";
    std::vector<Case> cases = {
        {"not gzip", [&] { write_file(scratch_ / "x.gz", "plain text, not a backup"); return scratch_ / "x.gz"; }, corrupt},
        {"empty file", [&] { write_file(scratch_ / "x.gz", ""); return scratch_ / "x.gz"; }, corrupt},
        {"bare tar", [&] { write_file(scratch_ / "x.gz", raw_tar(good)); return scratch_ / "x.gz"; }, corrupt},
        {"gzip of an empty tar", [&] { return archive_of({}); }, "Backup manifest missing"},
        {"damaged later header", damaged_second_header, corrupt},
        {"symbolic link", [&] { return archive_of(with({{"link", "", '2', "catalog.v1.json"}})); }, unsafe},
        {"hard link", [&] { return archive_of(with({{"hard", "", '1', "catalog.v1.json"}})); }, unsafe},
        {"directory", [&] { return archive_of(with({{"blobs/", "", '5'}})); }, unsafe},
        {"parent component", [&] { return archive_of(with({{"../x", "x"}})); }, traversal},
        {"absolute", [&] { return archive_of(with({{"/abs", "x"}})); }, traversal},
        {"dot component", [&] { return archive_of(with({{"./catalog.v1.json", good[1].data}})); }, traversal},
        {"drive", [&] { return archive_of(with({{"C:\\x", "x"}})); }, traversal},
        {"five components", [&] { return archive_of(with({{"a/b/c/d/e", "x"}})); }, "Invalid archive entry depth"},
        {"declared too large", [&] { return archive_of(with({{"blobs/x.bin", std::string(60'000'001, '\0')}})); },
         "Backup entry exceeds maximum allowed file size"},
        {"letter case", [&] { return archive_of(with({{"Catalog.v1.json", "x"}})); },
         "Unexpected file in backup archive: Catalog.v1.json"},
        {"other file", [&] { return archive_of(with({{"notes.txt", "x"}})); }, "Unexpected file in backup archive: notes.txt"},
        {"blob folder", [&] { return archive_of(with({{"blobs/ab/" + hash + ".bin", green_}})); },
         "Backup blob has invalid hash name"},
        {"upper-case hash", [&] { return archive_of(with({{"blobs/" + std::string(64, 'A') + ".bin", "x"}})); },
         "Backup blob has invalid hash name"},
        {"blob not its name", [&] { return archive_of(with({{"blobs/" + sha256_hex("other") + ".bin", "x"}})); },
         "Backup blob " + sha256_hex("other") + " failed SHA-256 verification"},
        {"schema 2", [&] { return archive_of(manifest_with([](nlohmann::json& m) { m["schema"] = 2; })); },
         "Unsupported backup archive format"},
        {"schema 1.0", [&] { return archive_of(manifest_with([](nlohmann::json& m) { m["schema"] = 1.0; })); },
         "Unsupported backup archive format"},
        {"other format", [&] { return archive_of(manifest_with([](nlohmann::json& m) { m["format"] = "Other"; })); },
         "Unsupported backup archive format"},
        {"manifest array", [&] { return archive_of(replaced(0, {"backup-manifest.json", "[1]"})); },
         "Unsupported backup archive format"},
        {"manifest not JSON", [&] { return archive_of(replaced(0, {"backup-manifest.json", "{"})); },
         "Invalid backup manifest JSON"},
        {"catalog edited", [&] { return archive_of(replaced(1, {"catalog.v1.json", catalog_text(edited)})); },
         "Backup catalog checksum mismatch"},
        {"no catalog",
         [&] { return archive_of({good[0], good[2]}); }, "Backup catalog missing"},
        {"item's file absent", [&] { return archive_of({good[0], good[1]}); }, "Backup missing blob for item art-g"},
        {"item's file of another length",
         [&] { return archive_of(backup_entries(longer, {green_})); }, "Backup blob mismatch for item art-g"},
    };
    const auto before = library_state();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto refused = restore(c.archive());
        EXPECT_EQ(report(refused), "failed: " + c.sentence);
        EXPECT_EQ(library_state(), before);
        EXPECT_FALSE(staging_left());
    }
    EXPECT_EQ(report(restore(scratch_ / "none.tar.gz")).rfind("failed: Cannot open backup archive: ", 0), 0u);

    // A blob entry named with a backslash is a blob like any other.
    std::vector<RawEntry> backslash = good;
    backslash[2].name = "blobs\\" + hash + ".bin";
    EXPECT_EQ(report(restore(archive_of(backslash))), R"({"imported":1,"skippedExisting":0,"verifiedBlobs":1})");
}

// A newer program's backup, or one of another format, is refused by its manifest or catalog
// before a file is staged: on a full disk, and where no staging folder could be made at all, it
// gets its own sentence, not a complaint about the disk.
TEST_F(LibraryBackupRestore, ABackupRefusedByItsManifestOrCatalogStagesNothing) {
    CatalogData one;
    one.items = {artwork_item("art-g", green_)};
    const std::vector<RawEntry> good = backup_entries(one, {green_});
    std::string newer_catalog = catalog_text(one);
    newer_catalog.replace(newer_catalog.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
    const auto manifest_with = [&](const std::function<void(nlohmann::json&)>& edit) {
        std::vector<RawEntry> entries = good;
        nlohmann::json manifest = nlohmann::json::parse(good[0].data);
        edit(manifest);
        entries[0] = {"backup-manifest.json", manifest.dump()};
        return entries;
    };
    struct Case {
        const char* what;
        std::vector<RawEntry> entries;
        std::string sentence;
    };
    const Case cases[] = {
        {"manifest of schema 2", manifest_with([](nlohmann::json& m) { m["schema"] = 2; }),
         "Unsupported backup archive format"},
        {"manifest of another format", manifest_with([](nlohmann::json& m) { m["format"] = "Other"; }),
         "Unsupported backup archive format"},
        {"catalog of schema 2", backup_entries_of(newer_catalog, {green_}),
         "Library catalog schema v2 is newer than this Corvenstead version"},
        {"catalog not the manifest's", manifest_with([](nlohmann::json& m) { m["catalogSha256"] = std::string(64, '0'); }),
         "Backup catalog checksum mismatch"},
    };
    const fs::path in_a_file = scratch_ / "a-file";
    write_file(in_a_file, "not a folder");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path archive = archive_of(c.entries);
        const std::string expected = "failed: " + c.sentence;

        const int status = library_test::in_child_with_file_size_limit(0, [&] {
            const std::string got = report(restore(archive));
            if (got == expected) return 0;
            std::fprintf(stderr, "%s\n", got.c_str());
            return 1;
        });
        EXPECT_EQ(status, 0) << "refused for another reason on a full disk";
        EXPECT_FALSE(staging_left());

        LibraryHandle nowhere;
        nowhere.root = in_a_file / "library";
        EXPECT_EQ(report(restore_library_backup_archive(nowhere, archive)), expected);
    }
}

// The archive comes from the file dialog: a link the user picked there is read as the file it
// names, and what it names must still be a regular file.
TEST_F(LibraryBackupRestore, APickedLinkIsRestoredAsTheArchiveItNames) {
    CatalogData one;
    one.items = {artwork_item("art-g", green_)};
    const fs::path archive = archive_of(backup_entries(one, {green_}), "backup.tar.gz");
    fs::create_directory(scratch_ / "folder");
    ASSERT_EQ(::mkfifo((scratch_ / "fifo").c_str(), 0600), 0);
    struct Case {
        const char* link;
        fs::path target;
        std::string result;
    };
    const std::vector<Case> cases = {
        {"to-folder", scratch_ / "folder", "failed: Cannot open backup archive: " + system_error_text(EINVAL)},
        {"to-fifo", scratch_ / "fifo", "failed: Cannot open backup archive: " + system_error_text(EINVAL)},
        {"dangling", scratch_ / "gone.tar.gz", "failed: Cannot open backup archive: " + system_error_text(ENOENT)},
        {"to-archive", archive, R"({"imported":1,"skippedExisting":0,"verifiedBlobs":1})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        fs::create_symlink(c.target, scratch_ / c.link);
        EXPECT_EQ(report(restore(scratch_ / c.link)), c.result);
        EXPECT_FALSE(staging_left());
    }
    EXPECT_EQ(load_library_catalog(root_).value().envelope.data.items.size(), 1u);
}

TEST_F(LibraryBackupRestore, TenThousandEntriesAtMost) {
    CatalogData none;
    std::vector<RawEntry> entries = backup_entries(none, {});
    // A later entry of a name replaces an earlier one, so repeats are valid entries.
    while (entries.size() < 10'000) entries.push_back(entries[0]);
    EXPECT_EQ(report(restore(archive_of(entries))), R"({"imported":0,"skippedExisting":0,"verifiedBlobs":0})");
    entries.push_back(entries[0]);
    EXPECT_EQ(report(restore(archive_of(entries))), "failed: Backup archive exceeds maximum entry limit");
    EXPECT_FALSE(staging_left());
}

TEST(RestoreRules, FreeSpaceAndEntryPaths) {
    constexpr std::uint64_t kReserve = 256ull * 1024 * 1024;
    const std::tuple<std::uint64_t, std::uint64_t, bool> room[] = {
        {kReserve, 0, true},           {kReserve - 1, 0, false},      {kReserve + 100, 100, true},
        {kReserve + 99, 100, false},   {UINT64_MAX, UINT64_MAX, true}, {0, 0, false},
        {UINT64_MAX - 1, UINT64_MAX, false},
    };
    for (const auto& [free, declared, fits] : room) EXPECT_EQ(restore_has_room(free, declared), fits) << free << " " << declared;

    const std::pair<const char*, std::optional<std::string>> paths[] = {
        {"catalog.v1.json", std::nullopt},
        {"a/b/c/d", std::nullopt},
        {"a\\b", std::nullopt},
        {"a/b/c/d/e", "Invalid archive entry depth"},
        {"a//b", "Path traversal or absolute path rejected"},
        {"\\abs", "Path traversal or absolute path rejected"},
        {"d:", "Path traversal or absolute path rejected"},
        {"x/C:", std::nullopt},
        {"a/..", "Path traversal or absolute path rejected"},
    };
    for (const auto& [path, fault] : paths) EXPECT_EQ(backup_entry_path_fault(path), fault) << path;
}

// Two stored files no item names, 60,000,000 bytes each: restored through the staging folder in a
// child process whose resident memory grows far less than either file.
TEST_F(LibraryBackupRestore, LargeEntriesStreamThroughBoundedMemory) {
    const fs::path archive = scratch_ / "large.tar.gz";
    {
        UniqueFd file(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        auto writer = BackupArchiveWriter::open(file.get()).value();
        CatalogData none;
        const std::string catalog = catalog_text(none);
        std::vector<BackupBlobRecord> records;
        std::vector<std::pair<std::string, char>> blobs;
        for (const char fill : {'\x11', '\x22'}) {
            Sha256Hasher hasher;
            const std::string piece(1'000'000, fill);
            for (int i = 0; i < 60; ++i) hasher.update(piece);
            blobs.emplace_back(hasher.finish_hex().value(), fill);
            records.push_back({60'000'000, blobs.back().first});
        }
        ASSERT_TRUE(writer.add_entry("backup-manifest.json", write_backup_manifest(records, catalog, 1)));
        ASSERT_TRUE(writer.add_entry("catalog.v1.json", catalog));
        for (const auto& [digest, fill] : blobs) {
            ASSERT_TRUE(writer.begin_entry(backup_blob_entry_name(digest), 60'000'000));
            const std::string piece(1'000'000, fill);
            for (int i = 0; i < 60; ++i) ASSERT_TRUE(writer.write(piece));
            ASSERT_TRUE(writer.end_entry());
        }
        ASSERT_TRUE(writer.finish());
    }
    const auto peak_kb = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
        }
        return -1L;
    };
    const int status = library_test::in_child([&] {
        const long before = peak_kb();
        const auto restored = restore_library_backup_archive(library_, archive);
        if (!restored || backup_restore_report_json(*restored) != R"({"imported":0,"skippedExisting":0,"verifiedBlobs":0})") {
            return 2;
        }
        return peak_kb() - before < 64 * 1024 ? 0 : 3;
    });
    EXPECT_EQ(status, 0) << "2: the restore failed, 3: memory grew past 64 MiB";
    EXPECT_FALSE(staging_left());
    EXPECT_FALSE(fs::exists(root_ / "blobs")) << "files no item names are dropped";
}

TEST_F(LibraryBackupRestore, AbandonedStagingFoldersGoAfterADay) {
    fs::create_directories(root_ / ".restore-old01" / "x");
    fs::create_directories(root_ / ".restore-new01");
    fs::last_write_time(root_ / ".restore-old01", fs::file_time_type::clock::now() - std::chrono::hours(25));
    EXPECT_EQ(report(restore(archive_of(backup_entries(CatalogData{}, {})))),
              R"({"imported":0,"skippedExisting":0,"verifiedBlobs":0})");
    EXPECT_FALSE(fs::exists(root_ / ".restore-old01"));
    EXPECT_TRUE(fs::exists(root_ / ".restore-new01")) << "a younger one may belong to another window's restore";
}

// The look for abandoned staging folders lists the library folder before anything is staged, and the
// staging folder goes with a failed restore: one that finds no memory for an entry fails the restore,
// ends no process and leaves no staging folder. Run again and again in a child process, failing its
// first allocation, then its second, and so on, on an archive that is none, so that the restore fails
// soon after.
TEST_F(LibraryBackupRestore, ARestoreFailingAtAnyAllocationBeforeItsArchiveIsReadEndsNothing) {
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizers' own allocator does not come through this program's";
#endif
    // Entries for the look to pass over: a younger staging folder it keeps, and a file.
    fs::create_directories(root_ / ".restore-new01");
    write_file(root_ / "left.txt", "left");
    const fs::path archive = scratch_ / "none.tar.gz";
    write_file(archive, "not an archive");
    const std::vector<std::string> before = names_in(root_);
    const std::string expected = report(restore(archive));
    ASSERT_TRUE(expected.starts_with("failed: ")) << expected;
    ASSERT_EQ(names_in(root_), before) << "the staging folder goes with the failed restore";

    constexpr int kStagingLeft = 5;  // a restore that answered left its staging folder behind
    const test::AllocationSweep sweep = test::sweep_allocation_failures([&](long allocation) {
        // A child ended inside the staging folder's removal left it: it is not this run's.
        for (const std::string& name : names_in(root_)) {
            if (name.starts_with(".restore-") && name != ".restore-new01") fs::remove_all(root_ / name);
        }
        if (!test::attempt_with_allocation_failing(allocation, [&] { (void)restore(archive); }))
            return test::kAllocationNotReached;
        return names_in(root_) == before ? 0 : kStagingLeft;
    });
    // Nothing ends the child: the staging folder's removal as it goes, in its destructor, takes no
    // memory, and an end is an allocation in a step that must not fail.
    EXPECT_TRUE(test::sweep_found_no_fault(sweep, 0, "5: the staging folder left behind"));
}

}  // namespace
}  // namespace corv
