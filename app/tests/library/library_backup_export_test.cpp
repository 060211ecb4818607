/*
 * Exercises the backup of a library as a gzip-compressed tar at three levels: the whole export to
 * a file, the ask for a destination, and the archive writer alone. The export tests fill a catalog
 * through change(), run the export, then inflate the file and cut it into entries by hand, so the
 * bytes are judged without the program's own reader. stored() puts an item's content on disk
 * before the catalog that names it is handed back. The archives go to a folder beside the library,
 * because a destination inside the library is refused; the teardown removes that folder.
 */
#include "library/library_backup_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/sha256.hpp"
#include "library/backup_archive_writer.hpp"
#include "library/blob_store.hpp"
#include "library_fixture.hpp"
#include "support/flush_recorder.hpp"

namespace corv {
namespace {

namespace fs = std::filesystem;
using library_test::has_temporary_file;
using library_test::LibraryFolder;
using library_test::names_in;
using library_test::read_file;
using library_test::sample_item;
using library_test::write_file;

// The whole gzip member inflated; nothing when it is not one.
std::optional<std::string> gunzip(const std::string& bytes) {
    // Zeroed before inflateInit2 because zlib reads the allocator and input fields there; null
    // allocators select its own.
    z_stream stream{};
    // 15 is the largest window, and adding 16 accepts the gzip wrapper alone, so a bare deflate or
    // zlib stream yields nothing.
    if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
    std::string out;
    std::vector<unsigned char> buffer(1 << 16);
    // zlib's input pointer is not const in its plain declaration, but inflate does not write
    // through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    stream.avail_in = static_cast<uInt>(bytes.size());
    int code = Z_OK;
    // Runs until the member's end or an error. Input cut short also leaves the loop, as inflate
    // answers Z_BUF_ERROR once it can make no progress. 150,000 inflated bytes come as 65,536,
    // 65,536 and 18,928.
    while (code == Z_OK) {
        stream.next_out = buffer.data();
        stream.avail_out = static_cast<uInt>(buffer.size());
        code = inflate(&stream, Z_NO_FLUSH);
        // avail_out is the room left over, so only the bytes this round produced are appended, not
        // a stale tail of the buffer.
        out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - stream.avail_out);
    }
    // Reaching the end is not enough: bytes left after the trailer, even a second gzip member,
    // make the file count as not one whole member.
    const bool whole = code == Z_STREAM_END && stream.avail_in == 0;
    inflateEnd(&stream);
    if (!whole) return std::nullopt;
    return out;
}

// The raw 512-byte header is kept beside the name and data cut from it, so a test can check fields
// that the reading itself does not use.
struct TarEntry {
    std::string header;
    std::string name;
    std::string data;
};

// The entries of a tar stream read by hand, checking the padding and the two closing zero blocks.
std::vector<TarEntry> tar_entries(const std::string& tar) {
    std::vector<TarEntry> entries;
    std::size_t at = 0;
    // Stops at the first all-zero block or when less than a header is left; `at` then marks where
    // the closing blocks should begin.
    while (at + 512 <= tar.size() && tar.compare(at, 512, std::string(512, '\0')) != 0) {
        TarEntry entry;
        entry.header = tar.substr(at, 512);
        // The name ends at the first zero byte. The longest one exported here is a blob's, 6 + 64
        // + 4 = 74 bytes, so that byte lies within the 100-byte field.
        entry.name = entry.header.substr(0, entry.header.find('\0'));
        // The size is eleven octal digits followed by a terminator: "00000001234" reads as 668.
        // Text that does not start as a number makes stoull throw, which fails the test.
        const std::uint64_t size = std::stoull(entry.header.substr(124, 11), nullptr, 8);
        entry.data = tar.substr(at + 512, size);
        // Steps over the header and the data rounded up to whole blocks: 513 bytes of data advance
        // by 512 + 1024, 512 bytes by 512 + 512, and an empty entry by its header alone.
        at += 512 + (size + 511) / 512 * 512;
        entries.push_back(std::move(entry));
    }
    // Exactly 1024 bytes must remain, so an archive padded further to a full tar record would fail
    // here.
    EXPECT_EQ(tar.size(), at + 1024) << "two zero blocks end the stream";
    EXPECT_EQ(tar.substr(at), std::string(1024, '\0'));
    return entries;
}

// Contents whose digests begin with the given character.
std::string content_with_digest_prefix(char first) {
    // About one content in sixteen matches, so the loop soon returns. It has no other way out: the
    // character must be one that sha256_hex can produce.
    for (int i = 0;; ++i) {
        std::string content = "content " + std::to_string(i);
        if (sha256_hex(content)[0] == first) return content;
    }
}

class LibraryBackupExport : public LibraryFolder {
public:
    // For a library at /tmp/lib this is /tmp/lib-out/backup.tar.gz: a sibling folder, outside the
    // library yet distinct for each root.
    fs::path destination() const { return root_.parent_path() / (root_.filename().string() + "-out") / "backup.tar.gz"; }
    void TearDown() override {
        // With an error code the removal does not throw out of the teardown, and a folder that was
        // never made is no error.
        std::error_code ec;
        fs::remove_all(destination().parent_path(), ec);
    }
    // A live item with its stored file.
    LibraryItem stored(const std::string& id, const std::string& content) {
        LibraryItem item = sample_item(id, content);
        // The file is stored under the digest the item itself carries, so catalog and store agree.
        // Tests call this twice with equal content, and the second call must succeed too.
        EXPECT_TRUE(store_blob(root_, item.sha256, content, kLibraryBlobLimit, 0).has_value());
        return item;
    }
    // Exports to destination() and reads the result back. A caller that wants the reply passes a
    // place for it, which is filled only when the export succeeded.
    std::vector<TarEntry> exported_entries(BackupExportReply* reply = nullptr) {
        auto done = export_library_backup(library_, destination());
        // The streamed part of the macro is evaluated only when the check fails, so error() is not
        // called on a result that holds a value.
        EXPECT_TRUE(done.has_value()) << done.error();
        if (done && reply) *reply = *done;
        const auto tar = gunzip(read_file(destination()));
        EXPECT_TRUE(tar.has_value());
        // Without a readable archive the result is empty, and the callers' ASSERT on the entry
        // count stops them before they index into it.
        return tar ? tar_entries(*tar) : std::vector<TarEntry>{};
    }
};

TEST_F(LibraryBackupExport, ArchiveLayoutIsFixedByteForByte) {
    const std::string zero = content_with_digest_prefix('0');
    const std::string a = content_with_digest_prefix('a');
    const std::string f = content_with_digest_prefix('f');
    change([&](CatalogData& data) {
        // Added in the order f, 0, a, while the names expected below run 0, a, f: the archive
        // sorts its files by digest and does not follow the catalog.
        data.items = {stored("prj-f", f), stored("prj-0", zero), stored("prj-a", a)};
    });
    BackupExportReply reply;
    const auto entries = exported_entries(&reply);
    EXPECT_EQ(reply.items, 3u);
    EXPECT_EQ(reply.path, destination().string());
    EXPECT_EQ(backup_export_reply_json(reply), "{\"items\":3,\"path\":\"" + destination().string() + "\"}");
    EXPECT_EQ(reply.text, backup_export_reply_json(reply)) << "the reply the command answers";

    const std::string file = read_file(destination());
    // The flags and the four time bytes are zero, so neither a file name nor the clock gets into
    // the gzip header. The length is given because the literal contains zero bytes, at which a
    // plain C string would end.
    EXPECT_EQ(file.substr(0, 10), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10));
    // The manifest, the catalog and three stored files. An ASSERT, since the loop below indexes
    // `names` by entry.
    ASSERT_EQ(entries.size(), 5u);
    const std::vector<std::string> names = {"backup-manifest.json", "catalog.v1.json", "blobs/" + sha256_hex(zero) + ".bin",
                                            "blobs/" + sha256_hex(a) + ".bin", "blobs/" + sha256_hex(f) + ".bin"};
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const TarEntry& entry = entries[i];
        SCOPED_TRACE(entry.name);
        EXPECT_EQ(entry.name, names[i]);
        EXPECT_EQ(entry.header.substr(100, 8), std::string("0000644\0", 8));
        EXPECT_EQ(entry.header.substr(108, 16), std::string(16, '\0')) << "owner and group ids";
        // Byte 135 is the last of the twelve-byte size field that starts at 124, the terminator
        // after the eleven digits.
        EXPECT_EQ(entry.header[135], '\0');
        // The modification time is zero, so the entries do not vary with when the export ran.
        EXPECT_EQ(entry.header.substr(136, 12), std::string("00000000000\0", 12));
        // A zero type flag is the old form for a regular file, which tar readers treat like '0'.
        EXPECT_EQ(entry.header[156], '\0');
        // Two spaces and a zero byte after "ustar" are the GNU form of the magic; the POSIX form
        // has a zero byte and "00" there.
        EXPECT_EQ(entry.header.substr(257, 8), std::string("ustar  \0", 8));
        EXPECT_EQ(entry.header.substr(265), std::string(512 - 265, '\0')) << "owner names, devices, prefix";
        std::string blanked = entry.header;
        // A tar checksum is taken with its own eight bytes counted as spaces, so they are blanked
        // in a copy before summing.
        blanked.replace(148, 8, 8, ' ');
        unsigned sum = 0;
        // Summed as unsigned bytes; where char is signed, a byte above 127 would otherwise lower
        // the sum.
        for (const char c : blanked) sum += static_cast<unsigned char>(c);
        EXPECT_EQ(std::stoul(entry.header.substr(148, 6), nullptr, 8), sum);
    }
    EXPECT_EQ(entries[1].data, read_file(projection())) << "the catalog as the library keeps it";
    EXPECT_EQ(entries[2].data, zero);
    EXPECT_EQ(entries[4].data, f);

    const auto manifest = nlohmann::json::parse(entries[0].data);
    EXPECT_EQ(manifest["format"], "CorvensteadPersonalLibraryBackup");
    EXPECT_EQ(manifest["schema"], 1);
    EXPECT_EQ(manifest["catalogBytes"], entries[1].data.size());
    EXPECT_EQ(manifest["catalogSha256"], sha256_hex(entries[1].data));
    ASSERT_EQ(manifest["blobs"].size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        // The manifest lists the files in the order of their entries, which start at index 2,
        // after the manifest and the catalog.
        EXPECT_EQ(manifest["blobs"][i]["sha256"], sha256_hex(entries[2 + i].data));
        EXPECT_EQ(manifest["blobs"][i]["bytes"], entries[2 + i].data.size());
    }
    // These 15 characters pin the two-space indentation and "blobs" as the first key.
    EXPECT_EQ(entries[0].data.substr(0, 15), "{\n  \"blobs\": [\n");
    EXPECT_EQ(entries[0].data.back(), '}') << "no final line feed";

    // Debian's tar reads it: plain files of mode 644, dated 1970, in the archive's order.
    FILE* listing = ::popen(("tar -tvzf '" + destination().string() + "' 2>&1").c_str(), "r");
    ASSERT_NE(listing, nullptr);
    std::string text;
    char line[512];
    while (std::fgets(line, sizeof line, listing) != nullptr) text += line;
    // pclose waits for tar and returns its status, so zero means it read the archive to the end
    // without complaint. Its error output was merged into `text` and shows up in a failure.
    EXPECT_EQ(::pclose(listing), 0) << text;
    std::size_t at = 0;
    for (const std::string& name : names) {
        // Each search starts where the previous name was found, so names listed out of order are
        // not found.
        const std::size_t found = text.find(name, at);
        ASSERT_NE(found, std::string::npos) << text;
        // The first line has no line feed before it, hence the case that starts at 0.
        const std::size_t line_start = text.rfind('\n', found) == std::string::npos ? 0 : text.rfind('\n', found) + 1;
        EXPECT_EQ(text.substr(line_start, 10), "-rw-r--r--") << text;
        EXPECT_NE(text.substr(line_start, found - line_start).find("1970-01-01"), std::string::npos) << text;
        at = found;
    }

    // A second export of the unchanged library differs only in the creation time.
    const auto again = exported_entries();
    ASSERT_EQ(again.size(), entries.size());
    // Starts at 1 because the manifest holds the creation time; it is compared below without that
    // field.
    for (std::size_t i = 1; i < entries.size(); ++i) EXPECT_TRUE(again[i].data == entries[i].data);
    // Takes the manifest by value, so erasing the key leaves the caller's copy whole.
    auto without_time = [](nlohmann::json manifest_value) {
        manifest_value.erase("createdAt");
        return manifest_value;
    };
    EXPECT_EQ(without_time(nlohmann::json::parse(again[0].data)), without_time(manifest));
}

