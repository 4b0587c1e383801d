/* A fake bore: "--version" prints its name; otherwise it writes the numbers of its open
   descriptors (one a line) to the file named by FD_PROBE_OUT and waits to be killed. */
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc > 1 && strcmp(argv[1], "--version") == 0) {
    puts("bore-cli 0.6.0");
    return 0;
  }
  const char* out = getenv("FD_PROBE_OUT");
  if (!out) return 2;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return 3;
  int own = dirfd(d);
  char list[4096] = {0};
  size_t used = 0;
  struct dirent* e;
  while ((e = readdir(d)) != NULL) {
    if (e->d_name[0] == '.') continue;
    int fd = atoi(e->d_name);
    if (fd == own) continue;
    used += (size_t)snprintf(list + used, sizeof list - used, "%d\n", fd);
  }
  closedir(d);
  char tmp[4096];
  snprintf(tmp, sizeof tmp, "%s.part", out);
  int f = open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (f < 0) return 4;
  if (write(f, list, used) < 0) return 5;
  close(f);
  rename(tmp, out);
  for (;;) pause();
}
