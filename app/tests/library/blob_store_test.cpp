/*
 * Exercises library content stored under its SHA-256 name: writing it, repairing it, reading it
 * through the catalog and keeping damaged bytes in quarantine. The tests drive real files below
 * root_, put a file, link or folder in the way, then compare both the returned error and what is
 * left on disk. store_blob checks what already stands at the path before replacing it, and moves
 * damaged files to quarantine together with a JSON record. read_library_item_verified goes from
 * item ID to catalog entry to blob, and refuses on a mismatch without repairing. Arrangements must
 * precede the call they test, and some cases build on the file state left by the previous one.
 */
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "common/sha256.hpp"
#include "common/test_file_support.hpp"
#include "library/blob_store.hpp"
#include "library_fixture.hpp"

namespace corv::library_test {
namespace {

using BlobStore = LibraryFolder;
using VerifiedRead = LibraryFolder;
using Quarantine = LibraryFolder;

// These 18 bytes are the valid content in most storage tests. The opening brace matters only to
// content_kind_hint, which reads it as a project.
const std::string kContent = "{\"format\":\"qms70\"}";

TEST_F(BlobStore, SameBytesTwiceLeaveOneFile) {
    const std::string digest = sha256_hex(kContent);
    ASSERT_TRUE(store_blob(root_, digest, kContent, kLibraryBlobLimit, 0).has_value());
    // The second call finds a file that already matches its hash, so it succeeds without a
    // quarantine copy or a second name.
    ASSERT_TRUE(store_blob(root_, digest, kContent, kLibraryBlobLimit, 0).has_value());
    const fs::path path = blob_path(root_, digest).value();
    // The first two digits of the digest name a subfolder, and the file name still carries the
    // full digest, so the name alone is enough to verify the content.
    EXPECT_EQ(path, root_ / "blobs" / digest.substr(0, 2) / (digest + ".bin"));
    EXPECT_EQ(read_file(path), kContent);
    // The exact listing also proves that no temporary file is left beside the blob.
    EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{digest + ".bin"});
}

// A stored file that no longer hashes to its name is damaged: the content of its name, stored
// again, takes its place, and the damaged file is kept in the quarantine with its record.
TEST_F(BlobStore, DamagedStoredFileIsQuarantinedAndReplacedByItsContent) {
    const std::string digest = sha256_hex(kContent);
    const fs::path path = blob_path(root_, digest).value();
    const std::string damaged = "tampered";
    write_file(path, damaged);
    // The last argument is the catalog revision, and it matters only when something is
    // quarantined: the 12 given here comes back in the record below.
    auto stored = store_blob(root_, digest, kContent, kLibraryBlobLimit, 12);
    ASSERT_TRUE(stored.has_value()) << stored.error();
    EXPECT_EQ(read_file(path), kContent);
    const QuarantinePaths kept = quarantine_paths(root_, digest, sha256_hex(damaged)).value();
    EXPECT_EQ(read_file(kept.blob), damaged);
    EXPECT_EQ(read_quarantined_blob(read_file(kept.record)),
              (QuarantinedBlob{digest, sha256_hex(damaged), damaged.size(), "unknown", 12}));
    // Exactly two names, the damaged bytes and their record, so neither a partial file nor a spare
    // copy remains.
    EXPECT_EQ(names_in(root_ / "quarantine").size(), 2u);
}

// The same file damaged the same way twice (a file cut to nothing, say): the quarantine already
// keeps those bytes under that name with their record, so the second repair needs no new copy, and
// the first copy and record stay as they were. A kept copy that is not those bytes keeps refusing.
TEST_F(BlobStore, TheSameDamageTwiceIsRepairedAgain) {
    const std::string digest = sha256_hex(kContent);
    const fs::path path = blob_path(root_, digest).value();
    const std::string damaged;
    // The quarantine name is built from the expected and the actual hash, so the same damage to
    // the same blob leads to the same two paths both times.
    const QuarantinePaths kept = quarantine_paths(root_, digest, sha256_hex(damaged)).value();
    write_file(path, damaged);
    ASSERT_TRUE(store_blob(root_, digest, kContent, kLibraryBlobLimit, 3).has_value());
    const std::string record = read_file(kept.record);
    write_file(path, damaged);
    // Revision 8 differs from the 3 of the first repair on purpose: if the record were written
    // again, the text comparison below would show it.
    auto again = store_blob(root_, digest, kContent, kLibraryBlobLimit, 8);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(read_file(path), kContent);
    EXPECT_EQ(read_file(kept.blob), damaged);
    EXPECT_EQ(read_file(kept.record), record);
    EXPECT_EQ(names_in(root_ / "quarantine").size(), 2u);

    // The name of the kept copy now promises bytes it no longer holds. Dropping the damaged blob
    // on the strength of that name would lose its content, so the store has to refuse and leave
    // the path as it is.
    write_file(kept.blob, "not what was kept");
    write_file(path, damaged);
    EXPECT_EQ(store_blob(root_, digest, kContent, kLibraryBlobLimit, 9).error(),
              "Recovery copy already exists; original retained");
    EXPECT_EQ(read_file(path), damaged);
}

TEST_F(BlobStore, DamagedStoredFileStaysWhenItCannotBeReplaced) {
    const std::string digest = sha256_hex(kContent);
    const fs::path path = blob_path(root_, digest).value();
    const std::string damaged = "tampered";
    // Each case pairs the bytes and limit given to store_blob with an obstacle set up beforehand
    // and the exact refusal it must cause.
    struct Case {
        const char* what;
        std::string bytes;
        std::uint64_t limit;
        std::function<void()> arrange;
        std::string failure;
    };
    const Case cases[] = {
        // Bytes that are not the content of that name either: nothing is moved or written.
        {"other bytes", "other", kLibraryBlobLimit, [] {},
         "Existing library content differs from its hash. The file was retained."},
        // The byte limit bounds the read of an existing blob as well.
        {"over the limit", kContent, 4, [] {}, "Library recovery data exceeds its size limit"},
        // A copy of that damage already kept: the quarantine refuses, the file stays.
        {"already quarantined", kContent, kLibraryBlobLimit,
         [&] { write_file(quarantine_paths(root_, digest, sha256_hex(damaged)).value().blob, damaged); },
         "Recovery copy already exists; original retained"},
        {"linked quarantine", kContent, kLibraryBlobLimit,
         [&] {
             fs::create_directories(root_ / "elsewhere");
             fs::create_directory_symlink(root_ / "elsewhere", root_ / "quarantine");
         },
         "Invalid quarantine directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears what an earlier case left. On a symbolic link remove_all deletes the link and not
        // the folder behind it.
        fs::remove_all(root_ / "quarantine");
        write_file(path, damaged);
        c.arrange();
        // Taken after the obstacle is in place, so that the comparison below detects only what
        // store_blob did. In the case with a kept copy this also shows that no record was added
        // next to it.
        const std::vector<std::string> quarantine = names_in(root_ / "quarantine");
        auto stored = store_blob(root_, digest, c.bytes, c.limit, 0);
        ASSERT_FALSE(stored.has_value());
        EXPECT_EQ(stored.error(), c.failure);
        EXPECT_EQ(read_file(path), damaged);
        EXPECT_EQ(names_in(root_ / "quarantine"), quarantine);
    }
    // The linked case must not write through the link either, which the quarantine listing alone
    // would not tell as clearly.
    EXPECT_TRUE(names_in(root_ / "elsewhere").empty());
}

// Something that is no regular file at the blob path (left by another program or a hand) holds no
// content to verify: the content of that name, stored again, takes the path, and what stood there
// keeps its kind under a new name beside it. Bytes that are not that content move nothing.
TEST_F(BlobStore, WhatIsNoFileAtTheBlobPathIsSetAsideForItsContent) {
    const std::string digest = sha256_hex(kContent);
    const fs::path path = blob_path(root_, digest).value();
    const fs::path target = root_ / "target.txt";
    write_file(target, "linked");
    // place builds the obstacle at the blob path, and still_there checks, at its new name, that
    // its content or link target survived the move.
    struct Case {
        const char* what;
        std::function<void()> place;
        std::function<void(const fs::path&)> still_there;
    };
    const Case cases[] = {
        {"folder", [&] { write_file(path / "inside.txt", "kept"); },
         [&](const fs::path& p) { EXPECT_EQ(read_file(p / "inside.txt"), "kept"); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         [&](const fs::path& p) { EXPECT_EQ(fs::symlink_status(p).type(), fs::file_type::fifo); }},
        {"link to a file", [&] { fs::create_symlink(target, path); },
         [&](const fs::path& p) { EXPECT_EQ(fs::read_symlink(p), target); }},
        {"dangling link", [&] { fs::create_symlink(root_ / "nowhere", path); },
         [&](const fs::path& p) { EXPECT_EQ(fs::read_symlink(p), root_ / "nowhere"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(path.parent_path());
        // The folder was just removed with its leftovers, and neither mkfifo nor create_symlink
        // makes missing parents.
        fs::create_directories(path.parent_path());
        c.place();
        // symlink_status looks at the entry itself. Following it would report the link to a file
        // as a regular file and the dangling link as not found.
        const fs::file_type kind = fs::symlink_status(path).type();

        // Bytes with the wrong hash are refused before anything moves, so a caller with bad
        // content cannot displace what stands there. A plain blocking open of the fifo would wait
        // for a writer and hang here.
        EXPECT_EQ(store_blob(root_, digest, "other", kLibraryBlobLimit, 0).error(),
                  "Library recovery data is not a regular file");
        EXPECT_EQ(fs::symlink_status(path).type(), kind);
        EXPECT_EQ(names_in(path.parent_path()), std::vector<std::string>{digest + ".bin"});

        auto stored = store_blob(root_, digest, kContent, kLibraryBlobLimit, 0);
        ASSERT_TRUE(stored.has_value()) << stored.error();
        EXPECT_EQ(fs::symlink_status(path).type(), fs::file_type::regular);
        EXPECT_EQ(read_file(path), kContent);
        const std::vector<std::string> names = names_in(path.parent_path());
        ASSERT_EQ(names.size(), 2u);
        // The set-aside name ends in a part that varies, so it is found as the one entry that is
        // not the blob.
        const std::string& aside = names[0] == digest + ".bin" ? names[1] : names[0];
        EXPECT_TRUE(aside.starts_with(digest + ".bin.set-aside-")) << aside;
        // The length is 64 digits, 15 characters of fixed text and 6 varying ones, 85 in all.
        EXPECT_EQ(aside.size(), digest.size() + std::string(".bin.set-aside-").size() + 6);
        EXPECT_EQ(fs::symlink_status(path.parent_path() / aside).type(), kind);
        c.still_there(path.parent_path() / aside);
        // With a regular file back in place a further store is the ordinary repeat. Non-files are
        // set aside in the blob folder, so no quarantine folder appears even after this call.
        EXPECT_TRUE(store_blob(root_, digest, kContent, kLibraryBlobLimit, 0).has_value());
        EXPECT_FALSE(fs::exists(root_ / "quarantine"));
    }
    // Had the store written through the link instead of moving it, this file would now hold the
    // blob content.
    EXPECT_EQ(read_file(target), "linked");
}

TEST_F(BlobStore, DigestTextsThatFormNoPath) {
    const std::string digest = sha256_hex(kContent);
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A digest must be exactly 64 lowercase hex digits. The texts break this by upper case, by 63
    // and 65 characters, by a path prefix that keeps the length at 64, and by a letter outside the
    // hex range.
    for (const std::string& text : {upper, digest.substr(1), digest + "0", std::string("../") + digest.substr(3),
                                    std::string(64, 'g'), std::string()}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(blob_path(root_, text).error(), "Invalid content hash");
        EXPECT_EQ(store_blob(root_, text, kContent, kLibraryBlobLimit, 0).error(), "Invalid content hash");
        // The bad text is tried in both positions, since the two hashes become parts of the file
        // name and must be checked separately.
        EXPECT_EQ(quarantine_paths(root_, text, digest).error(), "Invalid recovery identity");
        EXPECT_EQ(quarantine_paths(root_, digest, text).error(), "Invalid recovery identity");
    }
    // The refusals come before any folder is created.
    EXPECT_FALSE(fs::exists(root_ / "blobs"));
}

TEST_F(BlobStore, LinkedBlobFoldersAreRefused) {
    const std::string digest = sha256_hex(kContent);
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "blobs");
    EXPECT_EQ(store_blob(root_, digest, kContent, kLibraryBlobLimit, 0).error(), "Invalid library blob directory");
    // Removes only the link. The next round has a real blobs folder with a linked two-digit
    // subfolder, so both levels must be checked.
    fs::remove(root_ / "blobs");
    fs::create_directories(root_ / "blobs");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "blobs" / digest.substr(0, 2));
    EXPECT_EQ(store_blob(root_, digest, kContent, kLibraryBlobLimit, 0).error(), "Invalid library blob directory");
    EXPECT_TRUE(names_in(root_ / "elsewhere").empty());
}

TEST_F(VerifiedRead, ItemIds) {
    struct Case {
        std::string id;
        bool valid;
    };
    // An ID has 1 to 64 characters from ASCII letters, digits, hyphen and underscore. 64 letters
    // pass and 65 fail; dots and slashes are out, which also rules out path steps such as the one
    // in "../x".
    const Case cases[] = {
        {std::string(64, 'a'), true}, {"prj-0123456789abcdef", true}, {"A_z-09", true},
        {std::string(65, 'a'), false}, {"", false}, {"a b", false}, {"a.b", false}, {"../x", false}, {"é", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(is_valid_library_item_id(c.id), c.valid);
        auto read = read_library_item_verified(library_, c.id);
        ASSERT_FALSE(read.has_value());
        // The catalog holds none of these IDs, so a valid one gets as far as the lookup and fails
        // there, which tells the two refusals apart.
        EXPECT_EQ(read.error(), c.valid ? "Library item not found" : "Invalid library item ID");
        if (!c.valid) {
            EXPECT_FALSE(fs::exists(root_ / "catalog.lock")) << "refused before any lock";
        }
        // A valid ID can leave the lock file behind. Without this removal a following invalid case
        // would find it and fail although it took no lock itself.
        fs::remove(root_ / "catalog.lock");
    }
}

TEST_F(VerifiedRead, ContentIsHandedOutOnlyWhileItMatchesTheCatalog) {
    const std::string digest = sha256_hex(kContent);
    ASSERT_TRUE(store_blob(root_, digest, kContent, kLibraryBlobLimit, 0).has_value());
    change([&](CatalogData& data) {
        data.items.push_back(sample_item("prj-live", kContent));
        LibraryItem bad = sample_item("prj-badhash", kContent);
        // Still 64 characters long, but with a first character that is not hex, so the catalog
        // entry exists and the refusal comes from its hash.
        bad.sha256 = "Z" + digest.substr(1);
        data.items.push_back(bad);
        data.items.push_back(sample_item("prj-missing", "never stored"));
        data.trash.push_back(TrashItem{5, sample_item("prj-trashed", kContent)});
    });
    // A failed assertion inside a helper only leaves that helper, so the test must stop itself
    // before it relies on a catalog that was not changed.
    ASSERT_FALSE(HasFailure());
    auto read = read_library_item_verified(library_, "prj-live");
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(read->bytes, kContent);
    EXPECT_EQ(read->item.id, "prj-live");

    struct Case {
        const char* id;
        std::function<void()> alter;
        const char* failure;
    };
    const fs::path path = blob_path(root_, digest).value();
    // The alterations add up in order. The stored file first grows by one byte, then keeps its 18
    // bytes with other content, then loses one. It is removed next, and the link case needs that,
    // because create_symlink fails on a path that exists.
    const Case cases[] = {
        {"prj-trashed", [] {}, "Library item not found"},
        {"prj-nothere", [] {}, "Library item not found"},
        {"prj-badhash", [] {}, "Invalid content hash"},
        {"prj-missing", [] {}, "Stored library file is missing. Run Verify Integrity."},
        {"prj-live", [&] { write_file(path, kContent + " "); }, "Stored library file failed SHA-256 integrity check; open refused."},
        {"prj-live", [&] { write_file(path, std::string(kContent.size(), ' ')); },
         "Stored library file failed SHA-256 integrity check; open refused."},
        {"prj-live", [&] { write_file(path, kContent.substr(1)); },
         "Stored library file failed SHA-256 integrity check; open refused."},
        {"prj-live", [&] { fs::remove(path); }, "Stored library file is missing. Run Verify Integrity."},
        {"prj-live",
         [&] {
             // The link leads to the right bytes and is still refused as missing: a blob must be a
             // regular file itself.
             write_file(root_ / "real.bin", kContent);
             fs::create_symlink(root_ / "real.bin", path);
         },
         "Stored library file is missing. Run Verify Integrity."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        c.alter();
        auto refused = read_library_item_verified(library_, c.id);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.failure);
    }
    EXPECT_TRUE(lock_library(library_).has_value()) << "both locks are released on every path";
}

TEST(KindHint, FirstBytes) {
    // The byte counts are needed where a literal contains zero bytes, since a string built without
    // one stops at the first. PNG needs its 8 signature bytes and WebP 12, with the size field
    // ignored, while two bytes are enough for JPEG. Text counts as a project if its first
    // character after space, tab, CR, LF or form feed is an opening brace; a vertical tab is not
    // skipped.
    const std::pair<std::string, const char*> cases[] = {
        {std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "artwork"},
        {std::string("\x89PNG\r\n\x1a", 7), "unknown"},
        {std::string("\xff\xd8\x00", 3), "artwork"},
        {std::string("\xff\xd8", 2), "artwork"},
        {std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "artwork"},
        {std::string("RIFF\x10\x00\x00\x00WEBP", 12), "artwork"},
        {std::string("RIFF\x10\x00\x00\x00WEB", 11), "unknown"},
        {" \t\r\n\f{\"a\":1}", "project"},
        {"{", "project"},
        {"\v{", "unknown"},
        {"", "unknown"},
        {" \n\t", "unknown"},
        {"[1,2]", "unknown"},
    };
    for (const auto& [bytes, hint] : cases) EXPECT_EQ(content_kind_hint(bytes), hint) << bytes;
}

TEST_F(Quarantine, MovesTheBlobAfterWritingItsRecord) {
    const std::string stored_as = sha256_hex("original");
    const fs::path blob = blob_path(root_, stored_as).value();
    // The leading spaces are part of the 18 bytes that are hashed and counted, yet they do not
    // hide the brace from the kind hint.
    const std::string found = "  {\"changed\":true}";
    write_file(blob, found);
    ASSERT_FALSE(fs::exists(root_ / "quarantine"));
    auto moved = quarantine_blob(root_, blob, stored_as, 17);
    ASSERT_TRUE(moved.has_value()) << moved.error();
    const std::string actual = sha256_hex(found);
    const QuarantinePaths paths = quarantine_paths(root_, stored_as, actual).value();
    EXPECT_EQ(paths.blob, root_ / "quarantine" / (stored_as + "." + actual + ".bin"));
    EXPECT_EQ(read_file(paths.blob), found);
    // Compares the record as text, which fixes the member order and the absence of spaces. The
    // expected hash is that of "original", the name the blob was stored under, and the actual hash
    // is that of the bytes found.
    EXPECT_EQ(read_file(paths.record), R"({"expectedSha256":")" + stored_as + R"(","actualSha256":")" + actual +
                                           R"(","bytes":)" + std::to_string(found.size()) +
                                           R"(,"kindHint":"project","catalogRevision":17})");
    EXPECT_FALSE(fs::exists(blob));
    EXPECT_EQ(read_quarantined_blob(read_file(paths.record)),
              (QuarantinedBlob{stored_as, actual, found.size(), "project", 17}));

    // The same file again: its copy is already there, so it stays in blobs.
    write_file(blob, found);
    // quarantine_blob refuses an existing copy even when the bytes are identical, while store_blob
    // accepts that state during a repair. The kept record must stay at revision 17, not 18.
    auto again = quarantine_blob(root_, blob, stored_as, 18);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), "Recovery copy already exists; original retained");
    EXPECT_EQ(read_file(blob), found);
    EXPECT_TRUE(read_file(paths.record).ends_with("\"catalogRevision\":17}"));
}

TEST_F(Quarantine, FolderMustBeAPlainFolder) {
    const std::string digest = sha256_hex("x");
    const fs::path blob = blob_path(root_, digest).value();
    write_file(blob, "x");
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "quarantine");
    // Asking for the paths already checks the folder, so a caller cannot obtain a location behind
    // a link.
    EXPECT_EQ(quarantine_paths(root_, digest, digest).error(), "Invalid quarantine directory");
    EXPECT_EQ(quarantine_blob(root_, blob, digest, 1).error(), "Invalid quarantine directory");
    fs::remove(root_ / "quarantine");
    write_file(root_ / "quarantine", "a file");
    EXPECT_EQ(quarantine_blob(root_, blob, digest, 1).error(), "Invalid quarantine directory");
    EXPECT_EQ(read_file(blob), "x");
    EXPECT_TRUE(names_in(root_ / "elsewhere").empty());
    // The quarantine path is still occupied by a plain file here, so this error shows that the
    // blob is examined before the folder.
    EXPECT_EQ(quarantine_blob(root_, root_ / "missing.bin", digest, 1).error(),
              "Library recovery data is not a regular file");
}

