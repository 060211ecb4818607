#pragma once
// Local-storage items of the page that every running instance of the program shares. Each program
// process has a web context of its own, and each context keeps its own copy of the page's local
// storage, so two windows on one data folder would never see each other's saved cutting machines
// and the last to write would win. The items under the saved-machine key live in one file in the
// data folder instead, read and replaced under a lock on every access; the page reaches them
// through its ordinary local storage (see shared_storage_script).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "host/asset_serving.hpp"

namespace corv {

// The key of the page's saved machines; the items kept beside it (records set aside) are named
// after it and a dot.
inline constexpr std::string_view kSharedStorageKey = "corvenstead.cutters.ct01";
// The app-origin path the page's storage layer calls, with the bridge token, by POST.
inline constexpr std::string_view kSharedStoragePath = "/host/shared-storage";
// The file's name in the data folder; the lock is taken on this name plus ".lock".
inline constexpr std::string_view kSharedStorageFileName = "shared-page-storage.json";

// Bounds: a web view's own local storage holds about five million characters.
inline constexpr std::size_t kSharedStorageMaxItems = 64;
inline constexpr std::uint64_t kSharedStorageMaxBytes = 16'000'000;

using SharedStorageItems = std::map<std::string, std::string>;

// One item set (a value) or removed (nullopt). `read_as`, when given, is what the item held when
// the caller read it (nullopt inside: it was absent), and so what its new value was computed from:
// the change is refused, and nothing written, when the stored item holds anything else by then.
struct SharedStorageChange {
    std::string key;
    std::optional<std::string> value;
    std::optional<std::optional<std::string>> read_as = std::nullopt;
};

// The refusal of a change whose item another instance changed after the caller read it; the
// caller reads the item again and makes its change on that.
inline constexpr std::string_view kSharedStorageMovedText = "The shared page storage item changed since it was read";

bool is_shared_storage_key(std::string_view key);

// Under the file's lock: reads the items, or, when there is no file yet, takes `seed` (the items
// this page's own local storage held before they were shared), applies `change`, and replaces the
// file when anything differs from what it held. Answers the items as they stand afterwards; a
// change read from an older value of its item fails with kSharedStorageMovedText. A file
// that cannot be read is never replaced: every access fails until it is mended or removed. Where
// the lock file neither exists nor can be made (a read-only data folder), a read takes the file
// without the lock, or `seed` when there is none, writing nothing; a change fails. A read whose
// first copy of `seed` cannot be written answers `seed` all the same.
std::expected<SharedStorageItems, std::string> update_shared_storage(const std::filesystem::path& file,
                                                                     const SharedStorageItems& seed,
                                                                     const std::optional<SharedStorageChange>& change);

// The answer to the page's request body {"seed": {key: text}, "key": key, "value": text | null,
// "readAs": text | null} ("key" and "value" only for a change, "readAs" only for a change made on
// what the page read): 200 with {"items": {key: text}}, 409 when the item moved since, or a refusal.
HttpAnswer answer_shared_storage_request(const std::filesystem::path& file, std::string_view body);

}  // namespace corv
