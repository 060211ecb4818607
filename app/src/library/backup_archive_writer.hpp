#pragma once
// The library backup's file, written as it goes: one gzip member (deflate at level 6, modification
// time 0, extra flags 0, operating system 255) around a tar stream of regular-file entries in the
// GNU header layout (mode 644, time 0, owner fields empty), each entry's bytes streamed in with its
// size declared first. Only one entry's bytes and one output buffer are ever held, so an archive
// of any size is written in bounded memory. Failures are the backup export's sentences.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace corv {

// The 512-byte tar header of a regular file `name` of `size` bytes; "Invalid backup path {name}:
// {reason}" when the name does not fit its field or the size its 11 octal digits.
std::expected<std::string, std::string> backup_tar_header(std::string_view name, std::uint64_t size);

class BackupArchiveWriter {
public:
    // Writes to `fd` (kept open by the caller). Failure: "Cannot stage backup archive: {error}" when
    // the compressor cannot be set up.
    static std::expected<BackupArchiveWriter, std::string> open(int fd);

    BackupArchiveWriter(BackupArchiveWriter&&) noexcept;
    BackupArchiveWriter& operator=(BackupArchiveWriter&&) noexcept;
    ~BackupArchiveWriter();

    // Starts the entry `name` of exactly `size` bytes; the previous entry must be complete.
    std::expected<void, std::string> begin_entry(std::string_view name, std::uint64_t size);
    // The next bytes of the current entry; never more than its declared size in all.
    std::expected<void, std::string> write(std::string_view bytes);
    // Ends the current entry (its padding); every declared byte must have been written.
    std::expected<void, std::string> end_entry();
    // A whole entry at once.
    std::expected<void, std::string> add_entry(std::string_view name, std::string_view bytes);
    // The two zero blocks ("Cannot finalize tar backup: {error}"), then the end of the gzip member
    // ("Cannot finish gzip backup: {error}"). Nothing may be written afterwards.
    std::expected<void, std::string> finish();

private:
    struct State;
    explicit BackupArchiveWriter(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace corv
