#include "library/backup_archive_writer.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/file_access.hpp"

namespace corv {
namespace {

constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kArchiveOutputBuffer = 64 * 1024;
constexpr std::uint64_t kLargestTarSize = 077777777777;  // 11 octal digits
// How much written output the disk is handed at a time while the archive is still being compressed.
constexpr std::uint64_t kWriteBehindBytes = std::uint64_t{8} << 20;

void put_octal(std::string& header, std::size_t at, std::size_t digits, std::uint64_t value) {
    for (std::size_t i = digits; i-- > 0;) {
        header[at + i] = static_cast<char>('0' + (value & 7));
        value >>= 3;
    }
}

// What every fault of appending an entry says.
std::unexpected<std::string> append_fault(std::string_view entry, std::string_view error) {
    return std::unexpected("Failed appending " + std::string(entry) + " to backup: " + std::string(error));
}

}  // namespace

std::expected<std::string, std::string> backup_tar_header(std::string_view name, std::uint64_t size) {
    const auto invalid = [&](std::string_view reason) {
        return std::unexpected("Invalid backup path " + std::string(name) + ": " + std::string(reason));
    };
    if (name.empty() || name.size() > 100) return invalid("name does not fit a tar header");
    if (name.find('\0') != std::string_view::npos) return invalid("name holds a NUL byte");
    if (size > kLargestTarSize) return invalid("entry too large for a tar header");
    std::string header(kTarBlock, '\0');
    name.copy(header.data(), name.size());
    std::memcpy(header.data() + 100, "0000644", 7);  // mode, then NUL
    put_octal(header, 124, 11, size);                 // size, then NUL
    std::memcpy(header.data() + 136, "00000000000", 11);  // modification time 0, then NUL
    header[156] = '\0';                                // a regular file
    std::memcpy(header.data() + 257, "ustar  ", 8);    // GNU magic: "ustar ", " ", NUL
    // The checksum is summed with its own field as blanks, then written as six digits, NUL, blank.
    std::memset(header.data() + 148, ' ', 8);
    unsigned sum = 0;
    for (const char c : header) sum += static_cast<unsigned char>(c);
    put_octal(header, 148, 6, sum);
    header[154] = '\0';
    header[155] = ' ';
    return header;
}

struct BackupArchiveWriter::State {
    int fd = -1;
    z_stream stream{};
    gz_header gzip{};
    std::vector<unsigned char> out = std::vector<unsigned char>(kArchiveOutputBuffer);
    bool entry_open = false;
    std::string entry_name;
    std::uint64_t entry_size = 0;
    std::uint64_t entry_written = 0;
    bool finished = false;
    std::uint64_t written = 0;         // bytes of the file written so far
    std::uint64_t handed_to_disk = 0;  // of which the disk was asked to start writing

    ~State() { deflateEnd(&stream); }

    // The disk starts on the written output while the rest is compressed, so that the flush after
    // the last entry waits for the last part only (a backup of artwork holds hundreds of megabytes
    // that compression barely shrinks). Only a hint: the caller's flush still decides.
    void write_behind() noexcept {
        if (written - handed_to_disk < kWriteBehindBytes) return;
        ::sync_file_range(fd, static_cast<off_t>(handed_to_disk), static_cast<off_t>(written - handed_to_disk),
                          SYNC_FILE_RANGE_WRITE);
        handed_to_disk = written;
    }

