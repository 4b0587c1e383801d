/* Closes the window named argv[1] the way a window manager does: a WM_DELETE_WINDOW
 * client message. Exit status 0 when the message was sent, 1 when no such window. */
#include <string.h>

#include "x_window.h"

int main(int argc, char** argv) {
  Display* d = open_display_for_window_name(argc, argv);
  if (!d) return 2;
  Window w = find_named(d, DefaultRootWindow(d), argv[1]);
  if (!w) {
    XCloseDisplay(d);
    return 1;
  }
  XEvent ev;
  memset(&ev, 0, sizeof ev);
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = (long)XInternAtom(d, "WM_DELETE_WINDOW", False);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return 0;
}
