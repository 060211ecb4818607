#include "support/refused_group_change.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace corv::test {
namespace {

thread_local bool refused_on_this_thread = false;

}  // namespace

bool group_change_refused() { return refused_on_this_thread; }
void set_group_change_refused(bool refused) { refused_on_this_thread = refused; }

}  // namespace corv::test

// Defined in the test program, this takes the place of the C library's function for every caller
// in it.
extern "C" int fchown(int fd, uid_t owner, gid_t group) noexcept {
    if (corv::test::group_change_refused() && group != static_cast<gid_t>(-1)) {
        errno = EPERM;
        return -1;
    }
    return static_cast<int>(::syscall(SYS_fchown, fd, owner, group));
}
