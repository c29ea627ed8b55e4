/*
 * Builds a step as JSON, posts it to the demo site on loopback and wraps the reply so that its
 * members can be read by key. Drive makes a new client for each step, and the two waits repeat a
 * "ready" step through it until the answer fits. A failed post comes back as an ordinary Answer
 * with an "error" member, and a missing or wrongly typed member reads as nullopt or an empty
 * vector.
 */
#include "drive.h"

#include <httplib.h>

#include "base/json/write.h"
#include "harness.h"

namespace cvl::e2e {

// The string lives on the heap so its address holds when an Answer is moved, as when the vector in
// Objects grows.
Answer::Answer(std::string text) : text_(std::make_unique<std::string>(std::move(text))) {
  auto doc = json::Doc::Parse(*text_);
  if (doc.ok() && doc->root().kind == json::Kind::Object) doc_.emplace(std::move(*doc));
}

std::optional<std::string> Answer::Str(std::string_view key) const {
  const json::Node* n = find(key);
  if (n == nullptr || n->kind != json::Kind::String) return std::nullopt;
  return std::string(doc_->str(*n));
}

std::optional<bool> Answer::Bool(std::string_view key) const {
  const json::Node* n = find(key);
  if (n == nullptr || n->kind != json::Kind::Bool) return std::nullopt;
  return n->boolean;
}

std::optional<long> Answer::Int(std::string_view key) const {
  const json::Node* n = find(key);
  if (n == nullptr || n->kind != json::Kind::Number) return std::nullopt;
  return std::stol(std::string(doc_->str(*n)));
}

std::vector<Answer> Answer::Objects(std::string_view key) const {
  std::vector<Answer> out;
  const json::Node* n = find(key);
  if (n == nullptr || n->kind != json::Kind::Array) return out;
  // Elements are not filtered by kind: a non-object still gets an entry, whose ok() is false.
  doc_->ForEachChild(*n, [&](const json::Node& e) { out.emplace_back(std::string(doc_->raw(e))); });
  return out;
}

std::vector<std::string> Answer::Strs(std::string_view key) const {
  std::vector<std::string> out;
  const json::Node* n = find(key);
  if (n == nullptr || n->kind != json::Kind::Array) return out;
  doc_->ForEachChild(*n, [&](const json::Node& e) {
    if (e.kind == json::Kind::String) out.emplace_back(doc_->str(e));
  });
  return out;
}

const json::Node* Answer::find(std::string_view key) const {
  if (!doc_) return nullptr;
  const json::Node* found = nullptr;
  doc_->ForEachChild(doc_->root(), [&](const json::Node& n) {
    // The walk goes on after a match, so the last of duplicate keys wins.
    if (doc_->key(n) == key) found = &n;
  });
  return found;
}

std::string Step(const std::string& what,
                 std::initializer_list<std::pair<std::string, std::string>> strings) {
  json::Writer w;
  w.BeginObject().Key("do").String(what);
  for (const auto& [k, v] : strings) w.Key(k).String(v);
  w.EndObject();
  return w.str();
}

Answer Drive(const std::string& step) {
  httplib::Client c("127.0.0.1", CVL_E2E_DEMO_PORT);
  c.set_connection_timeout(5s);
  c.set_read_timeout(45s);
  auto res = c.Post("/e2e/drive", step, "application/json");
  if (!res) return Answer("{\"error\":\"the demo site did not answer\"}");
  return Answer(res->body);
}

std::optional<Answer> WaitForPage(const std::string& version, std::chrono::milliseconds timeout) {
  std::optional<Answer> got;
  WaitUntil(
      [&] {
        Answer a = Drive(Step("ready"));
        // An absent member is nullopt, which never equals a string, so an error answer just means
        // another try.
        if (a.Str("shell") != "ready" || a.Str("version") != version) return false;
        got.emplace(a.text());
        return true;
      },
      timeout);
  return got;
}

bool WaitForPagePath(const std::string& path, std::chrono::milliseconds timeout,
                     std::string& seen) {
  return WaitUntil(
      [&] {
        Answer a = Drive(Step("ready"));
        // Without a "path" the whole answer is kept, so the caller can still show the error.
        seen = a.Str("path").value_or(a.text());
        return seen == path;
      },
      timeout);
}

}  // namespace cvl::e2e