// Which stored files a library's backup carries, and the live items it counts.
TEST_F(LibraryBackupExport, EveryDistinctStoredFileOfItemsAndTrashOnce) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> items;  // content, in the trash
        // Distinct contents over items and trash together: "two" both live and trashed counts
        // once, so the second case expects 3 files.
        std::size_t blobs;
        // Live items are counted one by one, without the trash: an item and its duplicate give 2
        // here though they share 1 file.
        std::uint64_t live;
    };
    const Case cases[] = {
        {"empty library", {}, 0, 0},
        {"three live and a trashed copy of one", {{"one", false}, {"two", false}, {"three", false}, {"two", true}}, 3, 3},
        {"three live and other trashed content", {{"one", false}, {"two", false}, {"three", false}, {"four", true}}, 4, 3},
        {"an item and its duplicate", {{"one", false}, {"one", false}}, 1, 2},
        {"all in the trash", {{"one", true}, {"two", true}}, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int n = 0;
        change([&](CatalogData& data) {
            // The cases run one after another in the same library, so what the previous one put in
            // the catalog is cleared first.
            data.items.clear();
            data.trash.clear();
            for (const auto& [content, trashed] : c.items) {
                LibraryItem item = stored("prj-" + std::to_string(n++), content);
                if (trashed) {
                    data.trash.push_back(TrashItem{1'700'000'000'500, item});
                } else {
                    data.items.push_back(item);
                }
            }
        });
        BackupExportReply reply;
        const auto entries = exported_entries(&reply);
        EXPECT_EQ(reply.items, c.live);
        // The 2 are the manifest and the catalog, which even an empty library's backup carries.
        ASSERT_EQ(entries.size(), 2 + c.blobs);
        const auto manifest = nlohmann::json::parse(entries[0].data);
        EXPECT_EQ(manifest["blobs"].size(), c.blobs);
        if (c.blobs == 0) {
            // An empty list stays on one line, unlike a filled one, whose elements start on the
            // next.
            EXPECT_NE(entries[0].data.find("\"blobs\": [],\n"), std::string::npos) << entries[0].data;
        }
    }
}

