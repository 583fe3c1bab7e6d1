#include <unistd.h>

#include <cstdio>
#include <iostream>

#include "app/headless_driver.h"

int main(int argc, char** argv) {
  int code = app::run_headless_driver(argc, argv);
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  // The input reader may still be blocked on standard input: end here without waiting.
  _exit(code);
}
