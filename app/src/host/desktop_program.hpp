#pragma once
// The program's life around the window event loop: start-up in its fixed order, the setup step at
// the loop's first event, the loop, and the end of the process.

namespace corv {

// Never returns: the process ends with the verification status, a start-up failure status (the
// message on standard error), or the event loop's exit code.
[[noreturn]] void run_desktop_program(int argc, char** argv);

}  // namespace corv
