#include "host/display_loss.hpp"

#include <gdk/gdkx.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>

namespace corv {

namespace {

// Called by the window system's library in the middle of whatever call found the connection
// broken: one write, nothing allocated, and the process ends.
int end_on_display_loss(Display* display) {
    const char* name = display != nullptr ? DisplayString(display) : nullptr;
    char line[512];
    const int length = std::snprintf(line, sizeof line, "Corvenstead desktop ended: the connection to the display %s was lost\n",
                                     name != nullptr && name[0] != '\0' ? name : "(unknown)");
    // A name too long for the line is cut, and the line still ends.
    const std::size_t size = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof line - 1) : 0;
    if (size > 0) {
        line[size - 1] = '\n';
        while (::write(STDERR_FILENO, line, size) < 0 && errno == EINTR) {
        }
    }
    _exit(1);
}

}  // namespace

void end_program_on_display_loss() {
    if (GDK_IS_X11_DISPLAY(gdk_display_get_default())) XSetIOErrorHandler(end_on_display_loss);
}

}  // namespace corv
