#pragma once
// The test programs that link renameat2_stand_in.cpp call the system's no-replace rename through a
// stand-in for the C library's renameat2. While a MissingNoReplaceRename lives, the stand-in answers
// on its thread as a system without that rename does: EINVAL where the file system lacks the flag,
// ENOSYS where the kernel or a sandbox lacks the call and the C library passes that answer on (as it
// does on architectures where renameat2 is its only rename call).

namespace corv::test {

// The error the calling thread's no-replace renames fail with, or 0. Taken through these
// functions, not as a thread_local of the header: the sanitizer build checks such a variable of
// another file as a null pointer, and ends the test program at the first use.
int missing_no_replace_error();
void set_missing_no_replace_error(int error);

class MissingNoReplaceRename {
public:
    explicit MissingNoReplaceRename(int error) : earlier_(missing_no_replace_error()) { set_missing_no_replace_error(error); }
    ~MissingNoReplaceRename() { set_missing_no_replace_error(earlier_); }
    MissingNoReplaceRename(const MissingNoReplaceRename&) = delete;
    MissingNoReplaceRename& operator=(const MissingNoReplaceRename&) = delete;

private:
    int earlier_;
};

}  // namespace corv::test
