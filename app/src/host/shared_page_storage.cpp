#include "host/shared_page_storage.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "common/file_access.hpp"
#include "common/file_save.hpp"
#include "common/json.hpp"
#include "common/json_reader.hpp"
#include "common/ordered_json_writer.hpp"

namespace corv {

namespace {

// Another instance holds the lock only while it reads and replaces a small file.
constexpr int kLockAttempts = 200;
constexpr auto kLockPause = std::chrono::milliseconds(10);

constexpr std::string_view kUnreadableText = "The shared page storage file cannot be read";

// Held for one read-change-replace; released when the descriptor closes. For a read only, nothing
// (no error) where the lock file neither exists nor can be made: a data folder no instance may write.
std::expected<std::optional<UniqueFd>, std::string> lock_storage(const std::filesystem::path& file, bool changing) {
    std::filesystem::path path = file;
    path += ".lock";
    // Never written: the file only carries the lock. O_NONBLOCK keeps a FIFO in its place from
    // stalling the open, O_NOFOLLOW a link from making us create a file elsewhere.
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    UniqueFd lock(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
    // A read-only data folder (a disk the system remounted so after an error) still lets the items
    // be read: a lock is taken on a file opened for reading too, and the write fails on its own.
    int open_error = errno;
    if (!lock && (open_error == EROFS || open_error == EACCES)) {
        const int creating_error = open_error;
        const int reading = ::open(path.c_str(), O_RDONLY | kFlags);
        open_error = errno;
        lock = UniqueFd(reading);
        if (!lock && open_error == ENOENT) {
            if (!changing) return std::optional<UniqueFd>();
            open_error = creating_error;
        }
    }
    if (!lock) return std::unexpected("Cannot lock the shared page storage: " + system_error_text(open_error));
    struct stat info {};
    if (::fstat(lock.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return std::unexpected(std::string("Invalid shared page storage lock file"));
    }
    // flock, not fcntl: a record lock would be released by any close of the file in this process.
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<UniqueFd>(std::move(lock));
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            return std::unexpected("Cannot lock the shared page storage: " + system_error_text(error));
        }
        std::this_thread::sleep_for(kLockPause);
    }
    return std::unexpected(std::string("The shared page storage is busy"));
}

// The items of a JSON object of texts under shared keys; nothing for anything else.
std::optional<SharedStorageItems> items_of(const nlohmann::json& value) {
    if (!value.is_object() || value.size() > kSharedStorageMaxItems) return std::nullopt;
    SharedStorageItems items;
    for (const auto& [key, text] : value.items()) {
        if (!is_shared_storage_key(key) || !text.is_string()) return std::nullopt;
        items.emplace(key, text.get<std::string>());
    }
    return items;
}

nlohmann::json json_of(const SharedStorageItems& items) {
    nlohmann::json value = nlohmann::json::object();
    for (const auto& [key, text] : items) value[key] = text;
    return value;
}

// The stored items; nullopt when there is no file yet.
std::expected<std::optional<SharedStorageItems>, std::string> read_items(const std::filesystem::path& file) {
    auto opened = open_chosen_file(file, kSharedStorageMaxBytes);
    if (!opened) {
        if (opened.error().kind == ChosenFileFault::Kind::open && opened.error().error == ENOENT) {
            return std::optional<SharedStorageItems>();
        }
        return std::unexpected(std::string(kUnreadableText));
    }
    auto text = read_selected_file_bounded(std::move(*opened), kSharedStorageMaxBytes);
    if (!text) return std::unexpected(std::string(kUnreadableText));
    auto value = read_json(*text);
    if (!value || !value->is_object() || !value->contains("items")) return std::unexpected(std::string(kUnreadableText));
    auto items = items_of((*value)["items"]);
    if (!items) return std::unexpected(std::string(kUnreadableText));
    return std::optional<SharedStorageItems>(std::move(*items));
}

std::expected<void, std::string> write_items(const std::filesystem::path& file, const SharedStorageItems& items) {
    const std::string text = reply_json_text(nlohmann::json{{"items", json_of(items)}});
    auto written = save_file_atomically(file, text, kSharedStorageMaxBytes);
    if (!written) return std::unexpected(written.error());
    return replace_destination_file(std::move(*written), file);
}

HttpAnswer text_answer(int status, std::string text) {
    return {status, "text/plain", {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}}, std::move(text)};
}

}  // namespace

