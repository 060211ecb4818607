// The pinned file check: its refusals, and that what it hands back (a sealed copy, or private bytes)
// holds exactly the bytes it hashed.

#include "portrait/pinned_file.hpp"

#include "common/sha256.hpp"
#include "common/test_file_support.hpp"
#include "support/child_process.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corv {
namespace {

namespace fs = std::filesystem;

class PinnedFileTest : public ::testing::Test {
protected:
    std::string write(const std::string& name, const std::string& bytes) const {
        const fs::path file = dir_ / name;
        std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
        return file.string();
    }
    test::ScratchTestFolder folder_{"corv-pinned"};
    const fs::path dir_ = folder_.path();
};

bool ends_with(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

TEST_F(PinnedFileTest, RefusalsNameTheirCause) {
    const std::string body = "pinned runtime bytes";
    const std::string digest = sha256_hex(body);
    const std::string good = write("good.bin", body);
    const std::string empty = write("empty.bin", "");
    std::string changed = body;
    changed[3] ^= 1;
    const std::string altered = write("altered.bin", changed);
    const fs::path link = dir_ / "link.bin";
    fs::create_symlink(good, link);
    fs::create_directory(dir_ / "folder");

    struct Case {
        std::string path;
        std::uint64_t bound;
        std::string expected;
        bool suffix;
    };
    const Case cases[] = {
        {"relative/good.bin", 1000, "Native asset path must be absolute", false},
        {"", 1000, "Native asset path must be absolute", false},
        {(dir_ / "missing.bin").string(), 1000, " (os error 2)", true},
        {link.string(), 1000, " (os error 40)", true},
        {(dir_ / "folder").string(), 1000, " (os error 21)", true},
        {empty, 1000, "Asset exceeds size bound", false},
        {good, body.size() - 1, "Asset exceeds size bound", false},
        {altered, 1000, "Pinned asset SHA-256 mismatch", false},
    };
    // The sealed copy and the private bytes refuse alike.
    const auto as_file = [](const std::string& path, const std::string& pin, std::uint64_t bound) {
        auto r = verify_pinned_file(path, pin, bound);
        return r ? std::string() : r.error();
    };
    const auto as_bytes = [](const std::string& path, const std::string& pin, std::uint64_t bound) {
        auto r = verify_pinned_bytes(path, pin, bound);
        return r ? std::string() : r.error();
    };
    for (const auto& check : {std::function<std::string(const std::string&, const std::string&, std::uint64_t)>(as_file),
                              std::function<std::string(const std::string&, const std::string&, std::uint64_t)>(as_bytes)}) {
        for (const Case& c : cases) {
            const std::string error = check(c.path, digest, c.bound);
            ASSERT_FALSE(error.empty()) << c.path;
            if (c.suffix) {
                EXPECT_TRUE(ends_with(error, c.expected)) << c.path << ": " << error;
                EXPECT_GT(error.size(), c.expected.size()) << "the system's message comes first";
            } else {
                EXPECT_EQ(error, c.expected) << c.path;
            }
        }
        EXPECT_EQ(check(good, digest, body.size()), "") << "a size equal to the bound is accepted";
    }
}

TEST_F(PinnedFileTest, PrivateBytesAreTheBytesHashed) {
    std::string body(3 * kPinnedReadBlock + 11, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 29U + 3U) & 0xFFU);
    const std::string path = write("model.onnx", body);
    auto pinned = verify_pinned_bytes(path, sha256_hex(body), 100'000'000);
    ASSERT_TRUE(pinned.has_value()) << pinned.error();
    write("model.onnx", "replaced");
    const auto bytes = pinned->bytes();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), body);
    PinnedBytes moved = std::move(*pinned);
    EXPECT_TRUE(pinned->empty());
    EXPECT_EQ(moved.size(), body.size());

    // Hashed behind the reads, the last byte of the last, short block counts as well.
    const std::string digest = sha256_hex(body);
    body.back() = static_cast<char>(body.back() ^ 1);
    auto refused = verify_pinned_bytes(write("altered.onnx", body), digest, 100'000'000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "Pinned asset SHA-256 mismatch");
}

