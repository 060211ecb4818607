#pragma once
// A file system that refuses to give a file another group, as it does for a group the user is no
// member of (another user's file in a shared folder). Test programs that link
// refused_group_change.cpp get an fchown that, while a RefusedGroupChange lives on the calling
// thread, fails with EPERM whenever it is asked to change a group; otherwise it is the system call.

namespace corv::test {

extern thread_local bool group_change_refused;

class RefusedGroupChange {
public:
    RefusedGroupChange() : earlier_(group_change_refused) { group_change_refused = true; }
    ~RefusedGroupChange() { group_change_refused = earlier_; }
    RefusedGroupChange(const RefusedGroupChange&) = delete;
    RefusedGroupChange& operator=(const RefusedGroupChange&) = delete;

private:
    bool earlier_;
};

}  // namespace corv::test