// A backup written over an earlier one keeps who may read it: the whole library is in there.
TEST_F(LibraryBackupExport, AReplacedBackupKeepsItsPermissions) {
    change([&](CatalogData& data) { data.items = {stored("prj-kept", "kept content")}; });
    // Under this mask a file created with 0666 becomes 0644, which is none of the modes tried, so
    // a mode that matches was carried over from the old backup and did not arise by default.
    const mode_t old_mask = ::umask(022);
    // 0444 denies writing even to the owner: the old file's mode must not stop the replacement,
    // and the new archive must end up read-only as well.
    for (const mode_t mode : {0600u, 0640u, 0444u}) {
        SCOPED_TRACE(mode);
        write_file(destination(), "an older backup");
        ASSERT_EQ(::chmod(destination().c_str(), mode), 0);
        auto done = export_library_backup(library_, destination());
        ASSERT_TRUE(done.has_value()) << done.error();
        struct stat info {};
        ASSERT_EQ(::stat(destination().c_str(), &info), 0);
        // The mask drops the file type bits of st_mode and keeps the permission, set-id and sticky
        // bits.
        EXPECT_EQ(info.st_mode & 07777, mode);
        EXPECT_TRUE(gunzip(read_file(destination())).has_value());
    }
    ::umask(old_mask);
    EXPECT_FALSE(has_temporary_file(destination().parent_path()));
}

