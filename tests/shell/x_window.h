/* What the window tests' X11 helper programs share: the connection to the display for
 * a program called with one window name, and the search for that window. */
#ifndef VELLANO_TESTS_SHELL_X_WINDOW_H
#define VELLANO_TESTS_SHELL_X_WINDOW_H

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <string.h>

/* The display, for a program called as "PROGRAM WINDOW-NAME"; NULL, with the reason on
 * stderr, for any other call or when there is no display (the program then exits 2). */
static Display* open_display_for_window_name(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s WINDOW-NAME\n", argv[0]);
    return NULL;
  }
  Display* d = XOpenDisplay(NULL);
  if (!d) fprintf(stderr, "cannot open display\n");
  return d;
}

/* The first window below w (w included, depth first) whose WM_NAME is `name`; 0 if none. */
static Window find_named(Display* d, Window w, const char* name) {
  char* wm_name = NULL;
  if (XFetchName(d, w, &wm_name) && wm_name) {
    int same = strcmp(wm_name, name) == 0;
    XFree(wm_name);
    if (same) return w;
  }
  Window root, parent, *children = NULL;
  unsigned int n = 0;
  Window found = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && !found; ++i) found = find_named(d, children[i], name);
    if (children) XFree(children);
  }
  return found;
}

#endif
