#pragma once
// Window options for tests that only need a named window of some size.
#include <string>

#include "host/host.h"

namespace cvl::test_support {

inline host::WindowOptions Named(std::string name) {
  host::WindowOptions o;
  o.name = std::move(name);
  o.width = o.height = 100;
  return o;
}

}  // namespace cvl::test_support
