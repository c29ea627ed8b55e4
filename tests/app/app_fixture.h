#pragma once
// The application on the in-memory host, a manual clock and a manual task queue.
// The host's Run reports "started" and returns at once, so a test drives start-up
// step by step: Boot runs the first half, Drain runs start and what waits for it.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/desktop_app.h"
#include "host/memory/memory_host.h"
#include "support/scratch_dir.h"

namespace cvl::app::testing {

using host::memory::MemoryApplication;
using host::memory::MemoryWindow;

// Hands every call to the in-memory application, except that Run only reports the
// application as started.
class StartOnlyHost final : public host::Application {
 public:
  StartOnlyHost(host::AppOptions opts, Executor& tasks) : mem_(std::move(opts), tasks) {}
  MemoryApplication& mem() { return mem_; }

  Status Run() override {
    for (auto& t : started_) t();
    return Ok();
  }
  void Quit() override { mem_.Quit(); }
  bool IsShuttingDown() override { return mem_.IsShuttingDown(); }
  void OnStarted(Task t) override { started_.push_back(std::move(t)); }
  void OnSuspend(Task t) override { mem_.OnSuspend(std::move(t)); }
  void OnResume(Task t) override { mem_.OnResume(std::move(t)); }
  void OnShutdown(Task t) override { mem_.OnShutdown(std::move(t)); }
  void RunOnUiAndWait(Task t) override { mem_.RunOnUiAndWait(std::move(t)); }
  void PostToUi(Task t) override { mem_.PostToUi(std::move(t)); }
  std::vector<host::Screen> Screens() override { return mem_.Screens(); }
  std::optional<host::Screen> PrimaryScreen() override { return mem_.PrimaryScreen(); }
  std::optional<host::Screen> ScreenById(std::string_view id) override { return mem_.ScreenById(id); }
  Result<std::shared_ptr<host::Window>> CreateWindow(const host::WindowOptions& o) override {
    return mem_.CreateWindow(o);
  }
  std::shared_ptr<host::Window> FindWindow(std::string_view name) override { return mem_.FindWindow(name); }
  Status OpenInBrowser(std::string_view url) override { return mem_.OpenInBrowser(url); }
  host::Desktop& desktop() override { return mem_.desktop(); }
  host::KeyValueStore& store() override { return mem_.store(); }
  host::Services services() override { return mem_.services(); }

 private:
  MemoryApplication mem_;
  std::vector<Task> started_;
};

class AppTest : public ::testing::Test {
 protected:
  std::string Folder() { return dir.path() + "/com.corvella.life"; }
  std::string SettingsPath() { return Folder() + "/settings.json"; }
  std::string SettingsText() { return cvl::testing::ReadFileText(SettingsPath()); }
  std::string LogText() { return cvl::testing::ReadFileText(Folder() + "/shell.log"); }

  void WriteSettings(const std::string& json) {
    std::filesystem::create_directories(Folder());
    cvl::testing::WriteFileText(SettingsPath(), json);
  }

  // Run's first half; the host's loop is not entered.
  Status Boot(std::vector<std::string> args = {}) {
    hosts = 0;
    mem = nullptr;
    Deps d;
    d.clock = &clock;
    d.tasks = &tasks;
    d.args = std::move(args);
    d.cache_folder = [this]() -> Result<std::string> { return dir.path(); };
    d.host = [this](host::AppOptions o) -> Result<std::unique_ptr<host::Application>> {
      ++hosts;
      auto h = std::make_unique<StartOnlyHost>(std::move(o), tasks);
      mem = &h->mem();
      return std::unique_ptr<host::Application>(std::move(h));
    };
    app = std::make_unique<DesktopApp>(std::move(d));
    return app->Run();
  }

  // Boots and lets start run, so the gate is open.
  void BootStarted(std::vector<std::string> args = {}) {
    ASSERT_TRUE(Boot(std::move(args)).ok());
    tasks.Drain();
    mem->DrainUi();
    ASSERT_TRUE(app->isStarted());
  }

  std::shared_ptr<MemoryWindow> Window(const std::string& name) {
    host::WindowOptions o;
    o.name = name;
    o.url = profile::Current().start_origin + "/";
    return std::static_pointer_cast<MemoryWindow>(mem->CreateWindow(o).value());
  }

  static int Count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  cvl::testing::ScratchDir dir;
  ManualClock clock;
  ManualExecutor tasks;
  int hosts = 0;
  MemoryApplication* mem = nullptr;
  std::unique_ptr<DesktopApp> app;
};

}  // namespace cvl::app::testing
