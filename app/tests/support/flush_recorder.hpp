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

extern thread_local std::vector<FlushedFile>* recorded_flushes;

class RecordedFlushes {
public:
    RecordedFlushes() : earlier_(recorded_flushes) { recorded_flushes = &flushes_; }
    ~RecordedFlushes() { recorded_flushes = earlier_; }
    RecordedFlushes(const RecordedFlushes&) = delete;
    RecordedFlushes& operator=(const RecordedFlushes&) = delete;

    // In the order they were flushed.
    const std::vector<FlushedFile>& flushes() const { return flushes_; }

private:
    std::vector<FlushedFile> flushes_;
    std::vector<FlushedFile>* earlier_;
};

}  // namespace corv::test
