#include "portrait/package_staging.hpp"

#include "common/failure.hpp"
#include "common/file_access.hpp"
#include "common/file_digest.hpp"
#include "common/folder_tree.hpp"
#include "common/io_block.hpp"
#include "common/sha256.hpp"
#include "portrait/block_relay.hpp"
#include "portrait/package_folder.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>
#include <zlib.h>

namespace corv {
namespace {

constexpr std::size_t kReadBlock = 65'536;
constexpr std::size_t kTarBlock = 512;
constexpr std::size_t kRelayBlock = 16 * kReadBlock;
constexpr std::size_t kRelaySlots = 4;
constexpr std::uint64_t kWriteBehindBytes = std::uint64_t{8} << 20;

std::expected<std::string, std::string> hash_file(const std::filesystem::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) return fail(kPackageInstallFailedText);
    IoBlock block(kReadBlock);
    auto read = digest_open_file(file.get(), std::span<char>(reinterpret_cast<char*>(block.data()), block.size()));
    if (!read) return fail(kPackageInstallFailedText);
    return sha256_digest_hex(read->digest);
}

// The package file's one gzip member, inflated: reads stop at the member's end and never run on
// into whatever follows it, which is then checked separately.
class GzipMember {
public:
    explicit GzipMember(int fd) : fd_(fd), input_(kReadBlock) {
        stream_.zalloc = Z_NULL;
        stream_.zfree = Z_NULL;
        stream_.opaque = Z_NULL;
        ready_ = ::inflateInit2(&stream_, 16 + MAX_WBITS) == Z_OK;  // gzip framing only
    }
    ~GzipMember() {
        if (ready_) ::inflateEnd(&stream_);
    }
    GzipMember(const GzipMember&) = delete;
    GzipMember& operator=(const GzipMember&) = delete;

    // Up to `size` bytes; 0 once the member has ended; -1 when the stream is damaged or cut short.
    std::ptrdiff_t read(std::uint8_t* out, std::size_t size) {
        if (!ready_) return -1;
        if (ended_ || size == 0) return 0;
        stream_.next_out = out;
        stream_.avail_out = static_cast<uInt>(size);
        while (stream_.avail_out == size) {
            if (stream_.avail_in == 0) {
                const std::size_t room =
                    static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), kMaxPackageFileBytes - consumed_));
                if (room == 0) return -1;  // the limit reached inside the member
                const auto got = read_some(fd_, reinterpret_cast<char*>(input_.data()), room);
                if (!got || *got == 0) return -1;  // a read error, or the file ends inside the member
                consumed_ += *got;
                stream_.next_in = input_.data();
                stream_.avail_in = static_cast<uInt>(*got);
            }
            const int status = ::inflate(&stream_, Z_NO_FLUSH);
            if (status == Z_STREAM_END) {
                ended_ = true;
                break;
            }
            if (status != Z_OK) return -1;
        }
        return static_cast<std::ptrdiff_t>(size - stream_.avail_out);
    }

    // Fills `out` as far as the member allows: the count read, or -1.
    std::ptrdiff_t read_full(std::uint8_t* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const std::ptrdiff_t got = read(out + done, size - done);
            if (got < 0) return -1;
            if (got == 0) break;
            done += static_cast<std::size_t>(got);
        }
        return static_cast<std::ptrdiff_t>(done);
    }

    // After the member's end: whether any byte of the file follows it.
    bool anything_after() {
        if (stream_.avail_in > 0) return true;
        std::uint8_t byte = 0;
        const auto got = read_some(fd_, reinterpret_cast<char*>(&byte), 1);
        return !got || *got != 0;
    }

private:
    int fd_;
    IoBlock input_;
    z_stream stream_{};
    std::uint64_t consumed_ = 0;
    bool ready_ = false;
    bool ended_ = false;
};

bool all_zero(const std::uint8_t* data, std::size_t size) {
    return std::all_of(data, data + size, [](std::uint8_t b) { return b == 0; });
}

// A NUL-terminated field of a header, or the whole field when it has no terminator.
std::string header_text(const std::uint8_t* field, std::size_t size) {
    const auto* end = std::find(field, field + size, std::uint8_t{0});
    return std::string(reinterpret_cast<const char*>(field), static_cast<std::size_t>(end - field));
}

