// Loses memory the way the shell's own code could: a GObject it made and a string GLib
// copied for it. leaks-still-fail.sh checks that the sanitizer settings report both.
#include <glib-object.h>

#include <cstdio>
#include <thread>

namespace {

void Lose() {
  GObject* object = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  char* text = g_strdup("a lost text of 36 characters, so 37.");
  std::printf("lost %p and %p\n", static_cast<void*>(object), static_cast<void*>(text));
}

}  // namespace

int main() {
  // On a thread that ends: no stale copy of the pointers stays on a stack that the leak
  // check scans at exit.
  std::thread(Lose).join();
  return 0;
}
