#include "support/renameat2_stand_in.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace corv::test {
namespace {

thread_local int missing_no_replace_rename = 0;

}  // namespace

int missing_no_replace_error() { return missing_no_replace_rename; }
void set_missing_no_replace_error(int error) { missing_no_replace_rename = error; }

}  // namespace corv::test

// Defined in the test program, this takes the place of the C library's function for every caller
// in it; otherwise it is the system call itself.
extern "C" int renameat2(int old_folder, const char* old_path, int new_folder, const char* new_path,
                         unsigned int flags) noexcept {
    if (const int error = corv::test::missing_no_replace_error(); error != 0 && (flags & RENAME_NOREPLACE) != 0) {
        errno = error;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, old_folder, old_path, new_folder, new_path, flags));
}
