#pragma once
// What every host promises the core, checked the same way on each: one suite, run
// against the in-memory host and the desktop host. A driver gives each host what the
// suite cannot do through the host interface alone: turning its loop, letting a page
// load, and reading what ran in a page.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/host.h"

namespace cvl::host::contract {

class HostDriver {
 public:
  virtual ~HostDriver() = default;
  // Makes the application on the calling thread, which becomes its UI thread; the
  // driver adds handlers of its own to `o`.
  virtual Application& Make(AppOptions o) = 0;
  virtual Application& app() = 0;
  // Turns the host (without Run) until `done` holds; false when it did not within a
  // generous time.
  virtual bool Until(const std::function<bool()>& done) = 0;
  // The page `w` is loading arrives and says it is ready. A real page does it itself.
  virtual void PageArrives(Window& w) = 0;
  // A script that, run in a page, records `label` there.
  virtual std::string Mark(const std::string& label) = 0;
  // The labels recorded in `w` so far, in order, each with the address of the
  // document it ran in.
  virtual std::vector<std::pair<std::string, std::string>> Marks(Window& w) = 0;
  // Ends the application.
  virtual void Reset() = 0;
};

using DriverFactory = std::unique_ptr<HostDriver> (*)();

class HostContract : public ::testing::TestWithParam<DriverFactory> {
 protected:
  void SetUp() override { host_ = GetParam()(); }
  void TearDown() override { host_->Reset(); }
  static WindowOptions Options(std::string name, std::string url) {
    WindowOptions o;
    o.name = std::move(name);
    o.title = o.name;
    o.url = std::move(url);
    o.width = 320;
    o.height = 240;
    return o;
  }
  std::unique_ptr<HostDriver> host_;
};

}  // namespace cvl::host::contract
