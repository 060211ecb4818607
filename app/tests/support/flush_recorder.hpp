#pragma once
// Which files the code under test flushes to the disk. Test programs that link flush_recorder.cpp
// get an fsync that, while a RecordedFlushes lives on the calling thread, notes each file it is
// asked to flush, then flushes it as the system's own does.

#include <sys/types.h>

#include <vector>

namespace corv::test {

struct FlushedFile {
    dev_t device = 0;
    ino_t inode = 0;
    bool folder = false;
};

// The calling thread's record, or null. Taken through these functions, not as a thread_local of
// the header: the sanitizer build checks such a variable of another file as a null pointer, and
// ends the test program at the first record.
std::vector<FlushedFile>* flush_record();
void set_flush_record(std::vector<FlushedFile>* record);

class RecordedFlushes {
public:
    RecordedFlushes() : earlier_(flush_record()) { set_flush_record(&flushes_); }
    ~RecordedFlushes() { set_flush_record(earlier_); }
    RecordedFlushes(const RecordedFlushes&) = delete;
    RecordedFlushes& operator=(const RecordedFlushes&) = delete;

    // In the order they were flushed.
    const std::vector<FlushedFile>& flushes() const { return flushes_; }

private:
    std::vector<FlushedFile> flushes_;
    std::vector<FlushedFile>* earlier_;
};

}  // namespace corv::test
