#include "host/gtk/global_shortcuts.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>

#include <cctype>
#include <memory>

#undef Status

namespace cvl::host::gtk {

namespace {

Display* xdisplay() {
  return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

constexpr unsigned kComboMask = ControlMask | Mod1Mask | ShiftMask | Mod4Mask;

struct parsed {
  unsigned modifiers = 0;
  std::string key;
};

// "Ctrl", "Alt", "Shift", "Super" in that order, each at most once, then the key.
Result<parsed> parseAccelerator(std::string_view text) {
  parsed p;
  static constexpr std::pair<std::string_view, unsigned> kOrder[] = {
      {"Ctrl", ControlMask}, {"Alt", Mod1Mask}, {"Shift", ShiftMask}, {"Super", Mod4Mask}};
  size_t next = 0;
  while (true) {
    size_t plus = text.find('+');
    if (plus == std::string_view::npos) break;
    std::string_view part = text.substr(0, plus);
    bool found = false;
    for (; next < std::size(kOrder); ++next) {
      if (kOrder[next].first == part) {
        p.modifiers |= kOrder[next].second;
        ++next;
        found = true;
        break;
      }
    }
    if (!found) return Error("快捷键写法不对：" + std::string(text));
    text.remove_prefix(plus + 1);
  }
  if (text.empty() || p.modifiers == 0) return Error("快捷键写法不对：" + std::string(text));
  p.key = std::string(text);
  return p;
}

unsigned long keysymOf(const std::string& key) {
  std::string name = key;
  // Letters by their small form: the keysym a key's first level carries.
  if (name.size() == 1 && std::isalpha(static_cast<unsigned char>(name[0]))) {
    name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  }
  KeySym sym = XStringToKeysym(name.c_str());
  return sym == NoSymbol ? 0 : sym;
}

// Collects the protocol errors of the requests between its making and `Sync`.
class errorTrap {
 public:
  errorTrap() { gdk_x11_display_error_trap_push(gdk_display_get_default()); }
  // Waits for the server's answers; the first error code, 0 for none.
  int Sync() {
    done_ = true;
    return gdk_x11_display_error_trap_pop(gdk_display_get_default());
  }
  ~errorTrap() {
    if (!done_) gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  }

 private:
  bool done_ = false;
};

}  // namespace

XShortcuts::XShortcuts(XEventHub& hub, Executor& tasks, std::function<void(Task)> run_on_ui)
    : tasks_(tasks), run_on_ui_(std::move(run_on_ui)) {
  ui_thread.AssertHeld();
  hub.OnRootKey([this](const XEventHub::Key& key) REQUIRES(ui_thread) { return onKey(key); });
  hub.OnKeyboardMapping([this]() REQUIRES(ui_thread) { onMapping(); });
}

XShortcuts::~XShortcuts() {
  // The connection ends with the process; a grab left behind goes with it.
}

Status XShortcuts::Available() {
  return Ok();
}

std::vector<unsigned> XShortcuts::lockVariants() {
  Display* dpy = xdisplay();
  unsigned locks = LockMask;
  if (XModifierKeymap* map = XGetModifierMapping(dpy)) {
    const KeyCode lockKeys[] = {XKeysymToKeycode(dpy, XK_Num_Lock),
                                XKeysymToKeycode(dpy, XK_Scroll_Lock)};
    for (int mod = 3; mod < 8; ++mod) {  // Mod1 … Mod5; Shift, Lock and Control are not locks
      for (int k = 0; k < map->max_keypermod; ++k) {
        KeyCode code = map->modifiermap[mod * map->max_keypermod + k];
        if (code == 0) continue;
        for (KeyCode lock : lockKeys) {
          if (lock != 0 && code == lock) locks |= 1u << mod;
        }
      }
    }
    XFreeModifiermap(map);
  }
  // A lock bound to a modifier the combination uses is no lock for it.
  locks &= ~kComboMask;
  lock_mask_ = locks;
  std::vector<unsigned> bits;
  for (unsigned b = 1; b != 0 && b <= Mod5Mask; b <<= 1) {
    if (locks & b) bits.push_back(b);
  }
  std::vector<unsigned> variants;
  for (unsigned subset = 0; subset < (1u << bits.size()); ++subset) {
    unsigned v = 0;
    for (size_t i = 0; i < bits.size(); ++i) {
      if (subset & (1u << i)) v |= bits[i];
    }
    variants.push_back(v);
  }
  return variants;
}

Status XShortcuts::grab(Grab& g) {
  Display* dpy = xdisplay();
  KeyCode code = XKeysymToKeycode(dpy, g.keysym);
  if (code == 0) return Error("这个键盘上没有这个键");
  g.combo = Combo{code, g.modifiers};
  g.locks = lockVariants();
  ::Window root = DefaultRootWindow(dpy);
  errorTrap trap;
  for (unsigned v : g.locks) {
    XGrabKey(dpy, code, g.modifiers | v, root, False, GrabModeAsync, GrabModeAsync);
  }
  // Another client's grab of any variant is refused (BadAccess) only when the server
  // answers; the variants that did go through are let go again, so nothing half-held
  // stays behind.
  if (int code_ = trap.Sync(); code_ != 0) {
    ungrab(g);
    g.locks.clear();
    return Error("这组键被别的程序占着");
  }
  return Ok();
}

void XShortcuts::ungrab(const Grab& g) {
  Display* dpy = xdisplay();
  ::Window root = DefaultRootWindow(dpy);
  errorTrap trap;
  for (unsigned v : g.locks) XUngrabKey(dpy, g.combo.keycode, g.combo.modifiers | v, root);
  trap.Sync();
}

Status XShortcuts::Register(std::string_view accelerator,
                            std::function<void(const ShortcutPress&)> on_press) {
  auto p = parseAccelerator(accelerator);
  if (!p.ok()) return p.error();
  unsigned long sym = keysymOf(p->key);
  if (sym == 0) return Error("不认识的键：" + p->key);
  // Ctrl+Alt+F1 … F12 switch virtual consoles under Xorg before any program sees them.
  if ((p->modifiers & (ControlMask | Mod1Mask)) == (ControlMask | Mod1Mask) && sym >= XK_F1 &&
      sym <= XK_F12) {
    return Error("Ctrl+Alt+F 键归系统切换控制台用");
  }
  Status out = Ok();
  run_on_ui_([&]() REQUIRES(ui_thread) {
    std::string name(accelerator);
    if (grabs_.count(name)) {
      out = Error("这组键已经登记过了");
      return;
    }
    Grab g;
    g.keysym = sym;
    g.modifiers = p->modifiers;
    g.on_press = std::move(on_press);
    out = grab(g);
    if (out.ok()) grabs_.emplace(std::move(name), std::move(g));
  });
  return out;
}

Status XShortcuts::Unregister(std::string_view accelerator) {
  Status out = Ok();
  run_on_ui_([&]() REQUIRES(ui_thread) {
    auto it = grabs_.find(accelerator);
    if (it == grabs_.end()) {
      out = Error("这组键没有登记过");
      return;
    }
    ungrab(it->second);
    grabs_.erase(it);
  });
  return out;
}

bool XShortcuts::onKey(const XEventHub::Key& key) {
  unsigned mods = key.state & kComboMask;
  for (auto& [name, g] : grabs_) {
    if (g.locks.empty() || key.keycode != g.combo.keycode || mods != g.combo.modifiers) continue;
    if (!key.press) {
      g.down = false;
      return true;
    }
    if (g.down) return true;  // auto-repeat of a key held down
    g.down = true;
    ShortcutPress press{name, key.time};
    tasks_.Post([cb = g.on_press, press] { cb(press); });
    return true;
  }
  // The release of a grabbed key may come with other modifiers than its press (the
  // user let go of Ctrl first): it still ends the hold.
  if (!key.press) {
    for (auto& [name, g] : grabs_) {
      if (key.keycode == g.combo.keycode) g.down = false;
    }
  }
  return false;
}

void XShortcuts::onMapping() {
  Display* dpy = xdisplay();
  unsigned before = lock_mask_;
  (void)lockVariants();
  bool locksChanged = lock_mask_ != before;
  lock_mask_ = before;
  for (auto& [name, g] : grabs_) {
    if (g.locks.empty()) continue;
    KeyCode code = XKeysymToKeycode(dpy, g.keysym);
    // Identical notifications come in storms: only a real change re-grabs.
    if (code == g.combo.keycode && !locksChanged) continue;
    ungrab(g);
    g.down = false;
    (void)grab(g);
  }
  (void)lockVariants();
}

}  // namespace cvl::host::gtk
