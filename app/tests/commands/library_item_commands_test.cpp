// The library panel's item commands over the dispatcher: their arguments, replies and the busy
// library of another window.
#include "commands/library_item_commands.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "document/document_fixtures.hpp"
#include "library/intake_fixture.hpp"
#include "library/library_fixture.hpp"
#include "library/library_item_edits.hpp"
#include "library_command_fixture.hpp"

namespace corv {
namespace {

using nlohmann::json;

class LibraryItemCommands : public LibraryCommandsTest {
public:
    json save_project() {
        const json saved = raw_command(test::compact(test::development_document()), {{"x-kv-lib-name", "Logo"}});
        // ASSERT would return without a value, which does not compile in a function that returns
        // json. The check is therefore an EXPECT, and a failed save hands back null.
        EXPECT_TRUE(saved.is_object()) << saved;
        return saved.is_object() ? saved["item"] : json();
    }
};

TEST_F(LibraryItemCommands, RepliesOfEachCommand) {
    const json listed = json_command("library_list_v1", json::object());
    ASSERT_TRUE(listed.is_object()) << listed;
    EXPECT_EQ(listed["items"], json::array());
    const CommandAnswer empty = answer("library_list_v1", json::object());
    // The raw text is checked here because `json_command` parses into an object sorted by name,
    // which would hide the order in which the members were sent.
    EXPECT_TRUE(empty.text.starts_with(R"({"schemaVersion":1,"catalogRevision":0,"storageRoot":)")) << empty.text;

    const json item = save_project();
    const std::string id = item["id"];
    // A null name means no change, so the item keeps "Logo" while the favourite flag is set.
    const json edited = json_command("library_edit_meta_v1", {{"itemId", id}, {"favorite", true}, {"name", nullptr}});
    ASSERT_TRUE(edited.is_object()) << edited;
    EXPECT_EQ(edited["favorite"], true);
    EXPECT_EQ(edited["name"], "Logo");

    const json copy = json_command("library_duplicate_v1", {{"itemId", id}});
    EXPECT_EQ(copy["name"], "Logo (copy)");

    // The body is PNG data and not json, so it is taken from `answer`; `value` would turn it into
    // "unreadable".
    const CommandAnswer png = answer("library_thumbnail_v1", {{"itemId", id}});
    ASSERT_TRUE(png.ok) << png.text;
    EXPECT_TRUE(png.binary);
    const library_test::DecodedPng decoded = library_test::decode_png(png.text);
    EXPECT_EQ(decoded.width, 400u);
    EXPECT_EQ(decoded.height, 280u);

    const json opened = json_command("library_open_project_v1", {{"itemId", id}});
    ASSERT_TRUE(opened.is_object()) << opened;
    EXPECT_EQ(opened["libraryItemId"], id);
    EXPECT_EQ(sessions_->data.sessions.size(), 1u);
    // A generic object: every member in ascending byte order of its name.
    const CommandAnswer open_text = answer("library_open_project_v1", {{"itemId", id}});
    const json open_value = read_json(open_text.text).value();
    // Starting at 0 works for the first member too, since its quote comes after the opening brace,
    // at position 1 or later.
    std::size_t previous = 0;
    for (const auto& [key, value] : open_value.items()) {  // names in byte order
        // The loop visits the names in sorted order and asks that each be found further along in
        // the text than the one before. `find` returns the first match, so a nested member of the
        // same name sent earlier would count as this one.
        const std::size_t at = open_text.text.find("\"" + key + "\":");
        ASSERT_NE(at, std::string::npos) << key;
        EXPECT_GT(at, previous) << key;
        previous = at;
    }

    EXPECT_EQ(json_command("library_use_artwork_v1", {{"itemId", id}}), "failed: Selected library entry is not artwork");
    // With this origin the id is looked up in the collection cache and not in the catalog, so the
    // failure is about caching and not about the kind of entry.
    EXPECT_EQ(json_command("library_use_artwork_v1", {{"itemId", "rose"}, {"sourceOrigin", "collection_cache"}}),
              "failed: Collection design is not cached locally yet");

    const json trashed = json_command("library_trash_v1", {{"itemId", id}});
    ASSERT_TRUE(trashed.is_object()) << trashed;
    EXPECT_EQ(trashed["item"]["id"], id);
    const CommandAnswer trash_text = answer("library_trash_v1", {{"itemId", copy["id"]}});
    EXPECT_TRUE(trash_text.text.starts_with(R"({"deletedAt":)")) << trash_text.text;
    const json restored = json_command("library_restore_trash_v1", {{"itemId", id}});
    EXPECT_EQ(restored["id"], id);
    // A null id empties the whole Trash. The first item has been restored, so only the copy is
    // left in it and the count is 1.
    EXPECT_EQ(json_command("library_purge_trash_v1", {{"itemId", nullptr}}), 1);
    // Leaving the id out means the same as null, and an already empty Trash gives 0, not a
    // failure.
    EXPECT_EQ(json_command("library_purge_trash_v1", json::object()), 0);
    EXPECT_EQ(json_command("library_list_v1", json::object())["items"].size(), 1u);

    // The entries a page showed: removed when the trash still holds them, else refused whole.
    const json kept = json_command("library_duplicate_v1", {{"itemId", id}});
    ASSERT_TRUE(json_command("library_trash_v1", {{"itemId", id}}).is_object());
    ASSERT_TRUE(json_command("library_trash_v1", {{"itemId", kept["id"]}}).is_object());
    // The Trash holds `id` and `kept`, but "prj-gone" is not there. The refusal must leave `id` in
    // place too, which the next call proves by still removing it.
    EXPECT_EQ(json_command("library_purge_trash_v1", {{"itemIds", {id, "prj-gone"}}}),
              "failed: " + std::string(kTrashChangedText));
    // A null `itemId` counts as absent, so it may stand beside `itemIds`. Only the listed entry
    // goes, and `kept` remains in the Trash.
    EXPECT_EQ(json_command("library_purge_trash_v1", {{"itemId", nullptr}, {"itemIds", {id}}}), 1);
    EXPECT_EQ(json_command("library_list_v1", json::object())["trash"].size(), 1u);
    // An empty list removes nothing, unlike a missing one, which would empty the Trash and take
    // `kept` with it.
    EXPECT_EQ(json_command("library_purge_trash_v1", {{"itemIds", json::array()}}), 0);

    // One of two entries sharing an id, named by when it was deleted: only that one goes.
    const json again = json_command("library_restore_trash_v1", {{"itemId", kept["id"]}});
    ASSERT_TRUE(again.is_object()) << again;
    const json first = json_command("library_trash_v1", {{"itemId", kept["id"]}});
    ASSERT_TRUE(first.is_object()) << first;
    // The helper below copies entry 0, so the Trash must hold exactly this one entry.
    ASSERT_EQ(json_command("library_list_v1", json::object())["trash"].size(), 1u);
    // The entry again, deleted a moment later, as an older catalog's trash may hold it.
    const auto trash_later_copy = [&](const std::string& name) {
        // This edits the catalog on disk directly, between commands that have already answered,
        // because trashing through the commands would not produce two entries with one id.
        auto loaded = load_library_catalog(dir_ / "library");
        EXPECT_TRUE(loaded.has_value()) << loaded.error();
        if (!loaded) return TrashItem{};
        TrashItem later = loaded->envelope.data.trash.at(0);
        // The id stays the same and only the time differs: if the first entry was deleted at 1000,
        // this one reads 1001. That makes the pair of id and time unique.
        later.deleted_at += 1;
        later.item.name = name;
        loaded->envelope.data.trash.push_back(later);
        // The changed catalog is committed under the next revision, as a new state and not a
        // rewrite of the one loaded.
        loaded->envelope.catalog_revision = next_catalog_revision(loaded->envelope.catalog_revision);
        EXPECT_TRUE(commit_library_catalog(dir_ / "library", loaded->envelope).has_value());
        return later;
    };
    const TrashItem later = trash_later_copy("Logo later");
    const json one_of_two = {{"itemId", kept["id"]}, {"deletedAt", later.deleted_at}};
    // Two entries match the id but only one matches the time as well, so the count is 1 and not 2.
    EXPECT_EQ(json_command("library_purge_trash_v1", one_of_two), 1);
    const json trash = json_command("library_list_v1", json::object())["trash"];
    ASSERT_EQ(trash.size(), 1u);
    // The survivor must be the entry deleted first; a purge that took the first match by id would
    // leave the later one.
    EXPECT_EQ(trash[0]["deletedAt"], first["deletedAt"]);
    // The other entry still has this id, yet the time no longer matches, so nothing is removed. A
    // purge that finds nothing answers 0, while the restore at the end of this test fails.
    EXPECT_EQ(json_command("library_purge_trash_v1", one_of_two), 0);

    // Restored the same way: the entry named comes back, the other stays in the Trash.
    trash_later_copy("Logo later");
    // The new copy is again made from the first entry plus one, so it has the same deletion time
    // as the purged one and `one_of_two` names it once more.
    const json back = json_command("library_restore_trash_v1", one_of_two);
    ASSERT_TRUE(back.is_object()) << back;
    EXPECT_EQ(back["id"], kept["id"]);
    // Both entries share the id, so the name is what shows that the later one came back.
    EXPECT_EQ(back["name"], "Logo later");
    const json still = json_command("library_list_v1", json::object())["trash"];
    ASSERT_EQ(still.size(), 1u);
    EXPECT_EQ(still[0]["deletedAt"], first["deletedAt"]);
    // The entry left in the Trash has the same id but another time, and must not be restored in
    // its place.
    EXPECT_EQ(json_command("library_restore_trash_v1", one_of_two), "failed: Trash item not found");
}

TEST_F(LibraryItemCommands, MistypedArgumentsStopBeforeTheTask) {
    struct Case {
        const char* name;
        json args;
        // The argument the message must blame. Where two arguments conflict, this fixes which of
        // them is named.
        const char* key;
    };
    const std::vector<Case> cases{
        {"library_purge_trash_v1", {{"itemId", 5}}, "itemId"},
        {"library_purge_trash_v1", {{"itemIds", "a"}}, "itemIds"},
        {"library_purge_trash_v1", {{"itemIds", {"a", 5}}}, "itemIds"},
        // One item's entries or the entries listed, never both at once.
        {"library_purge_trash_v1", {{"itemId", "a"}, {"itemIds", {"a"}}}, "itemIds"},
        // A deletion time names an entry of one id only.
        {"library_purge_trash_v1", {{"deletedAt", 5}}, "deletedAt"},
        {"library_purge_trash_v1", {{"itemIds", {"a"}}, {"deletedAt", 5}}, "deletedAt"},
        {"library_purge_trash_v1", {{"itemId", "a"}, {"deletedAt", "5"}}, "deletedAt"},
        {"library_purge_trash_v1", {{"itemId", "a"}, {"deletedAt", 5.5}}, "deletedAt"},
        {"library_restore_trash_v1", json::object(), "itemId"},
        {"library_restore_trash_v1", {{"deletedAt", 5}}, "itemId"},
        {"library_restore_trash_v1", {{"itemId", "a"}, {"deletedAt", "5"}}, "deletedAt"},
        {"library_restore_trash_v1", {{"itemId", "a"}, {"deletedAt", 5.5}}, "deletedAt"},
        {"library_restore_trash_v1", {{"itemId", "a"}, {"deletedAt", true}}, "deletedAt"},
        {"library_edit_meta_v1", {{"itemId", "a"}, {"name", 3}}, "name"},
        {"library_edit_meta_v1", {{"itemId", "a"}, {"favorite", "yes"}}, "favorite"},
        {"library_use_artwork_v1", {{"itemId", "a"}, {"sourceOrigin", false}}, "sourceOrigin"},
    };
    for (const Case& c : cases) {
        const json reply = json_command(c.name, c.args);
        ASSERT_TRUE(reply.is_string()) << c.name;
        // Only the start of the message is compared, up to the command's name; the explanation
        // after it may vary.
        EXPECT_TRUE(reply.get<std::string>().starts_with("failed: invalid args `" + std::string(c.key) + "` for command `" +
                                                         c.name + "`"))
            << reply;
    }
    // No earlier call in this test uses the library, so a lock file here would mean that one of
    // the refused calls had got as far as its task.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "library" / "catalog.lock"));
}

TEST_F(LibraryItemCommands, AnotherWindowHoldingTheLibraryMakesEveryCommandRetry) {
    // The item has to be saved before the child takes the lock, or the save itself would be
    // refused as busy.
    const json item = save_project();
    const std::string id = item["id"];
    // The child keeps the lock while this object lives, so it must stay in scope until the last
    // command below.
    library_test::LockHoldingChild child(dir_ / "library");
    ASSERT_TRUE(child.held());
    const std::vector<std::pair<const char*, json>> calls{
        {"library_list_v1", json::object()},
        {"library_restore_trash_v1", {{"itemId", id}}},
        {"library_purge_trash_v1", json::object()},
        {"library_edit_meta_v1", {{"itemId", id}}},
        {"library_duplicate_v1", {{"itemId", id}}},
        {"library_trash_v1", {{"itemId", id}}},
        {"library_thumbnail_v1", {{"itemId", id}}},
        {"library_open_project_v1", {{"itemId", id}}},
        {"library_use_artwork_v1", {{"itemId", id}}},
    };
    for (const auto& [name, args] : calls) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(json_command(name, args), "failed: Another Corvenstead window is updating the library; please retry.")
            << name;
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // The lower bound shows that the command kept trying for about a second before giving up.
        // Each of the nine calls waits in turn, so this test takes at least 8.1 seconds.
        EXPECT_GE(seconds, 0.9) << name;
    }
    // The collection cache takes no library lock.
    EXPECT_EQ(json_command("library_use_artwork_v1", {{"itemId", "rose"}, {"sourceOrigin", "collection_cache"}}),
              "failed: Collection design is not cached locally yet");
}

}  // namespace
}  // namespace corv