// An octal field: digits, then NUL or spaces to its end; nothing else (no base-256 sizes).
bool header_octal(const std::uint8_t* field, std::size_t size, std::uint64_t& value) {
    std::size_t i = 0;
    while (i < size && field[i] == ' ') ++i;
    value = 0;
    std::size_t digits = 0;
    for (; i < size && field[i] >= '0' && field[i] <= '7'; ++i, ++digits) {
        if (value > (UINT64_MAX >> 3)) return false;
        value = value * 8 + (field[i] - '0');
    }
    if (digits == 0) return false;
    for (; i < size; ++i) {
        if (field[i] != 0 && field[i] != ' ') return false;
    }
    return true;
}

struct TarEntry {
    std::string path;
    std::uint64_t size = 0;
};

// A ustar or GNU header: its checksum, a plain file type ("0" or NUL), its octal size and name.
// GNU tar (the default of `tar -czf`) writes its own magic for every short name and keeps access
// and change times where ustar has the name's prefix, so only a ustar header has a prefix.
bool parse_header(const std::uint8_t* block, TarEntry& entry) {
    std::uint64_t checksum = 0;
    if (!header_octal(block + 148, 8, checksum)) return false;
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < kTarBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : block[i];
    if (sum != checksum) return false;
    const bool ustar = std::memcmp(block + 257, "ustar\0", 6) == 0;
    if (!ustar && std::memcmp(block + 257, "ustar  \0", 8) != 0) return false;
    const std::uint8_t type = block[156];
    if (type != '0' && type != 0) return false;
    if (!header_octal(block + 124, 12, entry.size)) return false;
    const std::string name = header_text(block, 100);
    const std::string prefix = ustar ? header_text(block + 345, 155) : std::string();
    entry.path = prefix.empty() ? name : prefix + "/" + name;
    return true;
}

// Creates the folders of `path` under the staging folder and the file itself as a new file.
std::expected<int, std::string> create_entry_file(int staging, const std::string& path) {
    std::vector<std::unique_ptr<UniqueFd>> folders;
    int at = staging;
    std::size_t start = 0;
    for (std::size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', start)) {
        const std::string name = path.substr(start, slash - start);
        if (::mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) return fail(kPackageInstallFailedText);
        auto folder = std::make_unique<UniqueFd>(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (folder->get() < 0) return fail(kPackageInstallFailedText);
        at = folder->get();
        folders.push_back(std::move(folder));
        start = slash + 1;
    }
    const int file = ::openat(at, path.substr(start).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (file < 0) return fail(kPackageInstallFailedText);
    return file;
}

// The entries' flushes, made one after another in the entries' order on a thread of their own while
// the next entries are extracted and the folder is verified: a flush waits for the disk, and none of
// that work needs what the disk holds. Every file is flushed before the staging returns, and a failed
// flush is the staging's outcome over any failure met after it, as when each entry's flush ended
// before the next step began.
class EntryFlushes {
public:
    EntryFlushes() {
        try {
            thread_ = std::thread([this] { flush_files(); });
        } catch (const std::system_error&) {
            // Each file is then flushed as it is handed over.
        }
    }
    ~EntryFlushes() { finish(); }
    EntryFlushes(const EntryFlushes&) = delete;
    EntryFlushes& operator=(const EntryFlushes&) = delete;

    // Takes the file's descriptor; false once a flush has failed.
    bool hand_over(int fd) {
        bool queued = false;
        if (thread_.joinable()) {
            const std::lock_guard lock(mutex_);
            try {
                files_.push_back(fd);
                queued = true;
            } catch (const std::bad_alloc&) {
                // No room in the queue: the file is flushed here, so that its descriptor is neither
                // lost nor left unflushed.
            }
        }
        if (!queued) {
            const bool flushed = ::fsync(fd) == 0;
            ::close(fd);
            if (!flushed) failed_ = true;
            return !failed_;
        }
        wake_.notify_one();
        return !failed_.load(std::memory_order_relaxed);
    }

    // Waits for every flush handed over; whether all of them succeeded.
    bool finish() {
        if (thread_.joinable()) {
            {
                const std::lock_guard lock(mutex_);
                done_ = true;
            }
            wake_.notify_one();
            thread_.join();
        }
        return !failed_;
    }

private:
    void flush_files() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !files_.empty() || done_; });
            if (files_.empty()) return;
            const int fd = files_.front();
            files_.pop_front();
            lock.unlock();
            if (!failed_.load(std::memory_order_relaxed) && ::fsync(fd) != 0) failed_ = true;
            ::close(fd);
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<int> files_;
    bool done_ = false;
    std::atomic<bool> failed_{false};
    std::thread thread_;
};

