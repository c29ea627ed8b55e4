/*
 * Simulates global shortcuts with a map from accelerator text to callback and a set of
 * combinations held by other programs. Register and Unregister do their work inside run_on_ui_,
 * while Press looks up the callback on the caller's thread and posts it as a task. Texts are
 * compared exactly, so a press must use the registered spelling.
 */
#include "host/memory/memory_shortcuts.h"

#include <array>

namespace cvl::host::memory {

// Accepts modifiers in the table's order, then a key. "Ctrl+Shift+K" moves `next` from 0 to 1 to 3
// and leaves "K", so it passes; in "Shift+Ctrl+K" the search for "Ctrl" starts at 3 and fails. A
// bare "K" passes too, but "Ctrl++" doesn't: its second plus is read as a separator after an empty
// part.
bool MemoryShortcuts::IsAccelerator(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kModifiers{"Ctrl", "Alt", "Shift", "Super"};
  size_t next = 0;  // the first modifier still allowed
  for (;;) {
    size_t plus = text.find('+');
    if (plus == std::string_view::npos) break;
    std::string_view part = text.substr(0, plus);
    size_t i = next;
    while (i < kModifiers.size() && kModifiers[i] != part) ++i;
    if (i == kModifiers.size()) return false;  // unknown, repeated or out of order
    next = i + 1;
    text.remove_prefix(plus + 1);
  }
  if (text.empty()) return false;
  for (auto m : kModifiers) {
    if (text == m) return false;  // a modifier alone is no key
  }
  return true;
}

Status MemoryShortcuts::Available() {
  MutexLock l(mu_);
  if (!unavailable_.empty()) return Error(unavailable_);
  return Ok();
}

Status MemoryShortcuts::Register(std::string_view accelerator,
                                 std::function<void(const ShortcutPress&)> on_press) {
  Status out = Ok();
  std::string text(accelerator);
  // The lambda writes to locals by reference, so run_on_ui_ must finish it before returning.
  run_on_ui_([&] {
    MutexLock l(mu_);
    // Counts refused calls as well.
    ++calls_;
    if (!unavailable_.empty()) {
      out = Error(unavailable_);
    } else if (!IsAccelerator(text)) {
      out = Error("快捷键写法不对：" + text);
    } else if (registered_.count(text) != 0) {
      out = Error("这个快捷键已经登记过了：" + text);
    } else if (taken_.count(text) != 0) {
      out = Error("这组键被别的程序占着：" + text);
    } else {
      registered_[text] = std::move(on_press);
    }
  });
  return out;
}

Status MemoryShortcuts::Unregister(std::string_view accelerator) {
  Status out = Ok();
  std::string text(accelerator);
  run_on_ui_([&] {
    MutexLock l(mu_);
    ++calls_;
    if (registered_.erase(text) == 0) out = Error("没有登记过这个快捷键：" + text);
  });
  return out;
}

void MemoryShortcuts::SetUnavailable(std::string reason) {
  MutexLock l(mu_);
  unavailable_ = std::move(reason);
}

void MemoryShortcuts::Take(const std::string& accelerator) {
  MutexLock l(mu_);
  // An existing registration of ours isn't displaced; only later Register calls are refused.
  taken_.insert(accelerator);
}

void MemoryShortcuts::Release(const std::string& accelerator) {
  MutexLock l(mu_);
  taken_.erase(accelerator);
}

std::vector<std::string> MemoryShortcuts::Registered() {
  MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& [k, f] : registered_) out.push_back(k);
  return out;
}

bool MemoryShortcuts::Press(const std::string& accelerator, std::uint64_t user_time) {
  std::function<void(const ShortcutPress&)> f;
  {
    MutexLock l(mu_);
    auto it = registered_.find(accelerator);
    if (it == registered_.end()) return false;
    f = it->second;
  }
  // An empty callback posts nothing, yet the press still counts as registered and returns true.
  if (f) tasks_.Post([f, p = ShortcutPress{accelerator, user_time}] { f(p); });
  return true;
}

int MemoryShortcuts::Calls() {
  MutexLock l(mu_);
  return calls_;
}

}  // namespace cvl::host::memory
