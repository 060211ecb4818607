#pragma once
// The test programs that link renameat2_stand_in.cpp call the system's no-replace rename through a
// stand-in for the C library's renameat2. While a MissingNoReplaceRename lives, the stand-in answers
// on its thread as a system without that rename does: EINVAL where the file system lacks the flag,
// ENOSYS where the kernel or a sandbox lacks the call and the C library passes that answer on (as it
// does on architectures where renameat2 is its only rename call).

namespace corv::test {

extern thread_local int missing_no_replace_rename;

class MissingNoReplaceRename {
public:
    explicit MissingNoReplaceRename(int error) : earlier_(missing_no_replace_rename) { missing_no_replace_rename = error; }
    ~MissingNoReplaceRename() { missing_no_replace_rename = earlier_; }
    MissingNoReplaceRename(const MissingNoReplaceRename&) = delete;
    MissingNoReplaceRename& operator=(const MissingNoReplaceRename&) = delete;

private:
    int earlier_;
};

}  // namespace corv::test
