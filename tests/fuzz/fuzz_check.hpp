// A check for fuzz targets: a failed property aborts with its text, which libFuzzer reports as
// a crash with the input that caused it.
#pragma once

#include <cstdio>
#include <cstdlib>

#define QF_FUZZ_CHECK(condition)                                                                  \
  do {                                                                                            \
    if (!(condition)) {                                                                           \
      std::fprintf(stderr, "%s:%d: property failed: %s\n", __FILE__, __LINE__, #condition);      \
      std::abort();                                                                               \
    }                                                                                             \
  } while (0)
