#pragma once
// A child process that stands for a system which will not start a thread: new threads' stacks are
// larger than any the C library keeps from threads that have ended (so that a thread needs new room),
// and the address space leaves room for the child's own blocks but not for one such stack. No thread
// of the parent's survives the fork, so every thread the child asks for is a new one.

#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>

namespace corv {

// The child's own exit codes; a probe answers 0 when it found what it expects, else codes from 5 on.
inline constexpr int kProbeThrew = 2;           // nothing may leave the child but its exit code
inline constexpr int kThreadsNotRefusable = 3;  // the stack size or the limit could not be set
inline constexpr int kThreadStartedAnyway = 4;  // the child cannot stand for the system it is meant to
// Answered for a child ended by a signal (a crash, an abort, the alarm of a probe that hangs): this
// plus the signal's number, apart from every exit code.
inline constexpr int kEndedBySignal = 256;

// Inside the probe: the address space as it was, so that threads start again (for what a refused
// thread left behind).
inline bool let_threads_start_again() {
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) != 0) return false;
    limit.rlim_cur = limit.rlim_max;
    return setrlimit(RLIMIT_AS, &limit) == 0;
}

// Inside the probe: takes every block the heap can still give (the room left to the child and the
// free blocks the heap holds), so that the next allocation fails as on a system out of memory. The
// blocks are never given back: the child ends soon after.
inline void take_every_free_block() {
    for (std::size_t size = std::size_t{1} << 20; size != 0; size /= 2) {
        for (;;) {
            void* volatile block = std::malloc(size);
            if (block == nullptr) break;
        }
    }
}

// Inside the probe: the program's next allocation (through operator new) fails as on a system out
// of memory, and the ones after it find room again: the heap is used up, and the handler that the
// failing allocation calls gives the address space back before it throws. For a failure at one point
// whose unwinding and answer need memory of their own (a JSON value freed, a sentence).
inline void fail_the_next_allocation() {
    take_every_free_block();
    std::set_new_handler([] {
        std::set_new_handler(nullptr);
        (void)let_threads_start_again();
        throw std::bad_alloc();
    });
}

// Runs probe() in such a child and answers the child's exit code (the probe's answer), kEndedBySignal
// plus the signal's number when a signal ended it, or -1 when there was no child to run it. before_limit runs first in the child, while it may still start
// threads (to keep one for the probe).
inline int exit_code_where_threads_are_refused(const std::function<int()>& probe,
                                               const std::function<void()>& before_limit = {}) {
    const pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        alarm(20);
        if (before_limit) before_limit();
        std::ifstream status("/proc/self/status");
        std::string line;
        unsigned long long kib = 0;
        while (std::getline(status, line)) {
            if (line.rfind("VmSize:", 0) == 0) kib = std::stoull(line.substr(7));
        }
        // Larger than the default, whose stacks the parent's threads left to the child's cache.
        std::size_t usual = 0;
        pthread_attr_t current;
        if (pthread_getattr_default_np(&current) != 0 || pthread_attr_getstacksize(&current, &usual) != 0)
            _exit(kThreadsNotRefusable);
        const std::size_t larger = std::max(std::size_t{256} << 20, 2 * usual + (std::size_t{1} << 20));
        pthread_attr_t large;
        if (pthread_attr_init(&large) != 0 || pthread_attr_setstacksize(&large, larger) != 0 ||
            pthread_setattr_default_np(&large) != 0)
            _exit(kThreadsNotRefusable);
        // Room for the probe's blocks (a few megabytes of text), none for such a stack. The hard
        // limit stays, so that the probe may give the room back (let_threads_start_again).
        rlimit limit{};
        if (kib == 0 || getrlimit(RLIMIT_AS, &limit) != 0) _exit(kThreadsNotRefusable);
        limit.rlim_cur = (kib + 64 * 1024) * 1024;
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(kThreadsNotRefusable);
        try {
            std::thread([] {}).join();
            _exit(kThreadStartedAnyway);
        } catch (const std::system_error&) {
        }
        int code = kProbeThrew;
        try {
            code = probe();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    if (WIFSIGNALED(status)) return kEndedBySignal + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace corv