// One entry's data into its new file, counted and hashed against its pin. The entry's blocks are
// written and hashed on the relay's thread while the next ones are inflated: inflating, writing and
// hashing cost about the same per byte here.
std::expected<void, std::string> extract_entry(GzipMember& member, int staging, const TarEntry& entry, const Pin& pin,
                                               IoBlock& block, EntryFlushes& flushes) {
    auto created = create_entry_file(staging, entry.path);
    if (!created) return std::unexpected(created.error());
    UniqueFd file(*created);
    Sha256Hasher hasher;
    std::uint64_t count = 0;
    std::uint64_t written = 0;
    std::uint64_t handed_to_disk = 0;
    // A relay block holds several reads, so that the threads hand over once a megabyte. A read that
    // fails after others in its block ends the block there: the reads before it are taken first, as
    // the plain loop would have written them before it met the failure.
    bool refused = false;
    const bool threaded = entry.size > 2 * kReadBlock;
    BlockRelay relay(threaded ? kRelayBlock : kReadBlock, kRelaySlots, threaded);
    auto copied = relay.run(
        [&](std::uint8_t* into, std::size_t room) -> std::expected<std::size_t, std::string> {
            if (refused) return fail(kPackageRefusedText);
            std::size_t filled = 0;
            while (filled < room && count < entry.size) {
                const auto want =
                    static_cast<std::size_t>(std::min<std::uint64_t>(std::min(room - filled, kReadBlock), entry.size - count));
                const std::ptrdiff_t got = member.read(into + filled, want);
                if (got > 0) count += static_cast<std::uint64_t>(got);
                if (got <= 0 || count > pin.bytes) {
                    if (filled == 0) return fail(kPackageRefusedText);
                    refused = true;
                    break;
                }
                filled += static_cast<std::size_t>(got);
            }
            return filled;
        },
        [&](const std::uint8_t* data, std::size_t length) {
            if (write_fully(file.get(), {reinterpret_cast<const char*>(data), length}) != 0) return false;
            written += length;
            if (written - handed_to_disk >= kWriteBehindBytes) {
                // The disk starts on what is written so far, so that the entry's flush at its end
                // waits for the last part only. Only a hint: the flush still decides, and its
                // failure is the entry's.
                ::sync_file_range(file.get(), static_cast<off_t>(handed_to_disk),
                                  static_cast<off_t>(written - handed_to_disk), SYNC_FILE_RANGE_WRITE);
                handed_to_disk = written;
            }
            hasher.update(std::span<const std::uint8_t>(data, length));
            return true;
        });
    if (copied && !*copied) return fail(kPackageInstallFailedText);
    if (!copied) return std::unexpected(std::move(copied.error()));
    // The record padding up to the next header.
    const std::size_t padding = static_cast<std::size_t>((kTarBlock - entry.size % kTarBlock) % kTarBlock);
    if (padding > 0 && member.read_full(block.data(), padding) != static_cast<std::ptrdiff_t>(padding)) {
        return fail(kPackageRefusedText);
    }
    if (!flushes.hand_over(file.release())) return fail(kPackageInstallFailedText);
    auto digest = hasher.finish_hex();
    if (count != pin.bytes || !digest || *digest != pin.sha256) return fail(kPackageRefusedText);
    return {};
}