// A backup answered as written is the one in place after a power cut as well: the folder reaches the
// disk once the archive, flushed itself, has been moved into it.
TEST_F(LibraryBackupExport, TheFolderIsFlushedAfterTheArchiveTakesItsPlace) {
    change([&](CatalogData& data) { data.items = {stored("prj-kept", "kept content")}; });
    for (const bool over_an_older_one : {true, false}) {
        SCOPED_TRACE(over_an_older_one ? "over an older backup" : "a first backup");
        std::error_code ec;
        // The archive from the previous round would otherwise still be there and turn "a first
        // backup" into a replacement.
        fs::remove(destination(), ec);
        if (over_an_older_one) write_file(destination(), "an older backup");
        // Set up after the older backup is written, directly before the export, so that the
        // flushes looked at are the export's.
        test::RecordedFlushes recorded;
        auto done = export_library_backup(library_, destination());
        ASSERT_TRUE(done.has_value()) << done.error();
        struct stat archive {};
        struct stat folder {};
        // Looked up after the export: a rename keeps the inode, so the file now in place can be
        // matched with a flush made while it still had its temporary name.
        ASSERT_EQ(::stat(destination().c_str(), &archive), 0);
        ASSERT_EQ(::stat(destination().parent_path().c_str(), &folder), 0);
        const auto& flushes = recorded.flushes();
        // Builds a predicate for one file. It refers to `info` without copying it, which holds
        // because both stat results outlive the searches.
        const auto of = [](const struct stat& info) {
            return [&info](const test::FlushedFile& file) {
                return file.device == info.st_dev && file.inode == info.st_ino;
            };
        };
        const auto archive_flushed = std::ranges::find_if(flushes, of(archive));
        ASSERT_NE(archive_flushed, flushes.end()) << "the archive is never flushed";
        // The search begins at the archive's flush, so a flush of the folder that came earlier
        // does not satisfy it.
        EXPECT_NE(std::find_if(archive_flushed, flushes.end(), of(folder)), flushes.end())
            << "the folder is not flushed after the archive";
    }
}

