// A stand-in for the shell in the swap tests: it enters the swap mode first, as the
// shell does; built with the updater, "update" runs a whole update against the server
// named by TINY_MANIFEST; any other start appends "<version> <own path> <clean|marked>"
// to TINY_OUT, followed by " fell-back=<version>:<reason>" when it was started again in
// place of a version that did not start, and then says hello to a swap that watches it.
// Without the updater it starts faster (no HTTP library to load).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/fs.h"
#include "host/selfupdate/swap.h"
#ifdef TINY_WITH_UPDATER
#include "host/selfupdate/linux_updater.h"
#endif

int main(int argc, char** argv) {
  using namespace cvl;
  using namespace cvl::host::selfupdate;
  if (std::optional<int> swapped = RunSwapIfAsked()) return *swapped;
  SwapHandOver hand_over = TakeHandOver();

  char self_buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", self_buf, sizeof self_buf - 1);
  std::string self(self_buf, n > 0 ? static_cast<size_t>(n) : 0);

#ifdef TINY_WITH_UPDATER
  if (argc > 1 && std::string(argv[1]) == "update") {
    SystemClock clock;
    bool ended = false;
    SelfUpdateOptions o;
    o.program_path = [self]() -> Result<std::string> { return self; };
    o.end_application = [&ended] { ended = true; };
    if (const char* floor = std::getenv("TINY_FLOOR")) o.floor_file = floor;
    o.limits.allow_loopback_http = true;
    LinuxUpdater updater(o, clock);
    auto key = fs::ReadFile(std::getenv("TINY_KEY"));
    host::UpdaterConfig c;
    c.current_version = TINY_VERSION;
    c.manifest_url = std::getenv("TINY_MANIFEST");
    const char* key_id = std::getenv("TINY_KEY_ID");
    c.keys = {{key_id != nullptr ? key_id : "test-1", key.ok() ? *key : ""}};
    c.app_id = "com.corvella.life";
    auto fail = [](const char* step, const Error& e) {
      std::fprintf(stderr, "%s: %s\n", step, e.text().c_str());
      return 3;
    };
    if (Status s = updater.Init(c); !s.ok()) return fail("init", s.error());
    auto found = updater.Check(30s);
    if (!found.ok()) return fail("check", found.error());
    if (!*found) return 4;
    if (Status s = updater.DownloadAndInstall(60s); !s.ok()) return fail("download", s.error());
    if (Status s = updater.Restart(); !s.ok()) return fail("restart", s.error());
    return ended ? 0 : 5;
  }
#else
  (void)argc;
  (void)argv;
#endif

  if (const char* out = std::getenv("TINY_OUT")) {
    bool marked = false;
    for (char** e = environ; *e != nullptr; ++e) {
      marked = marked || std::string(*e).rfind(kSwapMarker, 0) == 0;
    }
    std::string line = std::string(TINY_VERSION) + " " + self + (marked ? " marked" : " clean");
    if (!hand_over.fell_back_from.empty()) {
      line += " fell-back=" + hand_over.fell_back_from + ":" + hand_over.fell_back_reason;
    }
    line += "\n";
    if (FILE* f = std::fopen(out, "a")) {
      std::fputs(line.c_str(), f);
      std::fclose(f);
    }
  }
  SayHello(hand_over);
  return 0;
}
