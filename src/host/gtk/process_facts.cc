/*
 * Reads the running executable's path from /proc and launches programs by absolute path through
 * GLib, handing failures back as Error values.
 */
#include "host/gtk/process_facts.h"

#include <glib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace cvl::host::gtk {

Result<std::string> LinuxProcess::ProgramPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error::FromErrno("读 /proc/self/exe：" + ec.message(), ec.value());
  return path.string();
}

Result<std::int64_t> LinuxProcess::Start(const ProcessStart& start) {
  if (start.program.empty() || start.program[0] != '/') {
    return Error("启动进程：程序路径不完整：" + start.program);
  }
  // The entries point into the strings of `start`, which must stay unchanged until the spawn
  // returns; the null at the end marks where the list stops.
  std::vector<gchar*> argv;
  argv.push_back(const_cast<gchar*>(start.program.c_str()));
  for (const auto& a : start.args) argv.push_back(const_cast<gchar*>(a.c_str()));
  argv.push_back(nullptr);
  gchar** env = g_get_environ();
  // g_environ_setenv takes over the array and may return a new one, hence the reassignment. TRUE
  // lets `start.env` override an inherited variable.
  for (const auto& [k, v] : start.env) env = g_environ_setenv(env, k.c_str(), v.c_str(), TRUE);
  GPid pid = 0;
  GError* err = nullptr;
  gboolean ok =
      g_spawn_async(nullptr, argv.data(), env, G_SPAWN_DEFAULT, nullptr, nullptr, &pid, &err);
  g_strfreev(env);
  if (!ok) {
    std::string text = err != nullptr ? err->message : "未知错误";
    g_clear_error(&err);
    return Error("启动进程：" + text);
  }
  return static_cast<std::int64_t>(pid);
}

}  // namespace cvl::host::gtk