TEST_F(LibraryBackupExport, ADamagedLibraryIsNeverBackedUpAndTheDestinationStays) {
    LibraryItem kept;
    LibraryItem lost;
    change([&](CatalogData& data) {
        kept = stored("prj-kept", "kept content");
        lost = stored("prj-lost", "lost content");
        data.items = {kept, lost};
    });
    // Its exact text is compared after every refusal, which shows that a failed export neither
    // truncates nor replaces what was there.
    write_file(destination(), "an older backup");
    const fs::path lost_path = *blob_path(root_, lost.sha256);

    struct Case {
        const char* name;
        std::function<void()> damage;
        std::string sentence;
    };
    const Case cases[] = {
        {"deleted stored file", [&] { fs::remove(lost_path); },
         "Cannot back up missing library blob " + lost.sha256 + "; run Verify Integrity first."},
        {"changed stored byte", [&] { write_file(lost_path, "lost contenT"); },
         "Library blob " + lost.sha256 + " failed integrity check during backup."},
        // Refused on its length: a terabyte of holes is never read, let alone hashed.
        {"stored file grown far past the catalog's length",
         [&] { fs::resize_file(lost_path, std::uintmax_t{1} << 40); },
         "Library blob " + lost.sha256 + " failed integrity check during backup."},
        {"stored file replaced by a link",
         [&] {
             fs::remove(lost_path);
             // The link leads to a sound stored file, yet the sentence is that of a missing one: a
             // link is not accepted in a stored file's place, whatever it points to.
             fs::create_symlink(*blob_path(root_, kept.sha256), lost_path);
         },
         "Cannot back up missing library blob " + lost.sha256 + "; run Verify Integrity first."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed before it is written anew, since an earlier case may have left a link here and
        // writing through it would overwrite the kept item's file.
        fs::remove(lost_path);
        write_file(lost_path, "lost content");
        c.damage();
        auto refused = export_library_backup(library_, destination());
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.sentence);
        EXPECT_EQ(read_file(destination()), "an older backup");
        EXPECT_FALSE(has_temporary_file(destination().parent_path()));
    }

    // The last case left a link in this place; the library must be whole again, or the refusals
    // below could come from the damage and not from the destination.
    fs::remove(lost_path);
    write_file(lost_path, "lost content");
    // A bare file name has no parent folder and is refused as a destination.
    auto no_parent = export_library_backup(library_, "backup.tar.gz");
    ASSERT_FALSE(no_parent.has_value());
    EXPECT_EQ(no_parent.error(), "Invalid backup destination");
    // A regular file stands where the next destination needs a folder, so making that folder must
    // fail.
    write_file(root_.parent_path() / (root_.filename().string() + "-out") / "file", "x");
    auto under_a_file = export_library_backup(library_, destination().parent_path() / "file" / "backup.tar.gz");
    ASSERT_FALSE(under_a_file.has_value());
    // rfind from position 0 tests for a prefix; the system's own words follow it and are not
    // pinned.
    EXPECT_EQ(under_a_file.error().rfind("Cannot create backup folder: ", 0), 0u) << under_a_file.error();
    // A folder under the destination's name: the archive cannot take its place and is removed.
    const fs::path folder_there = destination().parent_path() / "folder.tar.gz";
    fs::create_directories(folder_there);
    auto over_a_folder = export_library_backup(library_, folder_there);
    ASSERT_FALSE(over_a_folder.has_value());
    EXPECT_EQ(over_a_folder.error(), "Cannot write backup destination: Is a directory");
    EXPECT_TRUE(fs::is_directory(folder_there));
    EXPECT_FALSE(has_temporary_file(destination().parent_path()));
    fs::remove(folder_there);

    // The destination is replaced only by a complete archive, and the library is unchanged.
    const auto revision_before = names_in(commits_folder());
    auto done = export_library_backup(library_, destination());
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_TRUE(gunzip(read_file(destination())).has_value());
    // An export commits no revision: the commits folder lists the same names as before.
    EXPECT_EQ(names_in(commits_folder()), revision_before);
    EXPECT_FALSE(has_temporary_file(destination().parent_path()));

    // Another holder of the library storage: its sentence, nothing written.
    library_test::LockHoldingChild holder(root_);
    ASSERT_TRUE(holder.held());
    // With the earlier backup gone, a file found here after the refusal could only have come from
    // the refused export.
    fs::remove(destination());
    auto busy = export_library_backup(library_, destination());
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), kLibraryLockBusyText);
    EXPECT_FALSE(fs::exists(destination()));
}

