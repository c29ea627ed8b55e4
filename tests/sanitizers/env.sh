# Sanitizer settings (bash) for running a build made with -DCVL_SANITIZE=address,undefined:
#   . tests/sanitizers/env.sh
# Exported, so every process a test starts (the shell under the end-to-end tests, the
# program under the process tests) runs with them too. With CVL_SANITIZER_LOGS set to a
# folder, every report of every process goes to a file there (named after the program
# and its process id), so a report from a child whose output no test reads is not lost.
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
log=""
if [ -n "${CVL_SANITIZER_LOGS:-}" ]; then
  mkdir -p "$CVL_SANITIZER_LOGS"
  log=":log_path=$CVL_SANITIZER_LOGS/report:log_exe_name=1"
fi
# An abort (a pure virtual call, std::terminate) is reported with its stack like any
# other fault. Leak stacks are unwound by frame pointers (fast_unwind_on_malloc=1, the
# default, named here because lsan.supp is written for it).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:handle_abort=1:fast_unwind_on_malloc=1$log"
export LSAN_OPTIONS="suppressions=$here/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$here/ubsan.supp$log"
# GLib's slice allocator hands out memory from its own slabs, where a lost GObject would
# be invisible to LeakSanitizer; plain malloc makes every GObject a block of its own.
export G_SLICE=always-malloc
export G_DEBUG=gc-friendly
unset here log
# GTK's accessibility bridge connects to its own bus in the background, starting a bus
# daemon when none runs; a shell that ends seconds after its start (a later start that
# gives up on a hung first one) would leave that call's memory behind at exit, and the
# daemons it started outlive the tests.
export NO_AT_BRIDGE=1