TEST(QuarantineRecord, ReadBack) {
    const std::string d = std::string(64, 'a');
    struct Case {
        std::string text;
        bool readable;
    };
    // The object form allows any member order and unknown extra members, but the five known ones
    // must be present. Numbers must be non-negative integers: -1 and 3.0 both fail. Text after the
    // closing brace fails, while a newline after the array form is accepted.
    const Case cases[] = {
        {R"({"catalogRevision":3,"kindHint":"unknown","bytes":0,"actualSha256":")" + d + R"(","expectedSha256":")" + d +
             R"(","extra":null})",
         true},
        {R"({"catalogRevision":3,"kindHint":"unknown","bytes":-1,"actualSha256":")" + d + R"(","expectedSha256":")" + d + R"("})",
         false},
        {R"({"catalogRevision":3,"kindHint":"unknown","actualSha256":")" + d + R"(","expectedSha256":")" + d + R"("})", false},
        {R"({"catalogRevision":3.0,"kindHint":"unknown","bytes":0,"actualSha256":")" + d + R"(","expectedSha256":")" + d + R"("})",
         false},
        {"[]", false},
        {"not json", false},
        // Each member once: a repeated one makes the record unreadable, whatever its value.
        {R"({"catalogRevision":3,"kindHint":"unknown","bytes":0,"bytes":0,"actualSha256":")" + d +
             R"(","expectedSha256":")" + d + R"("})",
         false},
        {R"({"catalogRevision":3,"kindHint":"unknown","bytes":0,"actualSha256":")" + d + R"(","expectedSha256":")" + d +
             R"("} x)",
         false},
        // The five values as an array, in the written order.
        {"[\"" + d + "\",\"" + d + "\",12,\"project\",4]\n", true},
        {"[\"" + d + "\",\"" + d + "\",12,\"project\"]", false},
        {"[\"" + d + "\",\"" + d + "\",12,\"project\",4,5]", false},
        {"[\"" + d + "\",\"" + d + "\",\"12\",\"project\",4]", false},
    };
    for (const Case& c : cases) EXPECT_EQ(read_quarantined_blob(c.text).has_value(), c.readable) << c.text;
}

TEST(PlainFile, Kinds) {
    const test::ScratchTestFolder scratch("corv-plain");
    const fs::path& dir = scratch.path();
    write_file(dir / "file", "x");
    fs::create_directory(dir / "folder");
    fs::create_symlink(dir / "file", dir / "link");
    EXPECT_TRUE(is_plain_file(dir / "file"));
    EXPECT_FALSE(is_plain_file(dir / "folder"));
    // The link points to a regular file and is still rejected, so the check must not follow links.
    // A missing path is simply false, not an error.
    EXPECT_FALSE(is_plain_file(dir / "link"));
    EXPECT_FALSE(is_plain_file(dir / "missing"));
}

}  // namespace
}  // namespace corv::library_test
