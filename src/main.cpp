#include <cstdio>

#include "db/database.h"

int main() {
  std::fprintf(stderr, "Vellano %s\n", VELLANO_VERSION);
  return 0;
}
