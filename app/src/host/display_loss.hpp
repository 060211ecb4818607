#pragma once
// The end of the program when its display server goes away under it.

namespace corv {

// From then on, a broken connection to the X display server (the server ended, the session closed)
// ends the process with status 1 and the line "Corvenstead desktop ended: the connection to the
// display NAME was lost" on standard error: without its window the program cannot go on, and the
// toolkit's own handler would end it without a word. Call after the toolkit has started, which
// installs a handler of its own. Does nothing on another window system.
void end_program_on_display_loss();

}  // namespace corv
