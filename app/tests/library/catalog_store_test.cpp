/*
 * Exercises the catalog's files on disk: the projection catalog.v1.json, the numbered files in
 * catalog-commits, the backup catalog.v1.bak and the copies set aside. A typical test builds a
 * library through real changes, damages or replaces some of these files, loads it, and checks the
 * catalog given back, the recovered flag and what the folder then holds. A load takes the newest
 * state it can verify, brings the projection up to it, and refuses rather than start empty when
 * only damaged sources exist. Later tests cover pruning, revision numbers and the memo that a
 * LibraryHandle carries between operations.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/sha256.hpp"
#include "library/catalog_store.hpp"
#include "library/library_item_edits.hpp"
#include "library/library_listing.hpp"
#include "library_fixture.hpp"

namespace corv::library_test {
namespace {

using CatalogLoad = LibraryFolder;
using CatalogCommits = LibraryFolder;

// A commit's name carries its revision and the SHA-256 of its bytes, so tests can both predict the
// name of a real commit and plant a file that passes the check of name against content.
std::string commit_name(std::uint64_t revision, const std::string& bytes) {
    return catalog_commit_file_name(revision, sha256_hex(bytes));
}

// A commit as commit_next_revision makes it, without any memo of the catalog files.
std::expected<void, std::string> commit_next_revision_at(const fs::path& root, CatalogEnvelope& envelope) {
    // The revision must be raised before the commit, which writes the number it is given or a
    // higher one. Callers change the items beforehand without renewing the checksum field; what
    // they commit still verifies when loaded.
    envelope.catalog_revision = next_catalog_revision(envelope.catalog_revision);
    return commit_library_catalog(root, envelope);
}

// Looking at an empty folder must leave no trace: no projection, no commit folder. Revision 0
// stands for a library never changed, and it reaches the disk only when committed as it is.
TEST_F(CatalogLoad, EmptyFolderIsANewLibraryAndWritesNothing) {
    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->envelope.catalog_revision, 0u);
    EXPECT_TRUE(loaded->envelope.data.items.empty());
    EXPECT_TRUE(loaded->envelope.data.trash.empty());
    EXPECT_FALSE(loaded->recovered);
    EXPECT_TRUE(names_in(root_).empty());

    // A direct commit of the fresh catalog writes revision 0.
    ASSERT_TRUE(commit_library_catalog(root_, loaded->envelope).has_value());
    ASSERT_EQ(commit_names().size(), 1u);
    EXPECT_TRUE(commit_names()[0].starts_with("commit-00000000000000000000-"));
}

// A change stores the same bytes in two places, the projection and a commit file. Recovery depends
// on this: either copy can stand in for the other, and a byte comparison tells whether the
// projection is up to date.
TEST_F(CatalogLoad, FirstChangeWritesRevisionOneTwice) {
    add_item("prj-1");
    const auto names = commit_names();
    ASSERT_EQ(names.size(), 1u);
    const std::string bytes = read_file(projection());
    EXPECT_EQ(names[0], commit_name(1, bytes));
    // 97 is "commit-" with 7 characters, the revision padded to 20 digits, a dash, 64 hex digits
    // and ".json" with 5. The padding makes the order of names the order of revisions.
    EXPECT_EQ(names[0].size(), 97u);
    EXPECT_EQ(read_file(commits_folder() / names[0]), bytes);
    EXPECT_FALSE(has_temporary_file(root_));
    EXPECT_FALSE(has_temporary_file(commits_folder()));
    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->envelope.catalog_revision, 1u);
    EXPECT_FALSE(loaded->recovered);
    ASSERT_EQ(loaded->envelope.data.items.size(), 1u);
    EXPECT_EQ(loaded->envelope.data.items[0].id, "prj-1");
}

// Recovery cases over a library of two changes (revisions 1 and 2), altered by each case.
TEST_F(CatalogLoad, Recovery) {
    struct Case {
        const char* what;
        std::function<void(LibraryFolder&)> alter;
        std::uint64_t revision;      // of the loaded catalog
        bool recovered;
        bool projection_is_newest;   // afterwards the projection holds the newest commit's bytes
        std::string corrupt_copy;    // bytes expected in a catalog.corrupt.<sha>.json, if any
    };
    const std::string garbage = "not a catalog at all";
    // Relies on commit_names() being sorted, so that the last name is the one with the highest
    // revision.
    auto newest = [](LibraryFolder& f) { return f.commits_folder() / f.commit_names().back(); };
    // The new text is as long as the old, so the file still parses and keeps its size. Only the
    // checksum inside it and the digest in a commit's name expose the edit.
    auto edit_value = [](const fs::path& path) {
        std::string text = read_file(path);
        text.replace(text.find("\"Sample\""), 8, "\"Edited\"");
        write_file(path, text);
    };
    // The newest verified commit decides, and the projection must match it byte for byte. A
    // re-indented projection would parse and verify, yet it is rewritten and counts as recovered.
    // A damaged newest commit does no harm while the projection still holds revision 2; with the
    // projection gone as well, the load falls back to revision 1.
    const Case cases[] = {
        {"intact", [](LibraryFolder&) {}, 2, false, true, ""},
        {"projection deleted", [](LibraryFolder& f) { fs::remove(f.projection()); }, 2, true, true, ""},
        {"projection garbage", [&](LibraryFolder& f) { write_file(f.projection(), garbage); }, 2, true, true, garbage},
        {"projection re-indented",
         [](LibraryFolder& f) {
             // Each line that starts with two spaces gets two more. The step of 4 moves past the
             // newline and most of the new indentation, so the search goes on to the next line
             // instead of finding the same one again.
             std::string text = read_file(f.projection());
             for (std::size_t at = 0; (at = text.find("\n  ", at)) != std::string::npos; at += 4) text.replace(at, 3, "\n    ");
             write_file(f.projection(), text);
         },
         2, true, true, ""},
        {"projection reordered",
         [](LibraryFolder& f) { write_file(f.projection(), read_json(read_file(f.projection()))->dump()); }, 2, true, true,
         ""},
        {"newest commit edited, projection intact", [&](LibraryFolder& f) { edit_value(newest(f)); }, 2, false, true, ""},
        {"newest commit edited, projection deleted",
         [&](LibraryFolder& f) {
             edit_value(newest(f));
             fs::remove(f.projection());
         },
         1, true, false, ""},
        {"projection newer than every valid commit", [&](LibraryFolder& f) { fs::remove(newest(f)); }, 2, false, false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_again_with({"prj-1", "prj-2"});
        // A failed ASSERT inside start_again_with returns only from that helper, so the result is
        // looked at here. HasFailure also counts earlier cases, so the loop stops at the case
        // after the first failure.
        ASSERT_FALSE(HasFailure());
        const std::string newest_bytes = read_file(newest(*this));
        const std::string newest_name = commit_names().back();
        c.alter(*this);
        // Taken after alter, because a case may remove a commit itself. What is checked is that
        // the load removes nothing further.
        const auto names_before = commit_names();
        const std::string projection_before = fs::exists(projection()) ? read_file(projection()) : "";

        auto loaded = load_library_catalog(root_);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(loaded->envelope.catalog_revision, c.revision);
        EXPECT_EQ(loaded->recovered, c.recovered);
        EXPECT_EQ(commit_names(), names_before) << "loading never removes a commit";
        // Three outcomes: the projection ends up as the newest commit; or it was sound and newer
        // than the commits and is left alone; or it was missing and is written from the older
        // commit, in which case its revision is checked after parsing.
        if (c.projection_is_newest) {
            EXPECT_EQ(read_file(projection()), newest_bytes);
        } else if (!projection_before.empty()) {
            EXPECT_EQ(read_file(projection()), projection_before) << "not rewritten";
        } else {
            auto back = parse_catalog_bytes(read_file(projection()));
            ASSERT_TRUE(back.has_value());
            EXPECT_EQ(back->envelope.catalog_revision, c.revision);
        }
        const fs::path corrupt = root_ / ("catalog.corrupt." + sha256_hex(c.corrupt_copy) + ".json");
        // Only bytes that are no catalog are copied aside, under the name of their digest. The
        // re-indented and reordered projections say nothing that the commit does not, so they are
        // replaced without a copy.
        if (!c.corrupt_copy.empty()) {
            EXPECT_EQ(read_file(corrupt), c.corrupt_copy);
        } else {
            EXPECT_TRUE(std::ranges::none_of(names_in(root_), [](const std::string& n) { return n.starts_with("catalog.corrupt."); }));
        }
        // Matters for the case that falls back to revision 1: the damaged newest commit must still
        // be there. For revision 2 nothing is asked, since one of those cases deletes that commit
        // itself.
        EXPECT_TRUE(fs::exists(commits_folder() / newest_name) || c.revision == 2);
    }
}

// Every file under the library root with its bytes, to show that a load changed nothing.
std::map<std::string, std::string> tree_of(const fs::path& root) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        // Entries that are not regular files get a marker instead of bytes, so a folder created or
        // removed by a load shows up in a comparison even when it is empty.
        tree[name] = entry.is_regular_file() ? read_file(entry.path()) : "<folder>";
    }
    return tree;
}

// The bytes a newer program would have written for `bytes`' catalog under schema 2.
std::string as_schema_two(std::string bytes) {
    // The searched text is 18 characters long and has the space of the indented layout, so this
    // works on encoded files and not on compact text. The data and its checksum stay right; the
    // schema number is the only reason to refuse the result.
    bytes.replace(bytes.find("\"schemaVersion\": 1"), 18, "\"schemaVersion\": 2");
    return bytes;
}

// A library of two changes (revisions 1 and 2) that a newer program then took over. Its catalog is
// the newest state of the library: loading it here must neither fall back to an older source nor
// set it aside, and must say why the library cannot be used.
TEST_F(CatalogLoad, CatalogOfANewerProgramIsRefusedAndLeftAlone) {
    const std::string refusal = "Library catalog schema v2 is newer than this Corvenstead version";
    // The file is named revision 3 while its content still says 2, as only the schema number was
    // changed. Its digest matches its name, which is enough to count as an undamaged file of a
    // newer program. The bytes are returned so that a case can put them in the projection too.
    auto newer_commit = [](LibraryFolder& f) {
        const std::string bytes = as_schema_two(read_file(f.projection()));
        write_file(f.commits_folder() / commit_name(3, bytes), bytes);
        return bytes;
    };
    struct Case {
        const char* what;
        std::function<void(LibraryFolder&)> alter;
    };
    // The newer catalog appears as projection, commit and backup, alone and beside older readable
    // ones. Falling back to an older one would look like success, but the next change made here
    // would then branch off from a state the newer program had already left behind.
    const Case cases[] = {
        {"newer projection and commit above the older commits",
         [&](LibraryFolder& f) { write_file(f.projection(), newer_commit(f)); }},
        {"newer projection beside a backup, no commits",
         [](LibraryFolder& f) {
             // The backup is copied while the projection is still in the current form; the next
             // line overwrites it.
             write_file(f.root_ / "catalog.v1.bak", read_file(f.projection()));
             write_file(f.projection(), as_schema_two(read_file(f.projection())));
             fs::remove_all(f.commits_folder());
         }},
        {"newer projection as the only catalog",
         [](LibraryFolder& f) {
             write_file(f.projection(), as_schema_two(read_file(f.projection())));
             fs::remove_all(f.commits_folder());
         }},
        {"newer projection beside older verified commits",
         [](LibraryFolder& f) { write_file(f.projection(), as_schema_two(read_file(f.projection()))); }},
        {"newer commit whose projection refresh failed", [&](LibraryFolder& f) { newer_commit(f); }},
        {"newer commit, projection deleted",
         [&](LibraryFolder& f) {
             newer_commit(f);
             fs::remove(f.projection());
         }},
        {"newer commit over an old-form projection",
         [&](LibraryFolder& f) {
             newer_commit(f);
             write_file(f.projection(), R"({"items":[]})");
         }},
        {"only a newer backup",
         [](LibraryFolder& f) {
             write_file(f.root_ / "catalog.v1.bak", as_schema_two(read_file(f.projection())));
             fs::remove(f.projection());
             fs::remove_all(f.commits_folder());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_again_with({"prj-1", "prj-2"});
        ASSERT_EQ(commit_names().size(), 2u);
        c.alter(*this);
        // The snapshot includes the bytes of each file, so the comparison after the load also
        // catches a projection rewritten in place or a copy set aside, not just files that came or
        // went.
        const auto before = tree_of(root_);

        auto loaded = load_library_catalog(root_);
        ASSERT_FALSE(loaded.has_value()) << "loaded revision " << loaded->envelope.catalog_revision;
        EXPECT_EQ(loaded.error(), refusal);
        EXPECT_EQ(tree_of(root_), before) << "nothing on disk changes";
    }
}

// A newer program's file that is not the library's newest state does not block it.
TEST_F(CatalogLoad, NewerSchemaFilesBehindTheCurrentCatalogArePassedOver) {
    add_item("prj-1");
    // Kept from revision 1, before the second change replaces the projection, to build a newer
    // program's commit that is older than the library's current state.
    const std::string first = read_file(projection());
    add_item("prj-2");

    // A newer commit below the newest verified one.
    const std::string older_newer = as_schema_two(first);
    // It shares revision 1 with the genuine commit and differs from it in the digest, so both
    // files exist side by side. Being below the verified revision 2, it has no say.
    write_file(commits_folder() / commit_name(1, older_newer), older_newer);
    // A file named as a newer commit whose bytes do not match its name is damaged, not newer.
    write_file(commits_folder() / ("commit-00000000000000000009-" + std::string(64, 'a') + ".json"),
               as_schema_two(read_file(projection())));
    const auto names = commit_names();

    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The file numbered 9 would win by its number, but its 64 letters "a" are not the digest of
    // its bytes. It must neither be loaded nor cause the refusal for a newer schema.
    EXPECT_EQ(loaded->envelope.catalog_revision, 2u);
    EXPECT_FALSE(loaded->recovered);
    EXPECT_EQ(commit_names(), names);

    // The projection is newer than every commit, the one below it a newer program's: the projection
    // is the library's newest state, as it would be over a verified commit there.
    for (const std::string& name : names) fs::remove(commits_folder() / name);
    // With the other commits removed, the newest commit is a newer program's revision 1 under a
    // projection of revision 2. The higher revision decides, so the readable projection is used
    // and nothing is written.
    write_file(commits_folder() / commit_name(1, older_newer), older_newer);
    const auto before = tree_of(root_);
    auto over_newer = load_library_catalog(root_);
    ASSERT_TRUE(over_newer.has_value()) << over_newer.error();
    EXPECT_EQ(over_newer->envelope.catalog_revision, 2u);
    EXPECT_FALSE(over_newer->recovered);
    EXPECT_EQ(tree_of(root_), before);
}

TEST_F(CatalogLoad, BackupIsTheLastSource) {
    add_item("prj-1");
    const std::string bytes = read_file(projection());
    fs::remove_all(commits_folder());
    // Renaming leaves no projection, and the commits are gone already, so catalog.v1.bak is the
    // one source left. Its bytes become the new projection unchanged, and the use of it is
    // reported as recovered.
    fs::rename(projection(), root_ / "catalog.v1.bak");
    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(loaded->recovered);
    EXPECT_EQ(loaded->envelope.data.items.at(0).id, "prj-1");
    EXPECT_EQ(read_file(projection()), bytes);
    EXPECT_EQ(read_file(root_ / "catalog.v1.bak"), bytes) << "the backup is never written";
}

// The catalog.corrupt. entries of the root other than digest-named copies of bytes.
std::vector<std::string> set_aside_entries(const fs::path& root) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(root)) {
        // The prefix alone decides, so copies named by digest are listed too. Callers use this
        // where they expect exactly one entry, or none.
        if (name.starts_with("catalog.corrupt.")) found.push_back(name);
    }
    return found;
}

// Something at the projection's place that no read can take as a catalog. Once a verified
// catalog is in hand it is moved aside whole, so the projection is sound again and the next load
// has nothing to recover; without one it stays where it is.
TEST_F(CatalogLoad, UnreadableProjectionIsSetAsideOnceAVerifiedCatalogReplacesIt) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> put;
        // Judges the set-aside entry and not just its name: a folder must still have its file, an
        // oversized file its size, a link its target, a FIFO its type. Copying instead of moving
        // would lose some of these.
        std::function<bool(const fs::path&)> kept;  // the set-aside entry is still what was put
    };
    // Lies beside the library root, outside what start_again_with is asked to rebuild, so the test
    // removes it itself before each round and at the end.
    const fs::path elsewhere = root_.parent_path() / (root_.filename().string() + "-elsewhere");
    // The checks use symlink_status, which looks at the entry itself and does not follow a link.
    // The FIFO matters for another reason: a plain open of one for reading waits for a writer, so
    // a load that opened it carelessly would hang.
    const Case cases[] = {
        {"a folder",
         [](const fs::path& at) { write_file(at / "inside.txt", "kept"); },
         [](const fs::path& at) { return fs::is_directory(fs::symlink_status(at)) && read_file(at / "inside.txt") == "kept"; }},
        {"a file beyond the catalog bound",
         [](const fs::path& at) {
             write_file(at, "{");
             // One byte past the bound is enough to be refused. resize_file extends the file with
             // zero bytes, so the test need not build that much text in memory.
             fs::resize_file(at, kLibraryCatalogLimit + 1);
         },
         [](const fs::path& at) { return fs::is_regular_file(fs::symlink_status(at)) && fs::file_size(at) == kLibraryCatalogLimit + 1; }},
        {"a link to a file",
         [&](const fs::path& at) {
             write_file(elsewhere, "linked");
             fs::create_symlink(elsewhere, at);
         },
         [&](const fs::path& at) { return fs::is_symlink(at) && read_file(elsewhere) == "linked"; }},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
         [](const fs::path& at) { return fs::is_fifo(fs::symlink_status(at)); }},
    };
    for (const Case& c : cases) {
        for (const bool from_backup : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (from_backup ? ", replaced from catalog.v1.bak" : ", replaced from a commit"));
            start_again_with({"prj-1", "prj-2"});
            fs::remove(elsewhere);
            const std::string newest = read_file(projection());
            if (from_backup) {
                fs::remove_all(commits_folder());
                write_file(root_ / "catalog.v1.bak", newest);
            }
            // The sound projection has to go first, as mkfifo and create_symlink fail when the
            // name is already taken.
            fs::remove(projection());
            c.put(projection());

            auto loaded = load_library_catalog(root_);
            ASSERT_TRUE(loaded.has_value()) << loaded.error();
            EXPECT_TRUE(loaded->recovered);
            EXPECT_EQ(loaded->envelope.catalog_revision, 2u);
            // Checked without following links: a projection that was still a link to a file with
            // the right bytes would otherwise pass.
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(projection())));
            EXPECT_EQ(read_file(projection()), newest);
            const auto aside = set_aside_entries(root_);
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_TRUE(aside[0].ends_with(".json")) << aside[0];
            EXPECT_TRUE(c.kept(root_ / aside[0])) << aside[0];

            // The second load shows the repair was complete. Had the entry only been bypassed,
            // each load would report a recovery and could set aside another one.
            auto again = load_library_catalog(root_);
            ASSERT_TRUE(again.has_value()) << again.error();
            EXPECT_FALSE(again->recovered) << "the next load found the projection sound";
            EXPECT_EQ(set_aside_entries(root_), aside);
        }
    }
    fs::remove(elsewhere);

    // With nothing verified to take its place, the library is refused and the folder stays.
    start_again_with({"prj-1"});
    // Neither commits nor a backup remain here. Moving the folder away would leave a root that
    // looks like a new library, and the next change would start an empty catalog over the lost
    // one.
    fs::remove_all(commits_folder());
    fs::remove(projection());
    write_file(projection() / "inside.txt", "kept");
    EXPECT_EQ(load_library_catalog(root_).error(), kCatalogsDamagedText);
    EXPECT_EQ(read_file(projection() / "inside.txt"), "kept");
    EXPECT_TRUE(set_aside_entries(root_).empty());
}

// A disk that fills after a commit leaves the projection behind it, and nothing can be written for
// a while. The verified catalog is still given, each file stays as it was, and the projection is
// rewritten by the first load that can write again.
TEST_F(CatalogLoad, AProjectionThatCannotBeRewrittenDoesNotHideTheCatalog) {
    // alter also receives the projection's bytes from before the second change, which lets a case
    // put back a projection exactly one revision old.
    struct Case {
        const char* what;
        std::function<void(LibraryFolder&, const std::string& older)> alter;
    };
    const Case cases[] = {
        {"projection one revision behind", [](LibraryFolder& f, const std::string& older) { write_file(f.projection(), older); }},
        {"projection damaged", [](LibraryFolder& f, const std::string&) { write_file(f.projection(), "garbage"); }},
        {"projection missing", [](LibraryFolder& f, const std::string&) { fs::remove(f.projection()); }},
        {"projection missing, only catalog.v1.bak",
         [](LibraryFolder& f, const std::string&) {
             fs::rename(f.projection(), f.root_ / "catalog.v1.bak");
             fs::remove_all(f.commits_folder());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_again_with({"prj-1"});
        const std::string older = read_file(projection());
        add_item("prj-2");
        const std::string newest = read_file(projection());
        c.alter(*this, older);
        const auto before = tree_of(root_);

        // The checks inside the child come back as its exit status, because a failed expectation
        // there would be recorded only in the child's own copy of the test. The numbers tell the
        // parent which step failed.
        constexpr int kRefused = 1, kWrongCatalog = 2, kNotRecovered = 3;
        // With a file size limit of 0 no file can grow, which stands in for a full disk. The
        // listing must succeed although the rewrite of the projection fails, and it must show
        // revision 2 with both items, not the older projection.
        const int status = in_child_with_file_size_limit(0, [&] {
            auto listing = library_list_task(library_);
            if (!listing) {
                std::fprintf(stderr, "%s\n", listing.error().c_str());
                return kRefused;
            }
            if (listing->catalog_revision != 2 || listing->data.items.size() != 2) return kWrongCatalog;
            auto loaded = load_library_catalog(root_);
            return loaded && loaded->recovered ? 0 : kNotRecovered;
        });
        EXPECT_EQ(status, 0) << "1: refused, 2: not the committed catalog, 3: not reported as recovered";
        auto after = tree_of(root_);
        // The lock file is taken out on both sides, since a command may create it and it says
        // nothing about the catalog. All else must be as alter left it, so a failed write may not
        // leave a truncated or temporary file.
        after.erase("catalog.lock");
        auto expected = before;
        expected.erase("catalog.lock");
        EXPECT_EQ(after, expected) << "nothing written, nothing removed";

        // Outside the child writing works again: this load repairs the projection and reports it,
        // and the one after it finds nothing to do.
        auto loaded = load_library_catalog(root_);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_TRUE(loaded->recovered);
        EXPECT_EQ(read_file(projection()), newest);
        EXPECT_FALSE(load_library_catalog(root_).value().recovered);
    }
}

// Differs from an empty folder, which is a new library: here commit files exist but none verifies.
// Treating that as new would let the next change hide what might still be rescued from them, so
// the load fails and leaves the files in place.
TEST_F(CatalogLoad, OnlyDamagedCommitsDeleteNothing) {
    add_item("prj-1");
    add_item("prj-2");
    fs::remove(projection());
    for (const auto& name : commit_names()) write_file(commits_folder() / name, "damaged");
    const auto before = commit_names();
    auto loaded = load_library_catalog(root_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), kCatalogsDamagedText);
    EXPECT_EQ(commit_names(), before);
    EXPECT_FALSE(fs::exists(projection()));
}

// Conversion is not recovery, so recovered stays false. The old bytes are kept as
// catalog.pre_migration.bak, and the converted catalog is committed like any change, as revision 1
// in both a commit file and the projection. The second load then reads the current form.
TEST_F(CatalogLoad, LegacyCatalogIsMigratedOnce) {
    std::string item_text;
    write_library_item_compact(item_text, sample_item("prj-old", "old"));
    // The members "trash" and "version" hold things the current form does not know. The old trash
    // is dropped and the unknown member ignored, yet both survive in the kept copy of the bytes.
    const std::string legacy = R"({"items":[)" + item_text + R"(],"trash":[{"whatever":true}],"version":"0.9"})";
    write_file(projection(), legacy);
    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_FALSE(loaded->recovered);
    EXPECT_EQ(loaded->envelope.catalog_revision, 1u);
    ASSERT_EQ(loaded->envelope.data.items.size(), 1u);
    EXPECT_EQ(loaded->envelope.data.items[0].id, "prj-old");
    EXPECT_TRUE(loaded->envelope.data.trash.empty());
    EXPECT_EQ(read_file(root_ / "catalog.pre_migration.bak"), legacy);
    ASSERT_EQ(commit_names().size(), 1u);
    EXPECT_TRUE(commit_names()[0].starts_with("commit-00000000000000000001-"));
    EXPECT_EQ(read_file(projection()), read_file(commits_folder() / commit_names()[0]));

    auto again = load_library_catalog(root_);
    ASSERT_TRUE(again.has_value());
    EXPECT_FALSE(again->recovered);
    EXPECT_EQ(commit_names().size(), 1u) << "nothing more to migrate";
}

// A disk that is full when an old-form catalog is first loaded: its conversion cannot be written.
// The library is shown from the old catalog converted as read, no file changes, and the first load
// that can write again converts it.
TEST_F(CatalogLoad, AConversionThatCannotBeWrittenDoesNotHideTheLibrary) {
    std::string item_text;
    write_library_item_compact(item_text, sample_item("prj-old", "old"));
    const std::string legacy = R"({"items":[)" + item_text + "]}";
    // Both places where an old-form catalog can be the last source. Whether the later load counts
    // as recovered depends on the place, so it is not checked here.
    for (const char* source : {"catalog.v1.json", "catalog.v1.bak"}) {
        SCOPED_TRACE(source);
        start_again_with({});
        write_file(root_ / source, legacy);
        const auto before = tree_of(root_);

        constexpr int kRefused = 1, kWrongCatalog = 2;
        const int status = in_child_with_file_size_limit(0, [&] {
            auto listing = library_list_task(library_);
            if (!listing) {
                std::fprintf(stderr, "%s\n", listing.error().c_str());
                return kRefused;
            }
            // Revision 1 is what a written conversion would have, so a listing made from memory
            // looks the same to the caller as one made after the conversion was stored.
            if (listing->catalog_revision != 1 || listing->data.items.size() != 1 ||
                listing->data.items[0].id != "prj-old") {
                return kWrongCatalog;
            }
            return 0;
        });
        EXPECT_EQ(status, 0) << "1: refused, 2: not the old catalog's items";
        auto after = tree_of(root_);
        // Only this side needs it: the library was built empty and then given a single file, so no
        // lock file existed when before was taken.
        after.erase("catalog.lock");
        EXPECT_EQ(after, before) << "nothing written, nothing removed";

        auto loaded = load_library_catalog(root_);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        EXPECT_EQ(loaded->envelope.catalog_revision, 1u);
        // The failed attempt must not have used up the conversion: the first load that can write
        // still keeps the old bytes and makes exactly one commit.
        EXPECT_EQ(read_file(root_ / "catalog.pre_migration.bak"), legacy);
        ASSERT_EQ(commit_names().size(), 1u);
        EXPECT_EQ(read_file(projection()), read_file(commits_folder() / commit_names()[0]));
    }
}

// The old catalog's bytes are never lost: while they cannot be kept aside, a change committed from
// the catalog converted in memory leaves the old-form projection in place, and the first load that
// can keep them replaces it.
TEST_F(CatalogLoad, AnOldFormProjectionIsReplacedOnlyWithItsBytesKept) {
    std::string item_text;
    write_library_item_compact(item_text, sample_item("prj-old", "old"));
    const std::string legacy = R"({"items":[)" + item_text + "]}";
    write_file(projection(), legacy);
    // Neither the copy nor a copy beside it can be written.
    write_file(root_ / "catalog.pre_migration.bak" / "inside.txt", "in the way");
    // write_file creates the folders above its file, so a folder now stands at each name where the
    // old bytes could be kept. Nothing can be written at either name, even though the disk has
    // room.
    write_file(root_ / ("catalog.corrupt." + sha256_hex(legacy) + ".json") / "inside.txt", "in the way");

    // The change is made on top of the catalog converted in memory and goes into a commit file.
    // Replacing the projection now would destroy the only copy of the old bytes, so it stays
    // behind the commit.
    add_item("prj-new");
    EXPECT_EQ(read_file(projection()), legacy);
    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // Two items prove that the load used the commit, as the old-form projection has only one. It
    // succeeds although the projection still cannot be replaced.
    ASSERT_EQ(loaded->envelope.data.items.size(), 2u);
    EXPECT_EQ(loaded->envelope.data.items[1].id, "prj-new");
    EXPECT_EQ(read_file(projection()), legacy);

    fs::remove_all(root_ / "catalog.pre_migration.bak");
    fs::remove_all(root_ / ("catalog.corrupt." + sha256_hex(legacy) + ".json"));
    // With the names free the load finishes the job: the old bytes are kept first, then the
    // projection becomes the existing commit. No second conversion is committed, which the single
    // commit name shows.
    loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_TRUE(loaded->recovered);
    EXPECT_EQ(loaded->envelope.data.items.size(), 2u);
    EXPECT_EQ(read_file(root_ / "catalog.pre_migration.bak"), legacy);
    ASSERT_EQ(commit_names().size(), 1u);
    EXPECT_EQ(read_file(projection()), read_file(commits_folder() / commit_names()[0]));
}

// A damaged commit file numbered above the conversion's revision 1 pushes its commit higher; the
// catalog the load gives back is the one committed, so the next change follows on from it.
TEST_F(CatalogLoad, MigrationGivesTheRevisionItCommitted) {
    write_file(commits_folder() / ("commit-00000000000000000005-" + std::string(64, 'b') + ".json"), "damaged");
    std::string item_text;
    write_library_item_compact(item_text, sample_item("prj-old", "old"));
    write_file(projection(), R"({"items":[)" + item_text + "]}");

    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    // The conversion asks for revision 1, but a well-formed name with 5 is present, so the commit
    // becomes 5 + 1 = 6. The name counts even though the file's content is damaged.
    EXPECT_EQ(loaded->envelope.catalog_revision, 6u);
    const std::string committed = read_file(projection());
    EXPECT_TRUE(fs::exists(commits_folder() / commit_name(6, committed)));
    auto parsed = parse_catalog_bytes(committed);
    ASSERT_TRUE(parsed.has_value()) << parsed.error();
    // The whole envelope is compared, including time and checksum. Had the load returned the
    // envelope from before the commit, with revision 1, the caller's next change would carry a
    // number far below the file on disk.
    EXPECT_EQ(loaded->envelope, parsed->envelope);

    auto again = load_library_catalog(root_);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(again->envelope, loaded->envelope);
    EXPECT_FALSE(again->recovered);
}

// The old form had no id or name rules. Its items join the converted catalog under ids and names
// every command takes, so they can still be edited, trashed and opened, whether the old catalog is
// the projection or, with no other catalog left, the backup copy.
TEST_F(CatalogLoad, LegacyItemsBreakingTheIdAndNameRulesAreCleanedOnMigration) {
    struct Case {
        const char* what;
        std::string id, name, folder, kind;
        // True where the old id already follows the rules and must stay, since a replaced id would
        // break anything that refers to the item. Otherwise a new one is made with a prefix taken
        // from the kind.
        bool keeps_id;
        std::string name_after, folder_after;
    };
    const std::string long_name(150, 'n');
    // Control characters are removed, not replaced by spaces, and then the ends are trimmed: "
    // \x01Tab\tbed\x7f  " becomes "Tabbed". Names are cut to 100 characters and folders to 60; an
    // empty name becomes an untitled one by kind, an empty folder stays empty. The literal " \x1b"
    // "Folder " is split because the F would otherwise be read as another hex digit.
    const Case cases[] = {
        {"a sound item", "prj-kept_1", "Roses", "Florals", "project", true, "Roses", "Florals"},
        {"a space and a mark in the id", "bad id!", "Bad", "", "project", false, "Bad", ""},
        {"an id of 65 characters", std::string(65, 'a'), "Long id", "", "artwork", false, "Long id", ""},
        {"an empty id", "", "  \x01Tab\tbed\x7f  ", std::string(70, 'f'), "project", false, "Tabbed",
         std::string(60, 'f')},
        {"a long name", "art-1", long_name, " \x1b" "Folder ", "artwork", true, std::string(100, 'n'), "Folder"},
        {"a name of control characters only", "a b", "\x01\x02", "", "artwork", false, "Untitled Artwork", ""},
        {"an empty project name", "prj-2", "", "", "project", true, "Untitled Project", ""},
    };
    std::string items;
    for (const Case& c : cases) {
        LibraryItem item = sample_item(c.id, c.what);
        item.name = c.name;
        item.folder = c.folder;
        item.kind = c.kind;
        // write_library_item_compact adds to the end of the string it is given, so the comma goes
        // in before each item but the first. The case's description serves as content, which gives
        // each item its own digest.
        if (!items.empty()) items += ",";
        write_library_item_compact(items, item);
    }
    const std::string legacy = R"({"items":[)" + items + "]}";
    for (const char* source : {"catalog.v1.json", "catalog.v1.bak"}) {
        SCOPED_TRACE(source);
        start_again_with({});
        write_file(root_ / source, legacy);
        auto loaded = load_library_catalog(root_);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        // The conversion is the same from both places, but only falling back to the backup counts
        // as recovery. An old-form projection is in its normal place.
        EXPECT_EQ(loaded->recovered, std::string_view(source) == "catalog.v1.bak");
        const auto& got = loaded->envelope.data.items;
        ASSERT_EQ(got.size(), std::size(cases));
        std::set<std::string> ids;
        for (std::size_t i = 0; i < got.size(); ++i) {
            const Case& c = cases[i];
            EXPECT_TRUE(is_valid_library_item_id(got[i].id)) << c.what << ": " << got[i].id;
            if (c.keeps_id) {
                EXPECT_EQ(got[i].id, c.id) << c.what;
            } else {
                EXPECT_TRUE(got[i].id.starts_with(c.kind == "project" ? "prj-" : "art-")) << c.what << ": " << got[i].id;
            }
            // Collects the ids to show that the replacements do not collide. Two items with one id
            // could not be told apart by a command.
            ids.insert(got[i].id);
            EXPECT_EQ(got[i].name, c.name_after) << c.what;
            EXPECT_EQ(got[i].folder, c.folder_after) << c.what;
            // Cleaning touches what is shown and how the item is named, never the digest that ties
            // it to its content.
            EXPECT_EQ(got[i].sha256, sha256_hex(c.what)) << c.what;
        }
        EXPECT_EQ(ids.size(), got.size());
        EXPECT_EQ(read_file(root_ / "catalog.pre_migration.bak"), legacy);

        // The committed catalog verifies and holds the cleaned items; a command can name each one.
        auto again = load_library_catalog(root_);
        ASSERT_TRUE(again.has_value()) << again.error();
        EXPECT_EQ(again->envelope.data.items, got);
        EXPECT_EQ(parse_catalog_bytes(read_file(projection()))->envelope.data.items, got);
        // Item 1 came in as "bad id!", which breaks the id rules. Trashing it by its new id shows
        // that the cleaned catalog works with a real command, not just with the loader.
        auto trashed = library_trash_task(library_, got[1].id);
        ASSERT_TRUE(trashed.has_value()) << trashed.error();
        EXPECT_EQ(trashed->item.name, "Bad");
        if (std::string_view(source) == "catalog.v1.bak") {
            EXPECT_EQ(read_file(root_ / source), legacy) << "the backup is never written";
        }
    }
}

// A library converted from the old form keeps that catalog's bytes as catalog.pre_migration.bak,
// perhaps the last copy of them. Old-form bytes met later (an earlier release writing the old form
// again, or an old-form catalog.v1.bak left as the last source) are kept beside that copy, which
// stays as it was.
TEST_F(CatalogLoad, LaterOldFormBytesLeaveTheEarlierPreMigrationCopyAlone) {
    const auto legacy_of = [](const char* id) {
        std::string item_text;
        write_library_item_compact(item_text, sample_item(id, id));
        return R"({"items":[)" + item_text + "]}";
    };
    const std::string converted = legacy_of("prj-first");
    const std::string later = legacy_of("prj-later");
    struct Case {
        const char* what;
        std::function<void(LibraryFolder&)> alter;
        const char* loaded_id;
    };
    // In the first case commits of the converted catalog exist, so they win and the later bytes
    // are only put aside. In the other two no commit is left, so the later bytes are converted and
    // loaded. The expected id tells the two outcomes apart.
    const Case cases[] = {
        {"an old-form projection beside newer commits",
         [&](LibraryFolder& f) { write_file(f.projection(), later); }, "prj-first"},
        {"an old-form projection with no commit left",
         [&](LibraryFolder& f) {
             fs::remove_all(f.commits_folder());
             write_file(f.projection(), later);
         },
         "prj-later"},
        {"an old-form catalog.v1.bak as the last source",
         [&](LibraryFolder& f) {
             fs::remove_all(f.commits_folder());
             write_file(f.projection(), "garbage");
             write_file(f.root_ / "catalog.v1.bak", later);
         },
         "prj-later"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_again_with({});
        write_file(projection(), converted);
        // The first conversion sets the scene by creating catalog.pre_migration.bak. Both checks
        // are assertions because the rest of the case would mean nothing without that copy.
        ASSERT_TRUE(load_library_catalog(root_).has_value());
        ASSERT_EQ(read_file(root_ / "catalog.pre_migration.bak"), converted);
        c.alter(*this);

        auto loaded = load_library_catalog(root_);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        ASSERT_EQ(loaded->envelope.data.items.size(), 1u);
        EXPECT_EQ(loaded->envelope.data.items[0].id, c.loaded_id);
        EXPECT_EQ(read_file(root_ / "catalog.pre_migration.bak"), converted);
        // The name catalog.pre_migration.bak is taken, so the later bytes go to a file named by
        // their own digest. Different old catalogs thus get different names and cannot overwrite
        // each other.
        EXPECT_EQ(read_file(root_ / ("catalog.corrupt." + sha256_hex(later) + ".json")), later);
        EXPECT_EQ(parse_catalog_bytes(read_file(projection()))->migrated, false);
    }
}

// What stands at catalog.pre_migration.bak and cannot be read there may be the only copy of
// something: a conversion keeps the old-form bytes beside it and leaves it as it was.
TEST_F(CatalogLoad, AnUnreadablePreMigrationCopyStaysAsItWas) {
    std::string item_text;
    write_library_item_compact(item_text, sample_item("prj-old", "old"));
    const std::string legacy = R"({"items":[)" + item_text + "]}";
    const fs::path copy = root_ / "catalog.pre_migration.bak";
    const fs::path elsewhere = root_ / "an-earlier-copy";
    struct Case {
        const char* what;
        std::function<void()> place;
        std::function<void()> check;
    };
    // Each case pairs the setup with a check that the obstacle is untouched. Writing through the
    // link would overwrite the file it points to, and replacing the link or the oversized file
    // would lose what could not be read.
    const Case cases[] = {
        {"a link to an earlier copy",
         [&] {
             write_file(elsewhere, "an earlier copy");
             fs::create_symlink(elsewhere, copy);
         },
         [&] {
             EXPECT_TRUE(fs::is_symlink(copy));
             EXPECT_EQ(read_file(elsewhere), "an earlier copy");
         }},
        {"a file beyond the catalog bound",
         [&] {
             write_file(copy, "an earlier copy");
             // The file grows past the bound but still begins with its 15 characters of text, so
             // the check can tell it from a file that was rewritten at the same size.
             fs::resize_file(copy, kLibraryCatalogLimit + 1);
         },
         [&] {
             EXPECT_EQ(fs::file_size(copy), kLibraryCatalogLimit + 1);
             EXPECT_EQ(read_file(copy).substr(0, 15), "an earlier copy");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        start_again_with({});
        write_file(projection(), legacy);
        c.place();
        auto loaded = load_library_catalog(root_);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        ASSERT_EQ(loaded->envelope.data.items.size(), 1u);
        c.check();
        // The obstacle does not stop the conversion: the old bytes go to the name made from their
        // digest, and the projection can then be replaced.
        EXPECT_EQ(read_file(root_ / ("catalog.corrupt." + sha256_hex(legacy) + ".json")), legacy);
        EXPECT_EQ(parse_catalog_bytes(read_file(projection()))->migrated, false);
    }
}

// The schema number is text, so the legacy form applies, and that form looks for "items" at the
// top level, not inside "data". The load must leave the file as the only entry: no set-aside copy,
// no commit folder.
TEST_F(CatalogLoad, TextSchemaWithoutItemsIsUnrecognized) {
    write_file(projection(), R"({"schemaVersion":"1","data":{"items":[],"trash":[]}})");
    EXPECT_EQ(parse_catalog_bytes(read_file(projection())).error(), "Unrecognized library catalog structure");
    auto loaded = load_library_catalog(root_);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error(), kCatalogsDamagedText);
    EXPECT_EQ(names_in(root_), std::vector<std::string>{"catalog.v1.json"});
}

// A commit folder that is a file or a link is refused even when the link leads to a real folder,
// by loading, listing and committing alike. Following the link would put commits, and their
// pruning, in a folder outside the library's control.
TEST_F(CatalogLoad, LinkedOrFileCommitFolderIsRefused) {
    write_file(root_ / "catalog-commits", "a file");
    EXPECT_EQ(load_library_catalog(root_).error(), "Invalid library catalog directory");
    fs::remove(root_ / "catalog-commits");
    fs::create_directory(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "catalog-commits");
    EXPECT_EQ(list_catalog_commits(root_).error(), "Invalid library catalog directory");
    auto committed = commit_library_catalog(root_, fresh_catalog_envelope());
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error(), "Invalid library catalog directory");
    EXPECT_TRUE(names_in(root_ / "elsewhere").empty());
}

// Six changes leave the commits of revisions 3 to 6. With the damaged file that makes five names;
// the sound commits of revisions 1 and 2 are pruned.
TEST_F(CatalogCommits, FourNewestVerifiedCommitsRemain) {
    add_item("prj-1");
    // A hand-damaged commit stays and never counts among the four.
    const fs::path damaged = commits_folder() / ("commit-00000000000000000001-" + std::string(64, 'e') + ".json");
    // The bytes are a sound revision 1, but the name claims a digest of 64 letters "e", so the
    // file does not verify. Pruning neither deletes it nor lets it take one of the four places.
    fs::copy_file(commits_folder() / commit_names()[0], damaged);
    for (int i = 2; i <= 6; ++i) add_item("prj-" + std::to_string(i));
    const auto names = commit_names();
    ASSERT_EQ(names.size(), 5u);
    EXPECT_TRUE(std::ranges::find(names, damaged.filename().string()) != names.end());
    for (int revision = 3; revision <= 6; ++revision) {
        // The first 28 characters are "commit-" with 7, the padded revision with 20 and the dash.
        // The digest is left out, as it depends on the content of each commit.
        const std::string prefix = catalog_commit_file_name(static_cast<std::uint64_t>(revision), "").substr(0, 28);
        EXPECT_TRUE(std::ranges::any_of(names, [&](const std::string& n) { return n.starts_with(prefix); })) << revision;
    }
    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->envelope.catalog_revision, 6u);
    EXPECT_EQ(loaded->envelope.data.items.size(), 6u);
}

// A new commit is numbered past the highest well-formed name, so its file sorts as the newest even
// among foreign or damaged ones. With a file numbered 40 present, the second change becomes 41
// instead of 2.
TEST_F(CatalogCommits, RevisionNumbersFollowWellFormedNames) {
    add_item("prj-1");
    // A well-formed name with a higher number raises the next commit past it, whatever its content.
    write_file(commits_folder() / catalog_commit_file_name(40, std::string(64, 'a')), "foreign");
    add_item("prj-2");
    EXPECT_TRUE(fs::exists(projection()));
    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->envelope.catalog_revision, 41u);

    // Revision 5 written as one digit is read and verified, but never chosen from.
    fs::remove_all(root_);
    fs::create_directories(root_);
    add_item("prj-1");
    const std::string one = commit_names()[0];
    CatalogEnvelope five = load_library_catalog(root_)->envelope;
    five.catalog_revision = 5;
    five.data.items.push_back(sample_item("prj-5", "5"));
    // The items have changed, and this envelope is encoded by hand without going through a commit,
    // so the checksum must be renewed or the load would reject the file for the wrong reason.
    five.checksum_sha256 = catalog_data_checksum(five.data).value();
    const std::string five_text = encode_catalog_envelope(five).value();
    fs::remove(commits_folder() / one);
    write_file(commits_folder() / ("commit-5-" + sha256_hex(five_text) + ".json"), five_text);
    fs::remove(projection());
    // The short-named file is now the only source. Its digest and its revision agree with its
    // content, so it is accepted although 5 is not padded to 20 digits.
    auto from_short = load_library_catalog(root_);
    ASSERT_TRUE(from_short.has_value()) << from_short.error();
    EXPECT_EQ(from_short->envelope.catalog_revision, 5u);
    EXPECT_TRUE(from_short->recovered);
    // The next change asks for 6, and no well-formed name stands above it.
    add_item("prj-6");
    EXPECT_TRUE(std::ranges::any_of(commit_names(), [](const std::string& n) {
        return n.starts_with("commit-00000000000000000006-");
    }));

    // A short name whose number differs from its content is refused on load.
    write_file(commits_folder() / ("commit-9-" + sha256_hex(five_text) + ".json"), five_text);
    // The digest matches the bytes, so the hash check passes and the comparison of revisions is
    // what fails: the name says 9, the content 5.
    EXPECT_EQ(read_catalog_commit(commits_folder() / ("commit-9-" + sha256_hex(five_text) + ".json")).error(),
              "Catalog commit revision mismatch");
}

TEST_F(CatalogCommits, RevisionLimit) {
    add_item("prj-1");
    // A foreign file takes the greatest possible number. The next commit would have to go above it
    // and cannot, so it is refused instead of wrapping round to 0 and becoming the oldest.
    write_file(commits_folder() / catalog_commit_file_name(UINT64_MAX, std::string(64, 'b')), "x");
    const auto before = commit_names();
    const std::string projection_before = read_file(projection());
    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value());
    // Makes the refused catalog differ from the stored one, so a projection written before the
    // refusal would be noticed below.
    loaded->envelope.data.items.clear();
    loaded->envelope.catalog_revision = next_catalog_revision(loaded->envelope.catalog_revision);
    auto committed = commit_library_catalog(root_, loaded->envelope);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error(), "Catalog revision limit reached");
    EXPECT_EQ(commit_names(), before);
    EXPECT_EQ(read_file(projection()), projection_before);
    // The helper stays at the maximum and does not overflow. The refusal itself comes from the
    // commit.
    EXPECT_EQ(next_catalog_revision(UINT64_MAX), UINT64_MAX);
}

TEST_F(CatalogCommits, OversizedCatalogIsRefusedAndThePreviousRevisionStays) {
    add_item("prj-1");
    const auto before = commit_names();
    auto loaded = load_library_catalog(root_);
    ASSERT_TRUE(loaded.has_value());
    LibraryItem big = sample_item("prj-big", "x");
    // A single name of 16 million characters takes the encoded catalog over its bound. The size
    // must be refused before the first file is written, as otherwise a commit would exist that no
    // load accepts.
    big.name = std::string(16'000'000, 'n');
    loaded->envelope.data.items.push_back(big);
    loaded->envelope.catalog_revision = 2;
    auto committed = commit_library_catalog(root_, loaded->envelope);
    ASSERT_FALSE(committed.has_value());
    EXPECT_EQ(committed.error(), "File exceeds maximum library size limit");
    EXPECT_EQ(commit_names(), before);
    auto after = load_library_catalog(root_);
    ASSERT_TRUE(after.has_value());
    // Revision 1 without recovery shows that both the projection and its commit are untouched and
    // still agree.
    EXPECT_EQ(after->envelope.catalog_revision, 1u);
    EXPECT_FALSE(after->recovered);
}

TEST_F(CatalogCommits, CommitVerificationSentences) {
    add_item("prj-1");
    const fs::path good = commits_folder() / commit_names()[0];
    const std::string bytes = read_file(good);
    struct Case {
        std::string name;
        std::string bytes;
        const char* failure;
    };
    // Shows what a name must get right. The digest is compared with the bytes and the number with
    // the revision inside, but "+1" passes for 1 and the ending is not checked. In the last case
    // the number is not one at all, yet the content's error is reported.
    const Case cases[] = {
        {"commit-00000000000000000001", bytes, "Invalid catalog commit name"},
        {"other-1-" + sha256_hex(bytes) + ".json", bytes, "Invalid catalog commit name"},
        {"commit-1-" + std::string(64, 'f') + ".json", bytes, "Catalog commit hash mismatch"},
        {"commit-2-" + sha256_hex(bytes) + ".json", bytes, "Catalog commit revision mismatch"},
        {"commit-+1-" + sha256_hex(bytes) + ".txt", bytes, nullptr},
        {"commit-x-" + sha256_hex("{}") + ".json", "{}", "Unrecognized library catalog structure"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The files are placed in a folder of their own, so the library's real commits are not
        // touched and read_catalog_commit is shown to judge a file by its name and bytes alone.
        const fs::path path = root_ / "probe" / c.name;
        write_file(path, c.bytes);
        auto read = read_catalog_commit(path);
        if (c.failure == nullptr) {
            ASSERT_TRUE(read.has_value()) << read.error();
            EXPECT_EQ(read->bytes, c.bytes);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), c.failure);
        }
    }
    EXPECT_EQ(read_catalog_commit(commits_folder() / "commit-1-missing.json").error(),
              "Library recovery data is not a regular file");
}

using CatalogMemory = LibraryFolder;

// One change as the commands make it through the library's handle, whose memo of the catalog
// files carries over from one operation to the next.
void change_through(LibraryHandle& library, const std::string& id) {
    // locked lives until the end of the function, so loading and committing form one operation
    // under the lock. An assertion that fails in here returns only to the caller, which goes on.
    auto locked = lock_and_load_catalog(library);
    ASSERT_TRUE(locked.has_value()) << locked.error();
    locked->loaded.envelope.data.items.push_back(sample_item(id, id));
    auto committed = commit_next_revision(library, locked->loaded.envelope);
    ASSERT_TRUE(committed.has_value()) << committed.error();
}

// The same bytes at the same place, one of them changed: the file keeps its inode and its length.
void rewrite_in_place(const fs::path& path) {
    // Turns the first "Sample" into "Sbmple". A memo that trusted the inode and the size alone
    // would miss this change; the checksum and the digest in a commit's name do not.
    std::string bytes = read_file(path);
    const std::size_t at = bytes.find("Sample");
    ASSERT_NE(at, std::string::npos);
    bytes[at + 1] = 'b';
    // Opening for both reading and writing does not truncate, so the bytes are overwritten in the
    // existing file. Writing a new file and renaming it would change the inode and make the change
    // easy to notice.
    std::fstream file(path, std::ios::binary | std::ios::in | std::ios::out);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The commit files' names but the greatest.
std::vector<std::string> older_commit_names(const fs::path& root) {
    // The newest commit is left out because the two libraries under comparison each write their
    // own, and its digest need not be the same in both. The names before it must agree exactly.
    auto names = names_in(root / "catalog-commits");
    if (!names.empty()) names.pop_back();
    return names;
}

// The rule for the memo is that it may save work but never change a result. Each case alters files
// behind a handle that has a memo, then compares its next load and commit with those of an
// untouched copy of the folder that is read without one.
TEST_F(CatalogMemory, FilesChangedBesideTheHandleAreReadAsAFreshLoadReadsThem) {
    if (!on_local_disk(root_)) GTEST_SKIP() << "the memo is kept only on the machine's own disks";
    struct Change {
        const char* name;
        std::function<void(const fs::path& root)> make;
    };
    const auto newest_commit = [](const fs::path& root) { return root / "catalog-commits" / names_in(root / "catalog-commits").back(); };
    const auto oldest_commit = [](const fs::path& root) { return root / "catalog-commits" / names_in(root / "catalog-commits").front(); };
    // Covers changes that show in the folder listing, such as a commit added or removed, and
    // changes that do not, such as bytes altered in place. The first case uses a second handle
    // with its own memo, as another running program would.
    const Change changes[] = {
        {"another program's commit",
         [](const fs::path& root) {
             LibraryHandle other;
             other.root = root;
             change_through(other, "prj-other");
         }},
        {"the projection changed in place", [](const fs::path& root) { rewrite_in_place(root / "catalog.v1.json"); }},
        {"the newest commit changed in place", [&](const fs::path& root) { rewrite_in_place(newest_commit(root)); }},
        {"the newest commit removed", [&](const fs::path& root) { fs::remove(newest_commit(root)); }},
        // Counted among the four kept once it no longer verifies, it would cost a sound one its place.
        {"the oldest commit changed in place", [&](const fs::path& root) { rewrite_in_place(oldest_commit(root)); }},
        {"the projection replaced by an older commit", [&](const fs::path& root) {
             fs::copy_file(oldest_commit(root), root / "catalog.v1.json", fs::copy_options::overwrite_existing);
         }},
    };
    int number = 0;
    // Each change is tried twice, each time in a new folder with a new handle. Without a wait, a
    // file may have the same time stamp before and after the change, so time stamps alone could
    // not reveal it.
    for (const Change& change : changes) {
        // Made at once, within the clock tick of the handle's own writes, and once those have settled.
        for (const int wait_ms : {0, 40}) {
            SCOPED_TRACE(std::string(change.name) + ", after " + std::to_string(wait_ms) + " ms");
            const fs::path root = root_ / ("case-" + std::to_string(++number));
            const fs::path copy = root_ / ("copy-" + std::to_string(number));
            fs::create_directories(root);
            LibraryHandle library;
            library.root = root;
            // Five changes leave four commits, revisions 2 to 5. The next commit must therefore
            // prune, which makes a wrong count of verified commits visible.
            for (const char* id : {"prj-1", "prj-2", "prj-3", "prj-4", "prj-5"}) change_through(library, id);
            // Without a memo the test would pass and prove nothing, so its existence is required
            // first.
            ASSERT_NE(library.catalog_memo, nullptr);
            std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
            change.make(root);
            // Copied after the change and before any load, since a load may repair the projection.
            // Both sides then start from the same files.
            fs::copy(root, copy, fs::copy_options::recursive);

            auto fresh = load_library_catalog(copy);
            {
                auto locked = lock_and_load_catalog(library);
                ASSERT_EQ(locked.has_value(), fresh.has_value());
                // Reached only when both loads failed alike, the line above having compared them.
                // There is then no catalog to commit to.
                if (!fresh) continue;
                EXPECT_EQ(locked->loaded.envelope, fresh->envelope);
                EXPECT_EQ(locked->loaded.recovered, fresh->recovered);
                EXPECT_EQ(library.recovery_unreported, fresh->recovered);
                // The next commit keeps and prunes the commit files a commit without the memo would.
                locked->loaded.envelope.data.items.push_back(sample_item("prj-6", "prj-6"));
                ASSERT_TRUE(commit_next_revision(library, locked->loaded.envelope));
            }
            fresh->envelope.data.items.push_back(sample_item("prj-6", "prj-6"));
            ASSERT_TRUE(commit_next_revision_at(copy, fresh->envelope));
            // Compares which older commits were kept. A commit that the memo still held to be
            // sound would count among the four, and a sound one would be pruned in its place.
            EXPECT_EQ(older_commit_names(root), older_commit_names(copy));
            EXPECT_EQ(load_library_catalog(root)->envelope.data, load_library_catalog(copy)->envelope.data);
        }
    }
}

// A commit that could not be opened is unread, not damaged. The memo must not record the older
// result as final, or the handle would miss the newer commit for as long as no file changed.
TEST_F(CatalogMemory, ACommitPassedOverUnreadIsReadByTheNextLoad) {
    // A newer commit whose projection was never brought up to it (its refresh failed), held by
    // another program at the first load, as a file server's lease holds a file: that load goes by
    // the older commit, and the next, with the file free, takes the newer one as a fresh load does.
    const fs::path root = root_ / "library";
    fs::create_directories(root);
    LibraryHandle library;
    library.root = root;
    for (const char* id : {"prj-1", "prj-2"}) change_through(library, id);
    const std::string projection = read_file(root / "catalog.v1.json");
    LibraryHandle other;
    other.root = root;
    // Makes revision 3 through another handle. The first handle's memo still knows only revisions
    // 1 and 2.
    change_through(other, "prj-other");
    write_file(root / "left-behind", projection);
    // Puts back the projection of revision 2 by renaming a finished file over it, which leaves the
    // folder as it would be if the projection's refresh had failed after the commit.
    fs::rename(root / "left-behind", root / "catalog.v1.json");
    const fs::path newest = root / "catalog-commits" / names_in(root / "catalog-commits").back();
    // Left so long ago that no later change could keep its change time.
    std::this_thread::sleep_for(std::chrono::milliseconds(40));

    const auto earlier = ::signal(SIGIO, SIG_IGN);  // the lease's break is told by this signal
    // A write lease is granted only while nobody else has the file open. Once it is held, another
    // open must wait for the lease to be given up or, if opened without blocking, fail at once.
    const int holder = ::open(newest.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    if (::fcntl(holder, F_SETLEASE, F_WRLCK) != 0) {
        ::close(holder);
        ::signal(SIGIO, earlier);
        GTEST_SKIP() << "this file system takes no lease";
    }
    {
        auto locked = lock_and_load_catalog(library);
        ASSERT_TRUE(locked.has_value()) << locked.error();
        // Two items mean that the load passed over the held commit of revision 3 and used revision
        // 2. The block ends the lock before the same handle is locked again.
        EXPECT_EQ(locked->loaded.envelope.data.items.size(), 2u);
    }
    ::fcntl(holder, F_SETLEASE, F_UNLCK);
    ::close(holder);
    ::signal(SIGIO, earlier);

    auto locked = lock_and_load_catalog(library);
    ASSERT_TRUE(locked.has_value()) << locked.error();
    EXPECT_EQ(locked->loaded.envelope.data.items.size(), 3u);
    // The third item comes from revision 3, now readable. The projection was still one revision
    // behind, so this load rewrites it from that commit and reports a recovery.
    EXPECT_TRUE(locked->loaded.recovered);
    EXPECT_EQ(read_file(root / "catalog.v1.json"), read_file(newest));
}

// Paths are ordered by the text of their names, not by the number in them: "commit-5-" comes
// before the padded 10 because the character 5 is greater than 0. Only among padded names is the
// greatest name also the highest revision.
TEST(CommitOrder, GreatestNameFirstAndStable) {
    std::vector<fs::path> paths{"/l/c/commit-00000000000000000002-a.json", "/l/c/commit-5-b.json",
                                "/l/c/commit-00000000000000000010-c.json", "/l/c/commit-00000000000000000002-a.json"};
    sort_commit_paths_descending(paths);
    EXPECT_EQ(paths[0].filename(), "commit-5-b.json");
    EXPECT_EQ(paths[1].filename(), "commit-00000000000000000010-c.json");
    EXPECT_EQ(paths[2].filename(), "commit-00000000000000000002-a.json");
    std::vector<fs::path> many;
    // 7 and 50 have no common factor, so i * 7 % 50 gives each number from 0 to 49 once in a
    // scattered order: 0, 7, 14 and so on to 49, then 6. The sort has real work, and the strict
    // comparison below checks a descending result.
    for (int i = 0; i < 50; ++i) many.push_back(catalog_commit_file_name(static_cast<std::uint64_t>(i * 7 % 50), "h"));
    sort_commit_paths_descending(many);
    EXPECT_TRUE(std::ranges::is_sorted(many, [](const fs::path& a, const fs::path& b) { return a.compare(b) > 0; }));
}

}  // namespace
}  // namespace corv::library_test
