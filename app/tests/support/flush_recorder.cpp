#include "support/flush_recorder.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corv::test {

thread_local std::vector<FlushedFile>* recorded_flushes = nullptr;

}  // namespace corv::test

// Defined in the test program, this takes the place of the C library's function for every caller
// in it; the flush itself is the system call.
extern "C" int fsync(int fd) {
    if (corv::test::recorded_flushes != nullptr) {
        struct stat info {};
        if (::fstat(fd, &info) == 0) corv::test::recorded_flushes->push_back({info.st_dev, info.st_ino, S_ISDIR(info.st_mode)});
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
