#pragma once
// Shared pieces of the fuzz targets: handlers that accept every command, and a check
// that a fuzz invariant holds (abort on failure, so the fuzzer reports it).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bridge/protocol/commands.h"
#include "support/handlers.h"

namespace cvl::fuzz {

#define CVL_FUZZ_CHECK(cond)                                                            \
  do {                                                                                  \
    if (!(cond)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                     \
    }                                                                                   \
  } while (0)

// Handlers that accept every command.
inline bridge::protocol::Handlers AcceptAll() {
  return test_support::AllBound();
}

}  // namespace cvl::fuzz
