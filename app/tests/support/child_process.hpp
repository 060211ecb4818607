#pragma once
// Runs a test body in a forked child and hands back the text it produced: for cases whose effect
// lasts for the life of a process (the inference runtime's first load stays loaded).

#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace corv::test {

// The child's text, with " [child failed]" appended when it did not exit normally.
inline std::string run_in_child(const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const std::string out = body();
        const char* data = out.data();
        std::size_t left = out.size();
        while (left > 0) {
            const ssize_t wrote = ::write(fds[1], data, left);
            if (wrote <= 0) break;
            data += wrote;
            left -= static_cast<std::size_t>(wrote);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string out;
    char buffer[512];
    for (ssize_t got; (got = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) out += " [child failed]";
    return out;
}

}  // namespace corv::test