// After the last entry: at most 16,384 more bytes of the stream, all zero, counting `already` bytes
// of the block that ended the entries.
bool trailing_zeros(GzipMember& member, std::size_t already, IoBlock& block) {
    std::size_t total = already;
    for (;;) {
        const std::size_t want = std::min(block.size(), kMaxTrailingZeroBytes + 1 - total);
        if (want == 0) return false;
        const std::ptrdiff_t got = member.read(block.data(), want);
        if (got < 0) return false;
        if (got == 0) return true;
        if (!all_zero(block.data(), static_cast<std::size_t>(got))) return false;
        total += static_cast<std::size_t>(got);
        if (total > kMaxTrailingZeroBytes) return false;
    }
}

std::expected<void, std::string> extract_package(int package, int staging, const Pins& manifest,
                                                 EntryFlushes& flushes) {
    std::map<std::string, const Pin*> pinned;
    for (const Pin& pin : manifest.files) pinned.emplace(pin.path, &pin);
    std::set<std::string> extracted;
    GzipMember member(package);
    IoBlock block(kReadBlock);
    std::array<std::uint8_t, kTarBlock> header{};
    for (;;) {
        const std::ptrdiff_t got = member.read_full(header.data(), header.size());
        if (got < 0) return fail(kPackageRefusedText);
        const auto length = static_cast<std::size_t>(got);
        if (all_zero(header.data(), length)) {
            if (!trailing_zeros(member, length, block)) return fail(kPackageRefusedText);
            break;
        }
        TarEntry entry;
        if (length != kTarBlock || !parse_header(header.data(), entry)) return fail(kPackageRefusedText);
        // The path rule admits only ASCII, so an allowed path is valid UTF-8 as well.
        if (!is_allowed_package_path(entry.path) || !extracted.insert(entry.path).second) return fail(kPackageRefusedText);
        const auto pin = pinned.find(entry.path);
        if (pin == pinned.end() || entry.size != pin->second->bytes) return fail(kPackageRefusedText);
        if (auto done = extract_entry(member, staging, entry, *pin->second, block, flushes); !done) return done;
    }
    if (extracted.size() != manifest.files.size()) return fail(kPackageRefusedText);
    if (member.anything_after()) return fail(kPackageRefusedText);
    return {};
}

