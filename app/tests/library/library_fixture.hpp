#pragma once
// A scratch library folder per test, and the small file helpers the library tests share.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "common/sha256.hpp"
#include "common/test_file_support.hpp"
#include "library/blob_store.hpp"
#include "library/catalog_store.hpp"
#include "library/library_storage.hpp"

namespace corv::library_test {

namespace fs = std::filesystem;

using test::read_file;

inline void write_file(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Characters of two, three and four bytes in UTF-8, for names at a project name's 160 bytes.
inline const std::string e_acute = "\xC3\xA9";
inline const std::string euro = "\xE2\x82\xAC";
inline const std::string emoji = "\xF0\x9F\x92\x8E";

// `unit` `count` times over.
inline std::string times(std::string_view unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

// The names in a folder, sorted; none when it is missing.
inline std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
}

inline bool has_temporary_file(const fs::path& folder) {
    return std::ranges::any_of(names_in(folder), [](const std::string& n) { return n.starts_with(".tmp"); });
}

// Files a chosen destination must never replace in the library at `root`, which holds the stored
// file of `digest`: its catalog, its lock, that stored file and its thumbnail, also reached through
// `link_to_root`, a link to the library's folder.
inline std::vector<fs::path> library_own_files(const fs::path& root, const std::string& digest,
                                               const fs::path& link_to_root) {
    return {root / "catalog.v1.json", root / "catalog.lock", *blob_path(root, digest),
            root / "thumbs" / (digest + ".png"), link_to_root / "catalog.v1.json"};
}

// Runs `body` in a forked child and returns its exit status (-1 when it did not exit normally).
inline int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// As in_child, with the child's files limited to `bytes`: a write past it fails as on a full disk
// instead of ending the child.
inline int in_child_with_file_size_limit(rlim_t bytes, const std::function<int()>& body) {
    return in_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return body();
    });
}

// A child that holds catalog.lock until it reads a byte from the pipe (or the pipe closes).
class LockHoldingChild {
public:
    explicit LockHoldingChild(const fs::path& root) {
        int ready[2];
        if (::pipe(release_) != 0 || ::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(release_[1]);
            ::close(ready[0]);
            const int fd = ::open((root / "catalog.lock").c_str(), O_RDWR | O_CREAT, 0600);
            const char ok = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &ok, 1);
            char byte;
            (void)!::read(release_[0], &byte, 1);
            ::_exit(0);
        }
        ::close(release_[0]);
        ::close(ready[1]);
        char ok = 'n';
        held_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~LockHoldingChild() { release(); }
    bool held() const { return held_; }
    void release() {
        if (pid_ <= 0) return;
        ::close(release_[1]);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    int release_[2]{-1, -1};
    pid_t pid_ = -1;
    bool held_ = false;
};

inline LibraryItem sample_item(std::string id, std::string_view content) {
    LibraryItem item;
    item.id = std::move(id);
    item.kind = "project";
    item.origin = "personal";
    item.name = "Sample";
    item.filename = "sample.qms70";
    item.folder = "";
    item.created_at = 1'700'000'000'000;
    item.modified_at = 1'700'000'000'001;
    item.item_revision = 1;
    item.sha256 = sha256_hex(content);
    item.bytes = content.size();
    item.mime = "application/json";
    return item;
}

class LibraryFolder : public ::testing::Test {
public:
    void SetUp() override { library_.root = root_; }

    fs::path commits_folder() const { return root_ / "catalog-commits"; }
    fs::path projection() const { return root_ / "catalog.v1.json"; }
    std::vector<std::string> commit_names() const { return names_in(commits_folder()); }

    // One library change as every operation makes it: load, change, raise the revision, commit.
    void change(const std::function<void(CatalogData&)>& edit) {
        auto loaded = load_library_catalog(root_);
        ASSERT_TRUE(loaded.has_value()) << loaded.error();
        edit(loaded->envelope.data);
        loaded->envelope.catalog_revision = next_catalog_revision(loaded->envelope.catalog_revision);
        auto committed = commit_library_catalog(root_, loaded->envelope);
        ASSERT_TRUE(committed.has_value()) << committed.error();
    }
    void add_item(const std::string& id) {
        change([&](CatalogData& data) { data.items.push_back(sample_item(id, id)); });
    }
    // The library folder emptied and given the items `ids` again, one commit each: each case of a
    // table starts from the same library.
    void start_again_with(std::initializer_list<const char*> ids) {
        fs::remove_all(root_);
        fs::create_directories(root_);
        for (const char* id : ids) add_item(id);
    }

    test::ScratchTestFolder folder_{"corv-lib"};
    const fs::path root_ = folder_.path();
    LibraryHandle library_;
};

}  // namespace corv::library_test
