#pragma once
// A file system that refuses to give a file another group, as it does for a group the user is no
// member of (another user's file in a shared folder). Test programs that link
// refused_group_change.cpp get an fchown that, while a RefusedGroupChange lives on the calling
// thread, fails with EPERM whenever it is asked to change a group; otherwise it is the system call.

namespace corv::test {

// Whether the calling thread's group changes are refused. Taken through these functions, not as
// a thread_local of the header: the sanitizer build checks such a variable of another file as a
// null pointer, and ends the test program at the first use.
bool group_change_refused();
void set_group_change_refused(bool refused);

class RefusedGroupChange {
public:
    RefusedGroupChange() : earlier_(group_change_refused()) { set_group_change_refused(true); }
    ~RefusedGroupChange() { set_group_change_refused(earlier_); }
    RefusedGroupChange(const RefusedGroupChange&) = delete;
    RefusedGroupChange& operator=(const RefusedGroupChange&) = delete;

private:
    bool earlier_;
};

}  // namespace corv::test