// 3-12 under the chosen manifest.
std::expected<StagedPackage, std::string> stage_under_manifest(const std::filesystem::path& root,
                                                               const std::filesystem::path& package_file,
                                                               const Pins& manifest) {
    if (auto valid = validate_pins(manifest); !valid) return std::unexpected(valid.error());

    // 4: the file itself, its length from the open handle.
    struct stat info {};
    if (auto plain = check_plain_entry(package_file, PlainEntryKind::file); !plain) return std::unexpected(plain.error());
    const UniqueFd package(::open(package_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (package.get() < 0 || ::fstat(package.get(), &info) != 0) return fail(kPackageInstallFailedText);
    if (info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > kMaxPackageFileBytes) {
        return fail(kPackageRefusedText);
    }

    // 5-6: the root and a fresh staging folder in it.
    std::error_code error;
    std::filesystem::create_directories(root, error);
    if (error) return fail(kPackageInstallFailedText);
    if (auto plain = check_plain_entry(root, PlainEntryKind::folder); !plain) return std::unexpected(plain.error());
    std::string name = (root / "portrait-stage-XXXXXX").string();
    if (::mkdtemp(name.data()) == nullptr) return fail(kPackageInstallFailedText);
    // Removes the folder on every failure below; one that finds no memory for its copies removes it itself.
    StagedPackage staged = keep_new_folder(name.c_str(), [&] { return StagedPackage(root, name, manifest); });
    const UniqueFd staging(::open(name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (staging.get() < 0) return fail(kPackageInstallFailedText);

    // 7-11: the archive, 12: the folder as a whole.
    EntryFlushes flushes;
    auto extracted = extract_package(package.get(), staging.get(), manifest, flushes);
    std::expected<void, std::string> verified;
    if (extracted) verified = verify_package_folder(staged.folder(), manifest);
    if (!flushes.finish()) return fail(kPackageInstallFailedText);
    if (!extracted) return std::unexpected(std::move(extracted.error()));
    if (!verified) return std::unexpected(std::move(verified.error()));
    return staged;
}

// 2 then 3-12, in their order: the package file recognised by its digest, then staged under the
// manifest that digest chooses.
std::expected<StagedPackage, std::string> stage_after_recognition(const std::filesystem::path& root,
                                                                  const std::filesystem::path& package_file,
                                                                  const PortraitPins& pins) {
    auto digest = hash_file(package_file);
    if (!digest) return std::unexpected(std::move(digest.error()));
    return stage_under_manifest(root, package_file, *digest == pins.package_sha256 ? pins.current : pins.earlier);
}

// The folders from `root` upwards that do not exist yet, the deepest first.
std::vector<std::filesystem::path> missing_folders(const std::filesystem::path& root) {
    std::vector<std::filesystem::path> missing;
    struct stat info {};
    for (std::filesystem::path at = root; !at.empty() && ::lstat(at.c_str(), &info) != 0 && errno == ENOENT;
         at = at.parent_path()) {
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    return missing;
}

// A file of the pinned length is nearly always the current package, and hashing it costs about as
// much as staging it, so the recognition's digest is taken on a thread of its own while the file is
// staged under the current manifest. The outcome is the one of the steps in their order: a digest
// that cannot be taken gives its failure and leaves no folder behind; a digest other than the
// pinned package's drops what was staged and stages the file under the earlier manifest; only a
// recognised file keeps what was staged under the current one, a failure included. Both manifests
// are valid here, so step 3 fails on neither.
std::expected<StagedPackage, std::string> stage_beside_recognition(const std::filesystem::path& root,
                                                                   const std::filesystem::path& package_file,
                                                                   const PortraitPins& pins) {
    const std::vector<std::filesystem::path> missing = missing_folders(root);
    std::expected<std::string, std::string> digest = fail(kPackageInstallFailedText);
    std::exception_ptr thrown;
    std::thread recogniser;
    try {
        recogniser = std::thread([&] {
            try {
                digest = hash_file(package_file);
            } catch (...) {
                thrown = std::current_exception();
            }
        });
    } catch (const std::system_error&) {
        return stage_after_recognition(root, package_file, pins);
    }
    std::optional<std::expected<StagedPackage, std::string>> staged;
    {
        struct Joiner {
            std::thread& thread;
            ~Joiner() { thread.join(); }
        } joiner{recogniser};
        staged.emplace(stage_under_manifest(root, package_file, pins.current));
    }
    if (!thrown && digest && *digest == pins.package_sha256) return std::move(*staged);
    staged.reset();  // removes the staging folder
    if (thrown || !digest) {
        for (const std::filesystem::path& folder : missing) ::rmdir(folder.c_str());
        if (thrown) std::rethrow_exception(thrown);
        return std::unexpected(std::move(digest.error()));
    }
    return stage_under_manifest(root, package_file, pins.earlier);
}

}  // namespace

// The folder goes by a removal that takes no memory: this runs while a failure for want of memory
// unwinds, where the standard library's removal, which iterates the folder, would end the process.
// Like that removal, it removes a link met inside and never follows it.
StagedPackage::~StagedPackage() {
    if (!folder_.empty()) remove_folder_tree(folder_);
}

StagedPackage::StagedPackage(StagedPackage&& other) noexcept
    : root_(std::move(other.root_)), folder_(std::move(other.folder_)), pins_(std::move(other.pins_)) {
    other.folder_.clear();
}

std::expected<StagedPackage, std::string> stage_portrait_package(const std::filesystem::path& root,
                                                                 const std::filesystem::path& package_file,
                                                                 const PortraitPins& pins) {
    // 1-2: which manifest applies.
    if (auto plain = check_plain_entry(package_file, PlainEntryKind::file); !plain) return std::unexpected(plain.error());
    struct stat info {};
    if (::stat(package_file.c_str(), &info) != 0) return fail(kPackageInstallFailedText);
    if (static_cast<std::uint64_t>(info.st_size) != pins.package_bytes) {
        return stage_under_manifest(root, package_file, pins.earlier);
    }
    if (info.st_size > static_cast<off_t>(2 * kReadBlock) && validate_pins(pins.current) && validate_pins(pins.earlier)) {
        return stage_beside_recognition(root, package_file, pins);
    }
    return stage_after_recognition(root, package_file, pins);
}

}  // namespace corv
