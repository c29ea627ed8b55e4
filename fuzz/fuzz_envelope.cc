// Envelope parsing: any text either fails or yields a well-formed envelope.
#include <cstdint>
#include <string_view>

#include "base/json/json.h"
#include "bridge/protocol/message.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvl::bridge::protocol;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto env = ParseEnvelope(text);
  if (!env.ok()) return 0;
  CVL_FUZZ_CHECK(size <= kMaxMessageBytes);
  CVL_FUZZ_CHECK(env->v == 1 && env->id > 0 && !env->cmd.empty());
  if (!env->args.empty()) {
    // The arguments are handed on as the raw text of one JSON value.
    auto args = cvl::json::Doc::Parse(env->args);
    CVL_FUZZ_CHECK(args.ok());
  }
  return 0;
}