TEST_F(PinnedFileTest, TheCopyIsSealedAndOutlivesChangesToTheFile) {
    // Over one read block, so the copy is assembled from several reads.
    std::string body(kPinnedReadBlock + 4097, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131U + 7U) & 0xFFU);
    const std::string path = write("runtime.bin", body);

    auto pinned = verify_pinned_file(path, sha256_hex(body), 100'000'000);
    ASSERT_TRUE(pinned.has_value()) << pinned.error();
    EXPECT_EQ(pinned->size(), body.size());

    // Rewriting, then replacing, the checked file leaves the copy as it was hashed.
    write("runtime.bin", "another build entirely");
    EXPECT_EQ(test::read_file(pinned->loader_path()), body);
    fs::remove(path);
    EXPECT_EQ(test::read_file(pinned->loader_path()), body);

    // The copy refuses writes and growth, through its own descriptor and through a reopened one.
    errno = 0;
    EXPECT_EQ(::pwrite(pinned->fd(), "x", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(::ftruncate(pinned->fd(), 1), 0);
    std::ofstream reopened(pinned->loader_path(), std::ios::binary | std::ios::in | std::ios::out);
    if (reopened) {
        reopened << "x";
        reopened.flush();
    }
    EXPECT_EQ(test::read_file(pinned->loader_path()), body);

    PinnedFile moved = std::move(*pinned);
    EXPECT_FALSE(pinned->is_open());
    EXPECT_TRUE(moved.is_open());
    moved.close();
    EXPECT_FALSE(moved.is_open());
}

// Sources of many blocks are copied while later blocks are read and hashed: the copy must still be
// the file's bytes in order, across the blocks' reuse and with a short last block.
TEST_F(PinnedFileTest, LargeCopiesHoldTheBytesInOrder) {
    for (const std::size_t size : {2 * kPinnedReadBlock, 2 * kPinnedReadBlock + 1, 9 * kPinnedReadBlock + 13}) {
        std::string body(size, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(((i >> 12) * 37U + i) & 0xFFU);
        const std::string path = write("library.bin", body);
        auto pinned = verify_pinned_file(path, sha256_hex(body), 100'000'000);
        ASSERT_TRUE(pinned.has_value()) << size << ": " << pinned.error();
        EXPECT_EQ(pinned->size(), size);
        EXPECT_TRUE(test::read_file(pinned->loader_path()) == body) << size;

        body[size - 1] ^= 1;
        const std::string altered = write("altered.bin", body);
        body[size - 1] ^= 1;
        auto refused = verify_pinned_file(altered, sha256_hex(body), 100'000'000);
        ASSERT_FALSE(refused.has_value()) << size;
        EXPECT_EQ(refused.error(), "Pinned asset SHA-256 mismatch") << size;
    }
}

// A copy that cannot be written (here: past the process's file size limit) fails with the system's
// error, not with a digest verdict, whether the copy is written beside the reads or after each one.
TEST_F(PinnedFileTest, AFailedCopyWriteIsTheFailure) {
    const std::string small = write("small.bin", std::string(kPinnedReadBlock + 100, 'a'));
    const std::string large = write("large.bin", std::string(9 * kPinnedReadBlock, 'b'));
    // The limit lasts for the life of the process, hence the child.
    const std::string out = test::run_in_child([&] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{kPinnedReadBlock, kPinnedReadBlock};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::string("setrlimit failed");
        std::string text;
        for (const std::string& path : {small, large}) {
            auto r = verify_pinned_file(path, std::string(64, '0'), 100'000'000);
            text += (r ? std::string("copied") : r.error()) + "\n";
        }
        return text;
    });
    const std::string failed = os_error_text(EFBIG);
    EXPECT_EQ(out, failed + "\n" + failed + "\n");
}

TEST(PinnedFileText, OsErrorsReadAsTheSystemSaysThem) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(os_error_text(EISDIR), "Is a directory (os error 21)");
}

}  // namespace
}  // namespace corv