    // Runs `bytes` through the compressor and writes whatever it gives out; `error` receives the
    // system's or the compressor's description.
    bool deflate_bytes(std::string_view bytes, int flush, std::string& error) {
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
        std::size_t left = bytes.size();
        do {
            const std::size_t piece = std::min<std::size_t>(left, std::size_t{1} << 30);
            stream.avail_in = static_cast<uInt>(piece);
            left -= piece;
            const int mode = left == 0 ? flush : Z_NO_FLUSH;
            // Until the compressor leaves room in the buffer, it has more to give.
            do {
                stream.next_out = out.data();
                stream.avail_out = static_cast<uInt>(out.size());
                if (::deflate(&stream, mode) == Z_STREAM_ERROR) {
                    error = "compressor state damaged";
                    return false;
                }
                const std::size_t produced = out.size() - stream.avail_out;
                const int system =
                    produced > 0 ? write_fully(fd, {reinterpret_cast<const char*>(out.data()), produced}) : 0;
                if (system != 0) {
                    error = system_error_text(system);
                    return false;
                }
                written += produced;
                write_behind();
            } while (stream.avail_out == 0);
        } while (left > 0);
        return true;
    }
};

BackupArchiveWriter::BackupArchiveWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
BackupArchiveWriter::BackupArchiveWriter(BackupArchiveWriter&&) noexcept = default;
BackupArchiveWriter& BackupArchiveWriter::operator=(BackupArchiveWriter&&) noexcept = default;
BackupArchiveWriter::~BackupArchiveWriter() = default;

std::expected<BackupArchiveWriter, std::string> BackupArchiveWriter::open(int fd) {
    auto state = std::make_unique<State>();
    state->fd = fd;
    // Window bits 15 + 16: a gzip member; the header record fixes time 0 and the unknown system.
    if (deflateInit2(&state->stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
        return std::unexpected(std::string("Cannot stage backup archive: compressor unavailable"));
    }
    state->gzip.time = 0;
    state->gzip.os = 255;
    if (deflateSetHeader(&state->stream, &state->gzip) != Z_OK) {
        return std::unexpected(std::string("Cannot stage backup archive: compressor unavailable"));
    }
    return BackupArchiveWriter(std::move(state));
}

std::expected<void, std::string> BackupArchiveWriter::begin_entry(std::string_view name, std::uint64_t size) {
    State& s = *state_;
    if (s.finished || s.entry_open) return append_fault(name, "the previous entry is not complete");
    auto header = backup_tar_header(name, size);
    if (!header) return std::unexpected(header.error());
    std::string error;
    if (!s.deflate_bytes(*header, Z_NO_FLUSH, error)) return append_fault(name, error);
    s.entry_open = true;
    s.entry_name = std::string(name);
    s.entry_size = size;
    s.entry_written = 0;
    return {};
}

std::expected<void, std::string> BackupArchiveWriter::write(std::string_view bytes) {
    State& s = *state_;
    if (!s.entry_open) return append_fault(s.entry_name, "no entry is open");
    if (bytes.size() > s.entry_size - s.entry_written) {
        return append_fault(s.entry_name, "more bytes than the entry's size");
    }
    std::string error;
    if (!s.deflate_bytes(bytes, Z_NO_FLUSH, error)) return append_fault(s.entry_name, error);
    s.entry_written += bytes.size();
    return {};
}

std::expected<void, std::string> BackupArchiveWriter::end_entry() {
    State& s = *state_;
    if (!s.entry_open) return append_fault(s.entry_name, "no entry is open");
    if (s.entry_written != s.entry_size) return append_fault(s.entry_name, "fewer bytes than the entry's size");
    static constexpr std::array<char, kTarBlock> kZeros{};
    const std::size_t padding = (kTarBlock - s.entry_size % kTarBlock) % kTarBlock;
    std::string error;
    if (!s.deflate_bytes(std::string_view(kZeros.data(), padding), Z_NO_FLUSH, error)) {
        return append_fault(s.entry_name, error);
    }
    s.entry_open = false;
    return {};
}

std::expected<void, std::string> BackupArchiveWriter::add_entry(std::string_view name, std::string_view bytes) {
    if (auto begun = begin_entry(name, bytes.size()); !begun) return begun;
    if (auto written = write(bytes); !written) return written;
    return end_entry();
}

std::expected<void, std::string> BackupArchiveWriter::finish() {
    State& s = *state_;
    if (s.finished || s.entry_open) {
        return std::unexpected(std::string("Cannot finalize tar backup: an entry is not complete"));
    }
    static constexpr std::array<char, 2 * kTarBlock> kEnd{};
    std::string error;
    if (!s.deflate_bytes(std::string_view(kEnd.data(), kEnd.size()), Z_NO_FLUSH, error)) {
        return std::unexpected("Cannot finalize tar backup: " + error);
    }
    s.finished = true;
    if (!s.deflate_bytes({}, Z_FINISH, error)) return std::unexpected("Cannot finish gzip backup: " + error);
    return {};
}

}  // namespace corv
