#include "support/renameat2_stand_in.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace corv::test {

thread_local int missing_no_replace_rename = 0;

}  // namespace corv::test

// Defined in the test program, this takes the place of the C library's function for every caller
// in it; otherwise it is the system call itself.
extern "C" int renameat2(int old_folder, const char* old_path, int new_folder, const char* new_path,
                         unsigned int flags) noexcept {
    if (corv::test::missing_no_replace_rename != 0 && (flags & RENAME_NOREPLACE) != 0) {
        errno = corv::test::missing_no_replace_rename;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_renameat2, old_folder, old_path, new_folder, new_path, flags));
}