// The library's own files are never a destination: a backup chosen over its catalog, its lock,
// a stored file or a thumbnail, or anywhere in its folder (also through a link to it), is refused
// before any folder is made, and the library stays as it was.
TEST_F(LibraryBackupExport, ADestinationInsideTheLibrarysFolderIsRefused) {
    LibraryItem kept;
    change([&](CatalogData& data) {
        kept = stored("prj-kept", "kept content");
        data.items = {kept};
    });
    write_file(root_ / "thumbs" / (kept.sha256 + ".png"), "a thumbnail");
    // Backed up once outside it, as the library has been before.
    ASSERT_TRUE(export_library_backup(library_, destination()).has_value());
    const fs::path link_to_root = destination().parent_path() / "library-link";
    fs::create_directory_symlink(root_, link_to_root);
    std::vector<fs::path> inside_cases = library_test::library_own_files(root_, kept.sha256, link_to_root);
    // The second path needs a folder that does not exist, which must not be made. The third
    // reaches the catalog through "..", so the check has to work on the resolved path.
    for (const fs::path& more : {root_ / "backup.tar.gz", root_ / "new-folder" / "backup.tar.gz",
                                 root_ / "blobs" / ".." / "catalog.v1.json"}) {
        inside_cases.push_back(more);
    }
    const auto files_before = library_test::names_in(root_);
    const std::string catalog_before = read_file(root_ / "catalog.v1.json");
    const std::string blob_before = read_file(*blob_path(root_, kept.sha256));
    for (const fs::path& inside : inside_cases) {
        SCOPED_TRACE(inside.string());
        auto refused = export_library_backup(library_, inside);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Invalid backup destination");
    }
    EXPECT_EQ(library_test::names_in(root_), files_before);
    // The refusal comes before the missing parent folder would have been created.
    EXPECT_FALSE(fs::exists(root_ / "new-folder"));
    EXPECT_EQ(read_file(root_ / "catalog.v1.json"), catalog_before);
    EXPECT_EQ(read_file(*blob_path(root_, kept.sha256)), blob_before);
    EXPECT_EQ(read_file(root_ / "thumbs" / (kept.sha256 + ".png")), "a thumbnail");
    // A library whose own path goes through a link holds the same folder.
    LibraryHandle through_link;
    // Here the root is the link and the destinations use the real path, the reverse of the cases
    // above, so both sides have to be resolved before they are compared.
    through_link.root = link_to_root;
    for (const fs::path& inside : {root_ / "catalog.v1.json", root_ / "new-folder" / "backup.tar.gz"}) {
        SCOPED_TRACE(inside.string());
        auto refused = export_library_backup(through_link, inside);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), "Invalid backup destination");
    }
    EXPECT_EQ(read_file(root_ / "catalog.v1.json"), catalog_before);
    // A folder beside the library whose name only begins with the library's is not inside it.
    const fs::path beside = root_.parent_path() / (root_.filename().string() + "-beside") / "backup.tar.gz";
    // With a library at /tmp/lib this is /tmp/lib-beside/backup.tar.gz: comparing the paths as
    // plain text would take it for inside, comparing them by component does not.
    ASSERT_TRUE(export_library_backup(library_, beside).has_value());
    // This folder is not the one the teardown removes, so the test clears it itself.
    fs::remove_all(beside.parent_path());
    // Removes the link alone; the library it points to stays.
    fs::remove(link_to_root);
}

