#include "support/flush_recorder.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corv::test {
namespace {

thread_local std::vector<FlushedFile>* recorded_flushes = nullptr;

}  // namespace

std::vector<FlushedFile>* flush_record() { return recorded_flushes; }
void set_flush_record(std::vector<FlushedFile>* record) { recorded_flushes = record; }

}  // namespace corv::test

// Defined in the test program, this takes the place of the C library's function for every caller
// in it; the flush itself is the system call.
extern "C" int fsync(int fd) {
    if (std::vector<corv::test::FlushedFile>* const record = corv::test::flush_record(); record != nullptr) {
        struct stat info {};
        if (::fstat(fd, &info) == 0) record->push_back({info.st_dev, info.st_ino, S_ISDIR(info.st_mode)});
    }
    return static_cast<int>(::syscall(SYS_fsync, fd));
}
