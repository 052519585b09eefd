// A stand-in for a released build: prints its version and the arguments it
// was started with, then ends.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("probe v9.9.9 started with:");
  for (int i = 1; i < argc; ++i) std::printf(" %s", argv[i]);
  std::printf("\n");
  return 0;
}