bool is_shared_storage_key(std::string_view key) {
    return key.starts_with(kSharedStorageKey) &&
           (key.size() == kSharedStorageKey.size() || key[kSharedStorageKey.size()] == '.');
}

std::expected<SharedStorageItems, std::string> update_shared_storage(const std::filesystem::path& file,
                                                                     const SharedStorageItems& seed,
                                                                     const std::optional<SharedStorageChange>& change) {
    if (change && !is_shared_storage_key(change->key)) {
        return std::unexpected(std::string("Not a shared page storage key"));
    }
    auto lock = lock_storage(file, change.has_value());
    if (!lock) return std::unexpected(lock.error());
    auto stored = read_items(file);
    if (!stored) return std::unexpected(stored.error());
    const bool existed = stored->has_value();
    SharedStorageItems items = existed ? std::move(**stored) : seed;
    // No lock: no instance has ever locked here (taking the lock makes its file), and the file is
    // only ever replaced whole, so it is read without the lock; before there is one, the answer is
    // the page's own copy, for which nothing is written.
    if (!*lock) return items;
    const SharedStorageItems before = items;
    if (change && change->read_as) {
        const auto stored_item = items.find(change->key);
        const bool same = stored_item == items.end() ? !change->read_as->has_value()
                                                     : *change->read_as == stored_item->second;
        if (!same) return std::unexpected(std::string(kSharedStorageMovedText));
    }
    if (change) {
        if (change->value) items.insert_or_assign(change->key, *change->value);
        else items.erase(change->key);
    }
    if (items.size() > kSharedStorageMaxItems) return std::unexpected(std::string("The shared page storage is full"));
    if (!existed || items != before) {
        auto written = write_items(file, items);
        // A read that would only have made the first copy (a folder that turned read-only, or
        // full, after the lock file was made) still answers the page's own copy, as a folder no
        // instance has locked does; nothing else is lost, and the next change tries again.
        if (!written && change) return std::unexpected(written.error());
    }
    return items;
}

HttpAnswer answer_shared_storage_request(const std::filesystem::path& file, std::string_view body) {
    if (body.size() > kSharedStorageMaxBytes) return text_answer(413, "The request is too large");
    auto request = read_json(body);
    if (!request || !request->is_object()) return text_answer(400, "Invalid shared storage request");
    SharedStorageItems seed;
    if (auto found = request->find("seed"); found != request->end()) {
        auto items = items_of(*found);
        if (!items) return text_answer(400, "Invalid shared storage request");
        seed = std::move(*items);
    }
    std::optional<SharedStorageChange> change;
    if (auto key = request->find("key"); key != request->end()) {
        auto value = request->find("value");
        if (!key->is_string() || value == request->end() || !(value->is_string() || value->is_null())) {
            return text_answer(400, "Invalid shared storage request");
        }
        change = SharedStorageChange{key->get<std::string>(), std::nullopt};
        if (value->is_string()) change->value = value->get<std::string>();
        if (auto read_as = request->find("readAs"); read_as != request->end()) {
            if (!(read_as->is_string() || read_as->is_null())) return text_answer(400, "Invalid shared storage request");
            change->read_as = read_as->is_string() ? std::optional<std::string>(read_as->get<std::string>())
                                                   : std::optional<std::string>();
        }
    }
    auto items = update_shared_storage(file, seed, change);
    if (!items) {
        const int status = change && !is_shared_storage_key(change->key) ? 400
                           : items.error() == kSharedStorageMovedText    ? 409
                                                                         : 500;
        return text_answer(status, items.error());
    }
    return {200,
            "application/json",
            {{"X-Content-Type-Options", "nosniff"}, {"Cache-Control", "no-store"}},
            reply_json_text(nlohmann::json{{"items", json_of(*items)}})};
}

}  // namespace corv
