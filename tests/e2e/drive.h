#pragma once
// The test's side of the demo site's page driver: a step posted to "/e2e/drive", taken
// by the home page opened as "/?e2e=drive", and the page's JSON answer.
#include <chrono>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json/json.h"

namespace cvl::e2e {

// A JSON object the page answered, read member by member.
class Answer {
 public:
  explicit Answer(std::string text);
  bool ok() const { return doc_.has_value(); }
  const std::string& text() const { return *text_; }
  std::optional<std::string> Str(std::string_view key) const;
  std::optional<bool> Bool(std::string_view key) const;
  std::optional<long> Int(std::string_view key) const;
  std::vector<std::string> Strs(std::string_view key) const;
  // The objects of an array member, each as its own answer.
  std::vector<Answer> Objects(std::string_view key) const;

 private:
  const json::Node* find(std::string_view key) const;
  std::unique_ptr<std::string> text_;
  std::optional<json::Doc> doc_;
};

// {"do": what, key: value...}
std::string Step(const std::string& what,
                 std::initializer_list<std::pair<std::string, std::string>> strings = {});

// Hands one step to the page and waits for its answer ({"error": ...} when none came).
Answer Drive(const std::string& step);

// The page's "ready" answer once a page has said hello to a shell of `version`; an
// older page still running answers too, and is asked again.
std::optional<Answer> WaitForPage(const std::string& version, std::chrono::milliseconds timeout);

// Whether the driven page came to `path` in time; `seen` is where it was last.
bool WaitForPagePath(const std::string& path, std::chrono::milliseconds timeout,
                     std::string& seen);

}  // namespace cvl::e2e