// Export and restore ask their dialog the same way: no window (or no facility) fails before anything
// is shown, the dialog's own failure passes through, a closed dialog is nothing.
TEST(BackupDialog, EveryOutcomeOfTheAsk) {
    // Stands in for the file dialog: it gives the answer set beforehand and records the title of
    // each request, so the number of titles tells how often a dialog was shown.
    struct Scripted final : FileDialogFacility {
        bool window = true;
        FileDialogResult answer;
        std::vector<std::string> titles;
        bool main_window_available() const override { return window; }
        FileDialogResult show(const FileDialogRequest& request) override {
            titles.push_back(request.title);
            return answer;
        }
    };
    const FileDialogRequest request = library_backup_export_request();
    EXPECT_EQ(ask_backup_path(nullptr, request).error(), kLibraryMainWindowUnavailableText);

    Scripted dialogs;
    dialogs.window = false;
    EXPECT_EQ(ask_backup_path(&dialogs, request).error(), kLibraryMainWindowUnavailableText);
    // The missing window is noticed before show() is called.
    EXPECT_TRUE(dialogs.titles.empty());

    dialogs.window = true;
    dialogs.answer = std::unexpected(std::string("Dialog failed"));
    EXPECT_EQ(ask_backup_path(&dialogs, request).error(), "Dialog failed");
    dialogs.answer = FileDialogCancelled{};
    auto closed = ask_backup_path(&dialogs, request);
    ASSERT_TRUE(closed.has_value());
    // Closing the dialog is a success that holds no path, so callers must test both layers: the
    // outer one for failure, the inner one for a choice.
    EXPECT_FALSE(closed->has_value());
    dialogs.answer = fs::path("/tmp/chosen.tar.gz");
    auto chosen = ask_backup_path(&dialogs, request);
    ASSERT_TRUE(chosen.has_value() && chosen->has_value());
    // The first star unwraps the result, the second the optional path inside it.
    EXPECT_EQ(**chosen, fs::path("/tmp/chosen.tar.gz"));
    // Three titles for the failed, the closed and the answered dialog; the two asks without a
    // window added none.
    EXPECT_EQ(dialogs.titles, std::vector<std::string>(3, std::string(kBackupDialogTitleExport)));
}

