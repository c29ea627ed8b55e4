// Argument decoding of every command: the first byte picks the command and the
// window kind, the rest is the raw arguments. A refusal always carries code 70102
// and at least one offending member; an accepted record runs through its handler.
#include <cstdint>
#include <string_view>
#include <vector>

#include "bridge/protocol/commands.h"
#include "fuzz_support.h"

namespace {
using namespace cvl::bridge::protocol;

const CommandTable& Table() {
  static const CommandTable table = NewCommandTable(cvl::fuzz::AcceptAll()).value();
  return table;
}
const std::vector<const Command*>& Commands() {
  static const std::vector<const Command*> list = [] {
    std::vector<const Command*> l;
    for (const auto& [name, c] : Table().commands()) l.push_back(&c);
    return l;
  }();
  return list;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& cmds = Commands();
  const Command& cmd = *cmds[data[0] % cmds.size()];
  static constexpr Window kKinds[] = {Window::Main, Window::Ball, Window::Quick, Window::Extra};
  Window kind = kKinds[(data[0] / cmds.size()) % 4];
  std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  auto args = cmd.Decode(kind, raw);
  if (!args.ok()) {
    const cvl::Failure* f = args.error().failure();
    CVL_FUZZ_CHECK(f != nullptr);
    CVL_FUZZ_CHECK(f->code == kCodeBadArgs);
    CVL_FUZZ_CHECK(!f->fields.empty());
    return 0;
  }
  CVL_FUZZ_CHECK(cmd.Execute != nullptr);
  auto body = cmd.Execute(cmd.name == "hello" ? "main" : "extra-1", args.value());
  CVL_FUZZ_CHECK(body.ok());
  return 0;
}
