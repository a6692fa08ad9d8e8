// The driver host. Until the driver entry exists it only reports its options.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0) {
      std::puts("usage: morvane [--root DIR]");
      return 0;
    }
  }
  std::fputs("morvane: the driver host is not built yet\n", stderr);
  return 1;
}
