/* Clicks the left mouse button at the middle of the window named argv[1] as a person
 * would: the pointer is moved and the button pressed and released through the XTEST
 * extension, so the program receives real input events. Exit status 0 when clicked, 1
 * when no such window, 2 when the display or XTEST is missing. */
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <unistd.h>

#include "x_window.h"

int main(int argc, char** argv) {
  Display* d = open_display_for_window_name(argc, argv);
  if (!d) return 2;
  int ev_base, err_base, major, minor;
  if (!XTestQueryExtension(d, &ev_base, &err_base, &major, &minor)) {
    fprintf(stderr, "no XTEST extension\n");
    XCloseDisplay(d);
    return 2;
  }
  Window w = find_named(d, DefaultRootWindow(d), argv[1]);
  if (!w) {
    XCloseDisplay(d);
    return 1;
  }
  XWindowAttributes attrs;
  XGetWindowAttributes(d, w, &attrs);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), attrs.width / 2, attrs.height / 2, &x, &y, &child);
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XSync(d, False);
  usleep(50 * 1000);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  usleep(50 * 1000);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
  return 0;
}