TEST(BackupArchiveWriter, HeaderFieldsAndTheirLimits) {
    // 01234 is an octal literal, 668 bytes, so the size field checked below shows the same digits.
    const auto header = backup_tar_header("catalog.v1.json", 01234);
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->size(), 512u);
    EXPECT_EQ(header->substr(124, 12), std::string("00000001234\0", 12));
    // A name of exactly 100 bytes fills its field with no terminating zero and is still accepted;
    // one byte more is refused.
    EXPECT_EQ(backup_tar_header(std::string(100, 'n'), 0).has_value(), true);
    EXPECT_EQ(backup_tar_header(std::string(101, 'n'), 0).error(),
              "Invalid backup path " + std::string(101, 'n') + ": name does not fit a tar header");
    // Eleven octal sevens, 8,589,934,591, are the largest size the field's digits can hold; the
    // next number needs a twelfth digit.
    EXPECT_TRUE(backup_tar_header("big", 077777777777).has_value());
    EXPECT_FALSE(backup_tar_header("big", 0100000000000).has_value());
}

// Entries written out of turn are refused, each sentence naming its entry: the one being begun while
// another is open or after the archive ended, the open one that would get too many or too few bytes,
// or the last one when bytes come with no entry open.
TEST(BackupArchiveWriter, EntriesOutOfTurnAreRefusedByName) {
    // The bytes go nowhere, since this test looks only at the order of calls and the sentences
    // they give.
    const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto writer = BackupArchiveWriter::open(fd);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    ASSERT_TRUE(writer->begin_entry("blobs/a.bin", 3).has_value());
    EXPECT_EQ(writer->begin_entry("blobs/b.bin", 1).error(),
              "Failed appending blobs/b.bin to backup: the previous entry is not complete");
    // Four bytes against a size of 3. The refused write counts for nothing, as "ab" and then "c"
    // still fill the entry exactly.
    EXPECT_EQ(writer->write("abcd").error(), "Failed appending blobs/a.bin to backup: more bytes than the entry's size");
    ASSERT_TRUE(writer->write("ab").has_value());
    // Two of three bytes are in. The refusal leaves the entry open, so the last byte can still be
    // written and the entry closed.
    EXPECT_EQ(writer->end_entry().error(), "Failed appending blobs/a.bin to backup: fewer bytes than the entry's size");
    ASSERT_TRUE(writer->write("c").has_value());
    EXPECT_TRUE(writer->end_entry().has_value());
    // With no entry open, the sentence names the entry last written.
    EXPECT_EQ(writer->write("x").error(), "Failed appending blobs/a.bin to backup: no entry is open");
    EXPECT_EQ(writer->end_entry().error(), "Failed appending blobs/a.bin to backup: no entry is open");
    EXPECT_TRUE(writer->finish().has_value());
    // After finish() a new entry gets the same sentence as one begun while another is open,
    // although here the last entry was completed.
    EXPECT_EQ(writer->begin_entry("blobs/c.bin", 1).error(),
              "Failed appending blobs/c.bin to backup: the previous entry is not complete");
    ::close(fd);
}

}  // namespace
}  // namespace corv
