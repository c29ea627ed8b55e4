#pragma once
// A page's message to the shell, as the bridge reads it.
#include <cstdint>
#include <string>

namespace cvl::test_support {

// The envelope for command `cmd`, with `args` (JSON) when given.
inline std::string Env(std::int64_t id, const std::string& cmd, const std::string& args = "") {
  std::string s = "{\"v\":1,\"id\":" + std::to_string(id) + ",\"cmd\":\"" + cmd + "\"";
  if (!args.empty()) s += ",\"args\":" + args;
  return s + "}";
}

}  // namespace cvl::test_support
