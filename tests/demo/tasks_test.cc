// The demo site's task interface as outside input: what it accepts, what it refuses
// and why, and that nothing a page sends makes it grow without bound.
#include "tasks.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/json.h"

namespace cvl::demo {
namespace {

// The two must agree: kHost is kOrigin without its scheme. TaskList is built with kOrigin, and Req
// puts both into each request.
constexpr char kOrigin[] = "http://127.0.0.1:47613";
constexpr char kHost[] = "127.0.0.1:47613";

// The defaults pass the origin, host and content type checks, so a case is refused only for what
// it changes. The members are filled by position and are given as strings, so a swapped pair would
// still compile.
ApiRequest Req(std::string method, std::string path, std::string body = "",
               std::string content_type = "application/json") {
  return ApiRequest{std::move(method), std::move(path), std::move(content_type),
                    kOrigin,           kHost,           std::move(body)};
}

// The "code" of a refusal, or "" for an answer that is no refusal.
std::string CodeOf(const ApiResponse& r) {
  // An unreadable body comes back as text that matches no code, so the failing comparison prints
  // it.
  auto doc = json::Doc::Parse(r.body);
  if (!doc.ok()) return "<not JSON: " + r.body + ">";
  std::string code;
  // Looks for "code" only directly inside a top-level "error"; a body without one leaves the
  // result empty.
  doc->ForEachChild(doc->root(), [&](const json::Node& n) {
    if (doc->key(n) != "error") return;
    doc->ForEachChild(n, [&](const json::Node& m) {
      if (doc->key(m) == "code") code = std::string(doc->str(m));
    });
  });
  return code;
}

// Works on whole strings because a character such as 字 takes several bytes, which the repeating
// constructor of std::string cannot produce.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Holds a list with one open task, id 1, on a clock that stands still unless a test moves it.
// clock_ is declared before tasks_, which is built with it.
class TasksTest : public ::testing::Test {
 protected:
  TasksTest() : tasks_(clock_, kOrigin) {
    EXPECT_TRUE(tasks_.Add("整理这周的报销单"));  // id 1
  }
  // Requests of a test are spread out in time, so the flood limit stays out of the way.
  ApiResponse Handle(const ApiRequest& r) {
    // At 20 requests a second, 50 ms gives back exactly the one request being spent, so long loops
    // never drain the bucket.
    clock_.Advance(std::chrono::milliseconds(50));
    return tasks_.Handle(r);
  }
  ManualClock clock_;
  TaskList tasks_;
};

// One refused request with its expected status and code; what names the case in failure messages.
struct BadCase {
  const char* what;
  ApiRequest request;
  int status;
  const char* code;
};

// The cases run in turn against the same list, so the checks after the loop cover any change that
// any of them made.
TEST_F(TasksTest, BadRequestsAreRefusedWithAReasonAndChangeNothing) {
  // 10 + 4100 + 2 = 4112 bytes, just over the limit. The title is too long as well, so the
  // expected 413 shows that size is judged first.
  const std::string oversized = R"({"title":")" + std::string(4100, 'a') + R"("})";
  // A request that would add a task but for its origin.
  auto from = [](std::string origin) {
    ApiRequest r = Req("POST", "/api/tasks", R"({"title":"x"})");
    r.origin = std::move(origin);
    return r;
  };
  // A plain read, which shows that the host is checked even where nothing would change.
  auto at_host = [](std::string host) {
    ApiRequest r = Req("GET", "/api/tasks");
    r.host = std::move(host);
    return r;
  };
  const BadCase cases[] = {
      {"body over 4096 bytes", Req("POST", "/api/tasks", oversized), 413, "body_too_large"},
      {"body over 4096 bytes on a change", Req("PATCH", "/api/tasks/1", oversized), 413,
       "body_too_large"},
      {"no content type", Req("POST", "/api/tasks", R"({"title":"x"})", ""), 415, "not_json"},
      {"form post", Req("POST", "/api/tasks", "title=x", "application/x-www-form-urlencoded"), 415,
       "not_json"},
      {"text/plain", Req("POST", "/api/tasks", R"({"title":"x"})", "text/plain"), 415, "not_json"},
      {"not JSON", Req("POST", "/api/tasks", "{title: x}"), 400, "bad_json"},
      {"JSON after JSON", Req("POST", "/api/tasks", R"({"title":"x"} {"title":"y"})"), 400,
       "bad_json"},
      {"an array", Req("POST", "/api/tasks", R"([{"title":"x"}])"), 400, "bad_json"},
      {"a string", Req("POST", "/api/tasks", R"("x")"), 400, "bad_json"},
      {"empty body", Req("POST", "/api/tasks", ""), 400, "bad_json"},
      {"deep nesting", Req("POST", "/api/tasks", Repeat("[", 2000) + Repeat("]", 2000)), 400,
       "bad_json"},
      {"no title", Req("POST", "/api/tasks", "{}"), 400, "missing_title"},
      {"title null", Req("POST", "/api/tasks", R"({"title":null})"), 400, "bad_member"},
      {"title a number", Req("POST", "/api/tasks", R"({"title":5})"), 400, "bad_member"},
      {"unknown member", Req("POST", "/api/tasks", R"({"title":"x","due":"today"})"), 400,
       "unknown_member"},
      {"done on a new task", Req("POST", "/api/tasks", R"({"title":"x","done":true})"), 400,
       "unknown_member"},
      {"blank title", Req("POST", "/api/tasks", R"({"title":" \t　"})"), 400, "empty_title"},
      {"201 characters", Req("POST", "/api/tasks", R"({"title":")" + Repeat("字", 201) + R"("})"),
       400, "title_too_long"},
      {"line break", Req("POST", "/api/tasks", R"({"title":"a\nb"})"), 400, "bad_title"},
      {"NUL", Req("POST", "/api/tasks", R"({"title":"a\u0000b"})"), 400, "bad_title"},
      {"C1 control", Req("POST", "/api/tasks", R"({"title":"a\u0085b"})"), 400, "bad_title"},
      {"invalid UTF-8", Req("POST", "/api/tasks", "{\"title\":\"a\xff\xfe\"}"), 400, "bad_title"},
      {"escaped lone surrogate", Req("POST", "/api/tasks", R"({"title":"a\ud800"})"), 400,
       "bad_json"},
      {"unknown id", Req("PATCH", "/api/tasks/99", R"({"done":true})"), 404, "no_such_task"},
      {"id zero", Req("GET", "/api/tasks/0"), 404, "no_such_task"},
      {"id with a leading zero", Req("DELETE", "/api/tasks/01"), 404, "no_such_task"},
      {"id not a number", Req("DELETE", "/api/tasks/abc"), 404, "no_such_task"},
      {"id negative", Req("DELETE", "/api/tasks/-1"), 404, "no_such_task"},
      {"id past 64 bits", Req("GET", "/api/tasks/99999999999999999999"), 404, "no_such_task"},
      {"below an id", Req("GET", "/api/tasks/1/x"), 404, "no_such_route"},
      {"unknown path", Req("GET", "/api/notes"), 404, "no_such_route"},
      {"change without a change", Req("PATCH", "/api/tasks/1", "{}"), 400, "empty_change"},
      {"done a string", Req("PATCH", "/api/tasks/1", R"({"done":"yes"})"), 400, "bad_member"},
      {"good done, bad title", Req("PATCH", "/api/tasks/1", R"({"done":true,"title":""})"), 400,
       "empty_title"},
      {"PUT on the list", Req("PUT", "/api/tasks", R"({"title":"x"})"), 405, "method_not_allowed"},
      {"DELETE on the list", Req("DELETE", "/api/tasks"), 405, "method_not_allowed"},
      {"POST on a task", Req("POST", "/api/tasks/1", R"({"title":"x"})"), 405,
       "method_not_allowed"},
      {"POST on the summary", Req("POST", "/api/tasks/summary", "{}"), 405, "method_not_allowed"},
      {"GET on the done ones", Req("GET", "/api/tasks/done"), 405, "method_not_allowed"},
      {"another site's page", from("http://evil.example"), 403, "foreign_origin"},
      {"an opaque origin", from("null"), 403, "foreign_origin"},
      {"the site on another port", from("http://127.0.0.1:1"), 403, "foreign_origin"},
      {"another host name", at_host("evil.example:47613"), 403, "foreign_host"},
      {"no host", at_host(""), 403, "foreign_host"},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    ApiResponse r = Handle(c.request);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(CodeOf(r), c.code) << r.body;
    EXPECT_NE(r.body.find(R"("message":")"), std::string::npos) << r.body;
  }
  // Stops the test if the count is wrong, since the next lines index the first task.
  ASSERT_EQ(tasks_.Tasks().size(), 1u);
  EXPECT_EQ(tasks_.Tasks()[0].title, "整理这周的报销单");
  // Guards the case with a good done and a bad title: a change applied member by member would have
  // ticked the task before the title was refused.
  EXPECT_FALSE(tasks_.Tasks()[0].done);
}

// The words summary and done have method lists of their own and are not taken for task ids. The
// PUT has an empty body and still gets its list, so the method is settled before the body is
// parsed.
TEST_F(TasksTest, WrongMethodNamesTheAllowedOnes) {
  EXPECT_EQ(Handle(Req("PUT", "/api/tasks")).allow, "GET, POST");
  EXPECT_EQ(Handle(Req("POST", "/api/tasks/1", "{}")).allow, "GET, PATCH, DELETE");
  EXPECT_EQ(Handle(Req("DELETE", "/api/tasks/summary")).allow, "GET");
  EXPECT_EQ(Handle(Req("PATCH", "/api/tasks/done", "{}")).allow, "DELETE");
}

TEST_F(TasksTest, AddTickRenameAndRemove) {
  // The spaces around the title are trimmed before it is stored.
  ApiResponse added = Handle(Req("POST", "/api/tasks", R"({"title":"  买牛奶 "})"));
  ASSERT_EQ(added.status, 201) << added.body;
  EXPECT_NE(added.body.find(R"("id":2,"title":"买牛奶","done":false)"), std::string::npos)
      << added.body;
  // The answer to an addition also carries the count of open tasks: the fixture's and this one.
  EXPECT_NE(added.body.find(R"("due":2)"), std::string::npos) << added.body;

  ApiResponse ticked = Handle(Req("PATCH", "/api/tasks/2", R"({"done":true})"));
  ASSERT_EQ(ticked.status, 200) << ticked.body;
  EXPECT_NE(ticked.body.find(R"("done":true)"), std::string::npos);
  EXPECT_EQ(Handle(Req("GET", "/api/tasks/summary")).body, R"({"due":1,"done":1,"total":2})");

  // A later member of the same name wins, as everywhere JSON is read here.
  ApiResponse renamed = Handle(Req("PATCH", "/api/tasks/2", R"({"title":"x","title":"买燕麦奶"})"));
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // Index 1 is the task with id 2, as new tasks go to the end.
  EXPECT_EQ(tasks_.Tasks()[1].title, "买燕麦奶");

  ASSERT_EQ(Handle(Req("DELETE", "/api/tasks/2")).status, 200);
  EXPECT_EQ(Handle(Req("DELETE", "/api/tasks/2")).status, 404);
  EXPECT_EQ(Handle(Req("PATCH", "/api/tasks/2", R"({"done":false})")).status, 404);
  // Ids are never reused: a removed task's id does not come back as a new task.
  ApiResponse again = Handle(Req("POST", "/api/tasks", R"({"title":"y"})"));
  // Only task 1 is left at this point, so an id derived from the list's size would have been 2
  // again.
  EXPECT_NE(again.body.find(R"("id":3)"), std::string::npos) << again.body;

  // The done ones go in one request.
  ASSERT_EQ(Handle(Req("PATCH", "/api/tasks/1", R"({"done":true})")).status, 200);
  // Task 1 is done and task 3 is open, so one goes and one stays due.
  EXPECT_EQ(Handle(Req("DELETE", "/api/tasks/done")).body, R"({"removed":1,"due":1})");
  ASSERT_EQ(tasks_.Tasks().size(), 1u);
  EXPECT_EQ(tasks_.Tasks()[0].title, "y");
}

TEST_F(TasksTest, TitlesAreCountedInCharactersAndWrittenSafeForAPage) {
  std::string two_hundred = Repeat("字", 200);  // 600 bytes
  // 200 is the longest title accepted; the table of bad requests has 201 refused.
  EXPECT_EQ(Handle(Req("POST", "/api/tasks", R"({"title":")" + two_hundred + R"("})")).status, 201);
  ApiResponse r = Handle(Req("POST", "/api/tasks", R"({"title":"<img src=x onerror=alert(1)>&"})"));
  ASSERT_EQ(r.status, 201) << r.body;
  // The markup characters are escaped only in the answer's JSON. The stored title, checked below,
  // keeps them as typed, so a JSON parser gives the page the original text.
  EXPECT_EQ(r.body.find('<'), std::string::npos) << r.body;
  EXPECT_NE(r.body.find(R"(\u003cimg src=x onerror=alert(1)\u003e\u0026)"), std::string::npos)
      << r.body;
  EXPECT_EQ(tasks_.Tasks().back().title, "<img src=x onerror=alert(1)>&");
  // Content types are matched as media types.
  EXPECT_EQ(Handle(Req("POST", "/api/tasks", R"({"title":"z"})", "Application/JSON; charset=UTF-8"))
                .status,
            201);
}

TEST_F(TasksTest, TheListStopsAtItsLimit) {
  // Starts from the current size because the fixture's task already counts towards the limit.
  for (size_t i = tasks_.Tasks().size(); i < TaskList::kMaxTasks; ++i) {
    ASSERT_EQ(Handle(Req("POST", "/api/tasks", R"({"title":"t"})")).status, 201) << i;
  }
  ApiResponse full = Handle(Req("POST", "/api/tasks", R"({"title":"one more"})"));
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(CodeOf(full), "too_many_tasks");
  EXPECT_EQ(tasks_.Tasks().size(), TaskList::kMaxTasks);
  // Adding directly, without a request, obeys the same limit and reports it by returning false.
  EXPECT_FALSE(tasks_.Add("one more"));
  // Making room lets the next one in.
  ASSERT_EQ(Handle(Req("DELETE", "/api/tasks/1")).status, 200);
  EXPECT_EQ(Handle(Req("POST", "/api/tasks", R"({"title":"one more"})")).status, 201);
}

// Calls tasks_.Handle directly, because the fixture's Handle would advance the clock and refill
// the bucket before each request.
TEST_F(TasksTest, AFloodIsRefusedUntilTheBucketRefills) {
  // A burst of 60 at one instant passes; the 61st is refused with a hint when to retry.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(tasks_.Handle(Req("GET", "/api/tasks/summary")).status, 200) << i;
  }
  ApiResponse refused = tasks_.Handle(Req("GET", "/api/tasks/summary"));
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(CodeOf(refused), "too_many_requests");
  // The next request would be let in after 50 ms, yet the hint is 1 rather than 0.
  EXPECT_EQ(refused.retry_after, 1);
  // Refused requests do no work, whatever they carry.
  EXPECT_EQ(tasks_.Handle(Req("POST", "/api/tasks", R"({"title":"x"})")).status, 429);
  // The refused POST was otherwise valid, so a second task here would mean it had been carried
  // out.
  EXPECT_EQ(tasks_.Tasks().size(), 1u);
  // 20 a second come back.
  clock_.Advance(std::chrono::milliseconds(100));
  // 100 ms at 20 a second give back two requests, so the third is refused. The two refusals before
  // the pause cost nothing, or these would fail too.
  EXPECT_EQ(tasks_.Handle(Req("GET", "/api/tasks/summary")).status, 200);
  EXPECT_EQ(tasks_.Handle(Req("GET", "/api/tasks/summary")).status, 200);
  EXPECT_EQ(tasks_.Handle(Req("GET", "/api/tasks/summary")).status, 429);
  // A long pause refills the burst, never more.
  clock_.Advance(std::chrono::hours(1));
  // An hour at that rate would come to 72,000 requests, but the bucket holds 60 at most.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(tasks_.Handle(Req("GET", "/api/tasks/summary")).status, 200) << i;
  }
  EXPECT_EQ(tasks_.Handle(Req("GET", "/api/tasks/summary")).status, 429);
}

}  // namespace
}  // namespace cvl::demo
