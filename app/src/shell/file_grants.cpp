/*
 * Keeps one current file grant in `Files` and turns chosen files or bytes from the page into it.
 * `pick_file` and `grant_page_file` both end in `issue_file_grant`, which replaces the grant
 * already there and gives back a numeric id. `read_selected` and the function made by
 * `file_grant_taker` go through `take_file_grant`, which empties the slot, so an id works once at
 * most. The slot and the id counter are touched only under `files.mutex`. Saving uses no grant: it
 * checks the name header, asks for a destination, writes a temporary file and then puts that in
 * the destination's place.
 */
#include "shell/file_grants.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <variant>

#include "common/json.hpp"

#include "common/color_text.hpp"
#include "common/file_save.hpp"
#include "common/utf8_text.hpp"
#include "shell/header_values.hpp"

namespace corv {

std::expected<std::uint64_t, std::string> issue_file_grant(Files& files, UniqueFd file, std::filesystem::path path) {
    // The grant is made before the lock is taken, and a refusal worded after it is given back: under
    // it the grant only takes its id and its place, which need no memory, so a pick that finds none
    // cannot break the grants for every later pick, read or import.
    auto grant = std::make_shared<FileGrant>();
    grant->file = std::move(file);
    grant->path = std::move(path);
    std::shared_ptr<FileGrant> replaced;  // closed after the lock is released
    std::uint64_t id = 0;
    {
        auto guard = files.mutex.lock();
        if (!guard) return std::unexpected(std::move(guard.error()));
        // The counter is raised before it is used, so an issued id is at least 1 and 0 can mean
        // "none issued" below. At the limit neither the counter nor the current grant is touched.
        if (files.last_grant_number < kMaxFileGrantId) {
            id = ++files.last_grant_number;
            // The id has to be stored before the exchange, which moves `grant` away and leaves it
            // null.
            grant->id = id;
            replaced = std::exchange(files.grant, std::move(grant));
        }
    }
    if (id == 0) return std::unexpected(std::string("File grant identity exhausted"));
    return id;
}

std::expected<TakenFileGrant, std::string> take_file_grant_with_path(Files& files, std::uint64_t grant) {
    auto guard = files.mutex.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    // An empty slot and a different id both count as expired. If 4 was issued and then 5, taking 4
    // fails and 5 can still be taken.
    if (!files.grant || files.grant->id != grant) {
        // Worded once the lock is given back: the sentence needs memory.
        guard->unlock();
        return std::unexpected(std::string(kGrantExpiredText));
    }
    // The slot is emptied under the lock, so of two calls with the same id one gets the file and
    // the other finds null and gets the expiry text.
    const std::shared_ptr<FileGrant> taken = std::exchange(files.grant, nullptr);
    return TakenFileGrant{std::move(taken->file), std::move(taken->path)};
}

std::expected<UniqueFd, std::string> take_file_grant(Files& files, std::uint64_t grant) {
    auto taken = take_file_grant_with_path(files, grant);
    if (!taken) return std::unexpected(std::move(taken.error()));
    return std::move(taken->file);
}

std::expected<std::optional<PickedFile>, std::string> pick_file(Files& files, FileDialogFacility* dialogs,
                                                                std::string_view kind) {
    if (kind != "image" && kind != "project") return std::unexpected(std::string("Unsupported file type"));
    auto chosen = show_save_dialog(dialogs, kind, std::nullopt);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // Cancelling is a success with no value, so callers must tell it apart from an error. The
    // earlier grant stays current.
    if (std::holds_alternative<FileDialogCancelled>(*chosen)) return std::optional<PickedFile>{};
    const auto& path = std::get<std::filesystem::path>(*chosen);
    // A refused type returns before the file is opened or a grant issued, so the earlier grant
    // survives.
    if (!kind_accepts_extension(kind, lowercase_extension(path))) {
        return std::unexpected(std::string("This file type is not supported"));
    }
    auto file = open_picked_file(path);
    if (!file) return std::unexpected(std::move(file.error()));
    struct stat info {};
    // The size is asked of the open descriptor, not the path, so it belongs to the file being
    // granted even if the path now names another. This must come before `*file` is moved into the
    // grant.
    if (::fstat(file->get(), &info) != 0) return std::unexpected("Cannot inspect file: " + system_error_text(errno));
    const auto size = static_cast<std::uint64_t>(info.st_size);  // a regular file, checked on open
    auto grant = issue_file_grant(files, std::move(*file), path);
    if (!grant) return std::unexpected(std::move(grant.error()));
    // The two texts may have lost bytes that are not UTF-8, so they cannot stand in for the path;
    // the exact one stays in the grant.
    return std::optional<PickedFile>(PickedFile{*grant, path_file_name(path), utf8_lossy(path.native()), size});
}

std::expected<PickedFile, std::string> grant_page_file(Files& files, bool raw_body, std::string_view bytes) {
    if (!raw_body) return std::unexpected(std::string("Binary file content required"));
    if (bytes.empty()) return std::unexpected(std::string("Empty file"));
    if (bytes.size() > kUserFileLimit) return std::unexpected(std::string(kFileTooLargeText));
    // MFD_ALLOW_SEALING is required here: a memory file created without it refuses the F_ADD_SEALS
    // call below.
    UniqueFd file(::memfd_create("corvenstead-page-file", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!file) return std::unexpected("Cannot hold file: " + system_error_text(errno));
    // All bytes must be written before F_SEAL_WRITE is added, since that seal refuses later
    // writes. The offset is set back to 0 afterwards so that a reader starts at the first byte.
    if (const int error = write_fully(file.get(), bytes); error != 0) {
        return std::unexpected("Cannot hold file: " + system_error_text(error));
    }
    // Sealed before anyone else can reach it: whoever takes the grant reads what the page sent.
    if (::fcntl(file.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0 ||
        ::lseek(file.get(), 0, SEEK_SET) != 0) {
        return std::unexpected("Cannot hold file: " + system_error_text(errno));
    }
    // No path is passed, so the grant's path is empty, which is how a taker can tell page bytes
    // from a picked file.
    auto grant = issue_file_grant(files, std::move(file));
    if (!grant) return std::unexpected(std::move(grant.error()));
    return PickedFile{*grant, std::string(), std::string(), static_cast<std::uint64_t>(bytes.size())};
}

std::expected<std::string, std::string> read_selected(Files& files, std::uint64_t grant) {
    // The grant is used up before reading starts, so a failed read still spends it and the file
    // must be granted again.
    auto file = take_file_grant(files, grant);
    if (!file) return std::unexpected(std::move(file.error()));
    // The lock was released when the take returned, so a long read does not hold up other grants.
    return read_selected_file_bounded(std::move(*file), kUserFileLimit);
}

namespace {

constexpr std::string_view kInvalidNameText = "Invalid export filename";

// "%XX" becomes its byte; any other "%" and "+" stay as they are.
std::string percent_decode_name(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An escape needs two characters after the "%", so a trailing "%4" is copied as it is.
        // `header_percent_text` differs: it refuses the whole value in that case.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex_digit_value(text[i + 1]);
            const int low = hex_digit_value(text[i + 2]);
            if (high >= 0 && low >= 0) {
                // Decoding is a single pass: "%2541" becomes "%41" and not "A", because the
                // produced "%" is not looked at again.
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

bool allowed_name_code_point(std::uint32_t code) {
    // Refuses the control characters U+0000 to U+001F and U+007F to U+009F.
    if (code <= 0x1F || (code >= 0x7F && code <= 0x9F)) return false;
    switch (code) {
        case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
            return false;
        default:
            return true;
    }
}

// The name is valid UTF-8 already.
bool allowed_name_characters(std::string_view name) {
    // Works on code points because a byte test would refuse good letters: "À" is the bytes C3 80,
    // and 0x80 lies in the refused range although U+00C0 does not. Once false, the flag stays
    // false for the rest of the name.
    bool allowed = true;
    for_each_code_point(name, [&](std::uint32_t code) { allowed = allowed && allowed_name_code_point(code); });
    return allowed;
}

}  // namespace

std::expected<std::string, std::string> export_name_from_headers(const CommandHeaders& headers) {
    auto value = header_text(headers, kExportNameHeader);
    // A header given twice or holding bytes `header_text` refuses gets this same text as an absent
    // one.
    if (!value) return std::unexpected(std::string("Missing filename"));
    std::string name = percent_decode_name(*value);
    // This must pass before `allowed_name_characters` runs, which relies on valid UTF-8.
    if (const auto fault = find_utf8_fault(name)) return std::unexpected(utf8_fault_text(*fault));
    // The checks see the decoded name, so "%2F" is refused as "/". The length is counted in bytes:
    // 60 characters of three bytes each just fit the 180.
    if (name.empty() || name.size() > kMaxExportNameBytes || !allowed_name_characters(name)) {
        return std::unexpected(std::string(kInvalidNameText));
    }
    if (!kind_accepts_extension("save", lowercase_extension(std::filesystem::path(name)))) {
        return std::unexpected(std::string(kInvalidNameText));
    }
    return name;
}

std::expected<std::optional<nlohmann::json>, std::string> save_file(FileDialogFacility* dialogs,
                                                                 const std::filesystem::path& library_root,
                                                                 bool raw_body, std::string_view bytes,
                                                                 const CommandHeaders& headers) {
    auto name = export_name_from_headers(headers);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!raw_body) return std::unexpected(std::string("Binary file content required"));
    if (bytes.size() > kUserFileLimit) return std::unexpected(std::string(kFileTooLargeText));
    const std::string expected = lowercase_extension(std::filesystem::path(*name));
    auto chosen = choose_project_save_destination(dialogs, library_root, *name, expected);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    // The outer result holds an optional: empty means the user cancelled, and nothing has been
    // written yet.
    if (!*chosen) return std::optional<nlohmann::json>{};
    const SaveDestination& target = **chosen;
    // The new content goes to a temporary file first, so a failure while writing leaves the
    // destination as it was.
    auto temporary = save_file_atomically(target.path, std::span<const char>(bytes.data(), bytes.size()), kUserFileLimit);
    if (!temporary) return std::unexpected(std::move(temporary.error()));
    // A name the program completed was never confirmed by the user, so a file that appeared under
    // it since the check is left alone.
    const auto existing = target.completed ? ExistingDestination::keep : ExistingDestination::replace;
    // The answer is made before the file is replaced, so that a replaced file always answers it.
    nlohmann::json answer = saved_path_answer(target.path);
    auto replaced = replace_destination_file(std::move(*temporary), target.path, existing);
    if (!replaced) {
        struct stat info {};
        // For a completed name, a failure with something now at the path is reported as "exists".
        // `lstat` does not follow links, so a dangling symbolic link counts too.
        if (target.completed && ::lstat(target.path.c_str(), &info) == 0) return std::unexpected(target.exists_text);
        return std::unexpected(std::move(replaced.error()));
    }
    return std::optional<nlohmann::json>(std::move(answer));
}

std::function<std::expected<UniqueFd, std::string>(std::uint64_t grant)> file_grant_taker(std::shared_ptr<Files> files,
                                                                                         std::string unavailable) {
    // The function holds its own shared pointer to `Files`, so it can outlive the caller that made
    // it.
    return [files = std::move(files), unavailable = std::move(unavailable)](
               std::uint64_t grant) -> std::expected<UniqueFd, std::string> {
        auto file = take_file_grant(*files, grant);
        // The grant module answers only the expiry sentence or its lock's failure.
        if (!file && file.error() != kGrantExpiredText) return std::unexpected(unavailable);
        return file;
    };
}

}  // namespace corv
