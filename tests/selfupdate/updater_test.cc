// The Linux updater against a loopback server that misbehaves on command: every
// attack ends with an error, the old program untouched, no staging folder and the
// floor unchanged; the good path stages a verified program and hands it to the swap.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <random>

#include "base/clock.h"
#include "host/selfupdate/linux_updater.h"
#include "selfupdate/loopback_server.h"
#include "selfupdate/signing.h"
#include "support/scratch_dir.h"

namespace cvl::host::selfupdate {
namespace {

using testing::LoopbackServer;
using testing::Members;
using testing::Quote;
using testing::Reply;
using testing::ScratchDir;
using testing::SigningKey;

// Publish puts the manifest here and MakeUpdater builds manifest_url from it, so both must keep
// using the same constant.
constexpr char kManifestPath[] = "/download/desktop/update/linux-amd64.json";
constexpr char kProgramPath[] = "/download/desktop/update/app-2.0.0";

// The seed fixes the sequence of mt19937, so the same arguments give the same bytes on every run
// and a failure can be repeated. Each byte is the low eight bits of one draw.
std::string Bytes(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// Wall-clock seconds since the Unix epoch, the unit that the statement's "expires" is written in.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Finding the prefix at position 0 means the name starts with it. Directory order is unspecified,
// so callers check that there is exactly one entry before they use the first.
std::vector<std::string> StagingEntries(const std::string& folder) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(folder)) {
    std::string name = e.path().filename().string();
    if (name.rfind(kUpdateStagingPrefix, 0) == 0) out.push_back(e.path().string());
  }
  return out;
}

// GoogleTest builds a new fixture for each test, so folder, server, key and counters start afresh.
// The members are public because the lambdas of the table below reach into the fixture from
// outside the class. A test sets the knobs (o_tweak_, confirm_, keys_), publishes a manifest, and
// then calls MakeUpdater.
class UpdaterTest : public ::testing::Test {
 public:
  void SetUp() override {
    // A program that can play the swap process: the tests' tiny stand-in for the shell.
    old_ = testing::ReadFileText(CVL_TINY_V1);
    // With an empty old program, the later comparisons with old_ would prove little.
    ASSERT_FALSE(old_.empty());
    program_ = dir_ / "app";
    testing::WriteFileText(program_, old_);
    ::chmod(program_.c_str(), 0755);
    // The "data" folder is not created here, so a test that wants a floor in place beforehand has
    // to make the folder itself.
    floor_ = dir_ / "data/update-floor";
    // Only the program is served from the start. A test has to publish a manifest before a check
    // can succeed.
    Serve(kProgramPath, new_);
  }

  // The statement of a 2.0.0 release of `new_`, fresh for an hour.
  Members Statement() const {
    // Values are raw JSON text: strings go through Quote and numbers do not, which lets a test
    // swap in a value of the wrong type. The size is 300 * 1024 = 307200. "expires" counts from
    // the moment of this call.
    return {{"app_id", Quote("com.corvella.life")},
            {"platform", Quote(std::string(ThisPlatform()))},
            {"version", Quote("2.0.0")},
            {"size", std::to_string(new_.size())},
            {"sha256", Quote(testing::Sha256Hex(new_))},
            {"url", Quote(server_.origin() + kProgramPath)},
            {"expires", std::to_string(Now() + 3600)},
            {"key_id", Quote("test-1")}};
  }
  void Publish(const Members& m) {
    // Signs with key_, which MakeUpdater trusts as "test-1" by default. An edited statement
    // therefore still carries a valid signature, and a refusal has to come from its content.
    PublishText(testing::SignedManifest(testing::StatementText(m), key_));
  }
  void PublishText(const std::string& manifest) {
    server_.Set(kManifestPath, Reply{200, manifest});
  }
  void Serve(const std::string& path, const std::string& body) {
    server_.Set(path, Reply{200, body});
  }

  // Reads o_tweak_, keys_ and confirm_ when called, so set them first; a later change affects only
  // the next updater. The callbacks capture the fixture, so the updater must not outlive it.
  std::unique_ptr<LinuxUpdater> MakeUpdater(std::string current = "1.0.0") {
    SelfUpdateOptions o;
    o.program_path = [this]() -> Result<std::string> { return program_; };
    // Counts the request instead of obeying it. The test process lives on, which is why a swap
    // that waits for it to end has to give up.
    o.end_application = [this] { ++ended_; };
    o.floor_file = floor_;
    o.refused_file = dir_ / "data/update-refused";
    o.limits.allow_loopback_http = true;
    // The limits are short so that stalled replies fail in about a second. The 20 s deadline stays
    // far above them, so a quick failure shows that a narrower limit did the work.
    o.limits.header_timeout = 500ms;
    o.limits.low_speed_bytes = 1000;
    o.limits.low_speed_time = 1s;
    o.limits.deadline = 20s;
    o.swap_ready_timeout = 20s;
    o.old_exit_timeout = 100ms;
    // Runs after the defaults, so a test can override whichever of them it likes.
    o_tweak_(o);
    auto u = std::make_unique<LinuxUpdater>(std::move(o), clock_);
    UpdaterConfig c;
    c.current_version = std::move(current);
    c.manifest_url = server_.origin() + kManifestPath;
    // The optional tells "not set" from "set to an empty list"; the key rotation test passes an
    // empty list on purpose.
    c.keys = keys_ ? *keys_ : std::vector<UpdateKey>{{"test-1", key_.PublicPem()}};
    c.app_id = "com.corvella.life";
    // Both callbacks append to one vector, which keeps the order between progress and verification
    // visible. A byte count is not negative, so -1 cannot be mistaken for one.
    c.on_progress = [this](const UpdateProgress& p) { events_.push_back(p.written); };
    c.on_verifying = [this] { events_.push_back(-1); };
    // Stored, not asserted, because some tests expect Init to fail. Look at init_ before using the
    // returned updater.
    init_ = u->Init(std::move(c));
    // As a version whose main page said hello.
    if (confirm_) u->Confirm();
    return u;
  }

  // The program, the staging and the floor are as before the attempt.
  void ExpectNothingInstalled(const std::string& floor_before) {
    // The expected floor is a parameter because making a confirmed updater writes "1.0.0" where no
    // floor existed, while a test may also have planted its own.
    EXPECT_EQ(testing::ReadFileText(program_), old_);
    EXPECT_TRUE(StagingEntries(dir_.path()).empty());
    EXPECT_EQ(testing::ReadFileText(floor_), floor_before);
    EXPECT_EQ(ended_, 0);
  }

  const SigningKey& key() const { return key_; }

  ScratchDir dir_;
  SystemClock clock_;
  LoopbackServer server_;
  SigningKey key_;
  std::string program_;
  std::string floor_;
  std::string old_;
  // Random bytes, not a runnable program: the tests compare and hash it but do not need it to
  // start. The size leaves room for several progress reports.
  const std::string new_ = Bytes(300 * 1024, 2);
  // Defaults to a lambda that does nothing, not to an empty function, because MakeUpdater calls it
  // unconditionally and calling an empty std::function throws.
  std::function<void(SelfUpdateOptions&)> o_tweak_ = [](SelfUpdateOptions&) {};
  Status init_ = Ok();
  std::vector<std::int64_t> events_;  // bytes written, -1 for "verifying"
  int ended_ = 0;
  bool confirm_ = true;
  std::optional<std::vector<UpdateKey>> keys_;  // default: key_ as "test-1"
};

// Walks the whole order of calls: Check finds the version, DownloadAndInstall stages it, Restart
// hands it over. The program on disk is compared after the last two, since staging alone must not
// touch it.
TEST_F(UpdaterTest, GoodPathStagesTheVerifiedProgramThenHandsItToTheSwap) {
  Publish(Statement());
  // A redirect within the origin is followed.
  server_.Set("/moved", Reply{302, "", {{"Location", server_.origin() + kProgramPath}}});
  Members m = Statement();
  // Replaces the manifest published above. The signed URL now answers 302, and the program is
  // reached only by following it.
  m["url"] = Quote(server_.origin() + "/moved");
  Publish(m);
  auto u = MakeUpdater();
  ASSERT_TRUE(init_.ok()) << init_.error().text();
  EXPECT_EQ(testing::ReadFileText(floor_), "1.0.0\n");  // the running version is installed
  // Write bits of group and others on the old program never reach the new one.
  ::chmod(program_.c_str(), 0777);

  auto found = u->Check(30s);
  ASSERT_TRUE(found.ok()) << found.error().text();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "2.0.0");

  Status got = u->DownloadAndInstall(1h);
  ASSERT_TRUE(got.ok()) << got.error().text();
  // Progress rises to the whole size, then verification is announced once.
  ASSERT_GE(events_.size(), 3u);
  EXPECT_EQ(events_.back(), -1);
  // The last event is -1, so the final byte count is the one before it. The size check above keeps
  // this index in range.
  EXPECT_EQ(events_[events_.size() - 2], static_cast<std::int64_t>(new_.size()));
  // Starts at 1 because the first event has no predecessor, and stops before the trailing -1. For
  // {100, 307200, -1} it makes one comparison, 307200 > 100.
  for (size_t i = 1; i + 1 < events_.size(); ++i) EXPECT_GT(events_[i], events_[i - 1]);

  auto staging = StagingEntries(dir_.path());
  ASSERT_EQ(staging.size(), 1u);
  // Only the owner may enter the staging folder, so other users cannot reach the file between
  // download and restart.
  EXPECT_EQ(testing::ModeOf(staging[0]), 0700);
  EXPECT_EQ(testing::ReadFileText(staging[0] + "/program"), new_);
  EXPECT_EQ(testing::ModeOf(staging[0] + "/program"), 0755);
  EXPECT_EQ(testing::ReadFileText(program_), old_);

  // The swap process reports ready, so the application is told to end; since this
  // process never ends, the swap gives up after its bounded wait and changes nothing.
  Status restarted = u->Restart();
  ASSERT_TRUE(restarted.ok()) << restarted.error().text();
  EXPECT_EQ(ended_, 1);
  int status = 0;
  // Blocks until the swap process has ended. Without it the next read of the program could run
  // before the swap had decided, and the scratch folder could vanish under a live child.
  ASSERT_GT(::waitpid(-1, &status, 0), 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(testing::ReadFileText(program_), old_);
  // Refused although the first restart left the old program in place: once the application has
  // been told to end, the hand-over is spent.
  EXPECT_FALSE(u->Restart().ok());  // one restart
}

TEST_F(UpdaterTest, ASwapThatCannotStartKeepsTheStagedVersionForAnotherTry) {
  Publish(Statement());
  auto u = MakeUpdater();
  ASSERT_TRUE(u->Check(30s).ok());
  ASSERT_TRUE(u->DownloadAndInstall(1h).ok());
  // The program cannot run as the swap process: it never reports ready.
  testing::WriteFileText(program_, "no program\n");
  // A failed start must not tell the application to end, or the user would be left with nothing
  // running.
  EXPECT_FALSE(u->Restart().ok());
  EXPECT_EQ(ended_, 0);
  EXPECT_EQ(StagingEntries(dir_.path()).size(), 1u);

  testing::WriteFileText(program_, old_);
  // No new check or download comes before this call, so it can succeed only with the version
  // staged earlier.
  Status again = u->Restart();
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(ended_, 1);
  ASSERT_GT(::waitpid(-1, nullptr, 0), 0);  // the swap gives up waiting for this process
  EXPECT_EQ(testing::ReadFileText(program_), old_);
}

TEST_F(UpdaterTest, TheRunningVersionIsCurrentAndAnExpiredStatementIsNoAnswer) {
  Members same = Statement();
  same["version"] = Quote("1.0.0");
  Publish(same);
  auto u = MakeUpdater();
  auto found = u->Check(30s);
  // Three outcomes are kept apart: an error, success with no value (up to date), and success with
  // a version.
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_FALSE(found->has_value());
  // The check found nothing newer, so there is no version to download and the call must fail.
  EXPECT_FALSE(u->DownloadAndInstall(1h).ok());

  // Expired: "cannot tell", never "current"; a fresh statement afterwards works.
  Members expired = Statement();
  expired["expires"] = std::to_string(Now() - 1);
  Publish(expired);
  EXPECT_FALSE(u->Check(30s).ok());
  Publish(Statement());
  // The same updater is used again, so a failed check must not leave it stuck.
  found = u->Check(30s);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_TRUE(found->has_value());
  // The last check found a version, but finding alone stages nothing.
  ExpectNothingInstalled("1.0.0\n");
}

TEST_F(UpdaterTest, OnlyHttpsUnlessLoopbackIsAllowed) {
  o_tweak_ = [](SelfUpdateOptions& o) { o.limits.allow_loopback_http = false; };
  // The server's origin is plain http on loopback, so without the allowance Init already refuses
  // the manifest URL. Only init_ matters here, so the updater is dropped.
  MakeUpdater();
  EXPECT_FALSE(init_.ok());
  auto u = CheckUrl("http://life.corvella.com/x");
  ASSERT_TRUE(u.ok());
  EXPECT_FALSE(CheckScheme(*u, true).ok());  // plain http off loopback, even in the demo
  EXPECT_TRUE(CheckScheme(*CheckUrl("https://life.corvella.com/x"), false).ok());
}

TEST_F(UpdaterTest, AProgramFolderTheUserCannotWriteMeansNoSelfUpdate) {
  // Root ignores the permission bits, so the chmod below would have no effect and the test would
  // fail for the wrong reason.
  if (::geteuid() == 0) GTEST_SKIP() << "root writes every folder";
  auto u = MakeUpdater();
  EXPECT_TRUE(u->Available().ok());
  ::chmod(dir_.path().c_str(), 0555);
  // The result is kept and judged only after the mode is restored. A failing ASSERT returns at
  // once and would leave a folder that cannot be cleaned up.
  Status a = u->Available();
  ::chmod(dir_.path().c_str(), 0755);
  ASSERT_FALSE(a.ok());
  EXPECT_NE(a.error().text().find(dir_.path()), std::string::npos);
}

// --- the attack table ---

struct Attack {
  using Arrange = std::function<void(UpdaterTest&, LoopbackServer&)>;
  using Tamper = std::function<void(const std::string& staged_file)>;
  // A null tamper becomes an empty function, which tests as false. The test reads that as "this
  // entry must fail before the restart".
  Attack(const char* name, Arrange arrange, Tamper tamper = nullptr)
      : name(name), arrange(std::move(arrange)), tamper(std::move(tamper)) {}

  // Becomes part of the GoogleTest test name, so it must be unique in the table and hold only
  // letters, digits or underscores.
  const char* name;
  // Arranges the server (and the floor); the updater is made afterwards.
  std::function<void(UpdaterTest&, LoopbackServer&)> arrange;
  // Between the verified download and the restart.
  std::function<void(const std::string& staged_file)> tamper;
};

class AttackTest : public UpdaterTest, public ::testing::WithParamInterface<Attack> {};

// Each table entry runs through this one path, and the first error from Check, DownloadAndInstall
// or Restart ends up in `failed`. An entry doesn't say which step must refuse it, only that one
// does.
TEST_P(AttackTest, EndsWithAnErrorAndNothingInstalled) {
  Publish(Statement());
  // Runs after Publish, so its replies replace the good ones, and before MakeUpdater, so a planted
  // floor or refusal file is there when Init runs.
  GetParam().arrange(*this, server_);
  // With no floor planted, the confirmed updater writes this text itself. The entry that plants
  // "3.0.0" expects to find that value unchanged.
  std::string floor_before = "1.0.0\n";
  if (std::filesystem::exists(floor_)) floor_before = testing::ReadFileText(floor_);
  auto started = std::chrono::steady_clock::now();
  auto u = MakeUpdater();
  ASSERT_TRUE(init_.ok()) << init_.error().text();

  std::optional<Error> failed;
  auto found = u->Check(30s);
  if (!found.ok()) {
    failed = found.error();
  } else {
    // Success without a version would tell the user that all is up to date and hide that updates
    // are being held back.
    ASSERT_TRUE(found->has_value()) << "the attack was taken for an up-to-date answer";
    Status got = u->DownloadAndInstall(1h);
    if (!got.ok()) {
      failed = got.error();
    } else {
      // Only entries with a tamper step may get past the download; for the others a success here
      // is the failure.
      ASSERT_TRUE(GetParam().tamper) << "the attack got through";
      auto staging = StagingEntries(dir_.path());
      ASSERT_EQ(staging.size(), 1u);
      GetParam().tamper(staging[0] + "/program");
      Status restarted = u->Restart();
      ASSERT_FALSE(restarted.ok()) << "the tampered program reached the swap";
      failed = restarted.error();
      // Dropped, so that the next check may begin.
      EXPECT_FALSE(u->HasStaged());
    }
  }
  ASSERT_TRUE(failed.has_value());
  // Well before any real limit: the test's are short, the deadline 20 s.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  ExpectNothingInstalled(floor_before);
  // Nothing of a refused manifest reaches the error text.
  EXPECT_EQ(failed->text().find("<"), std::string::npos) << failed->text();
}

// Takes the map by value, so the caller's statement stays as it was. The value is raw JSON text.
Members With(Members m, const std::string& key, const std::string& value) {
  m[key] = value;
  return m;
}

// Bytes 32 to 63 of an Ed25519 signature hold S, little-endian; the first 32 stay as they are.
// Adding the group order L leaves S the same modulo L, so only a verifier that insists on S < L
// refuses the result.
std::string AddOrder(std::string sig) {
  // S + L: the same signature in a non-canonical encoding.
  static constexpr unsigned char kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58,
                                           0xd6, 0x9c, 0xf7, 0xa2, 0xde, 0xf9, 0xde, 0x14,
                                           0,    0,    0,    0,    0,    0,    0,    0,
                                           0,    0,    0,    0,    0,    0,    0,    0x10};
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    // Schoolbook addition from the lowest byte. 0xF0 + 0xED = 0x1DD stores 0xDD and carries 1. The
    // cast to unsigned char keeps bytes from 0x80 up from turning negative. S and L are both far
    // below 2^255, so no carry is left at the end.
    unsigned v = static_cast<unsigned char>(sig[32 + i]) + kL[i] + carry;
    sig[32 + i] = static_cast<char>(v & 0xFF);
    carry = v >> 8;
  }
  return sig;
}

// Each arrange step starts from a valid setup and spoils one thing, so a refusal points at the
// check meant for it. The lambdas capture nothing and get the running test's fixture as an
// argument.
const Attack kAttacks[] = {
    {"FlippedByte",
     [](UpdaterTest& t, LoopbackServer& s) {
       std::string b = t.new_;
       // One bit at offset 153600 changes and the length does not, so only the hash can tell.
       b[b.size() / 2] ^= 1;
       s.Set(kProgramPath, Reply{200, b});
     }},
    {"SignedByAnotherKey",
     [](UpdaterTest& t, LoopbackServer& s) {
       // The statement still names "test-1", so the signature is checked against key_ and fails.
       SigningKey other;
       auto& a = t;
       s.Set(kManifestPath,
             Reply{200, testing::SignedManifest(testing::StatementText(a.Statement()), other)});
     }},
    {"TruncatedProgram",
     [](UpdaterTest& t, LoopbackServer& s) {
       auto& a = t;
       Reply r{200, a.new_.substr(0, a.new_.size() / 2)};
       // Announces 307200 bytes but sends 153600, so the connection ends in the middle of the
       // body.
       r.content_length = a.new_.size();
       s.Set(kProgramPath, r);
     }},
    {"ShortProgramWithMatchingLength",
     [](UpdaterTest& t, LoopbackServer& s) {
       auto& a = t;
       // No length is forced here, so the transfer itself is complete; 307199 bytes have to be
       // refused against the signed 307200.
       s.Set(kProgramPath, Reply{200, a.new_.substr(0, a.new_.size() - 1)});
     }},
    {"NonCanonicalSignature",
     [](UpdaterTest& t, LoopbackServer& s) {
       auto& a = t;
       std::string st = testing::StatementText(a.Statement());
       s.Set(kManifestPath, Reply{200, testing::ManifestText(st, AddOrder(a.key().Sign(st)))});
     }},
    {"OlderVersion",
     [](UpdaterTest& t, LoopbackServer&) {
       auto& a = t;
       // Older than the running 1.0.0. This has to be an error, not "up to date", or the test
       // stops at its has_value check.
       a.Publish(With(a.Statement(), "version", Quote("0.9.0")));
     }},
    {"NewerVersionButAnOlderSignedBuild",
     [](UpdaterTest& t, LoopbackServer& s) {
       s.Set(kProgramPath, Reply{200, t.old_});
     }},
    {"BelowTheFloorAfterARestart",
     [](UpdaterTest& t, LoopbackServer&) {
       auto& a = t;
       std::filesystem::create_directories(std::filesystem::path(a.floor_).parent_path());
       // The offered 2.0.0 is newer than the running version but below this floor. Confirming
       // 1.0.0 must not lower the floor either.
       testing::WriteFileText(a.floor_, "3.0.0\n");
     }},
    {"ExpiredManifest",
     [](UpdaterTest& t, LoopbackServer&) {
       auto& a = t;
       a.Publish(With(a.Statement(), "expires", std::to_string(Now() - 60)));
     }},
    {"ExpiresFarAhead",
     [](UpdaterTest& t, LoopbackServer&) {
       auto& a = t;
       // 91 days is 7862400 seconds. The statement is unexpired and well signed; only its distant
       // expiry is wrong.
       a.Publish(With(a.Statement(), "expires", std::to_string(Now() + 91 * 86400)));
     }},
    {"AVersionThatDiedAtItsStartBefore",
     [](UpdaterTest& t, LoopbackServer&) {
       std::filesystem::create_directories(t.dir_ / "data");
       testing::WriteFileText(t.dir_ / "data/update-refused", "2.0.0\n");
     }},
    {"StatementNamingAnotherKey",
     [](UpdaterTest& t, LoopbackServer&) {
       auto& a = t;
       a.Publish(With(a.Statement(), "key_id", Quote("test-2")));
     }},
    {"BodyLongerThanSigned",
     [](UpdaterTest& t, LoopbackServer& s) {
       s.Set(kProgramPath, Reply{200, t.new_ + "more"});
     }},
    {"EndlessProgram",
     [](UpdaterTest&, LoopbackServer& s) {
       Reply r;
       r.endless = true;
       s.Set(kProgramPath, r);
     }},
    {"ManifestOverItsCap",
     [](UpdaterTest& t, LoopbackServer& s) {
       auto& a = t;
       std::string m = testing::SignedManifest(testing::StatementText(a.Statement()), a.key());
       // JSON allows leading blanks, so the text would still parse; only its length, more than
       // 65536 bytes, is wrong.
       s.Set(kManifestPath, Reply{200, std::string(64 * 1024, ' ') + m});
     }},
    {"EndlessManifest",
     [](UpdaterTest&, LoopbackServer& s) {
       Reply r;
       r.endless = true;
       s.Set(kManifestPath, r);
     }},
    {"LateHeaders",
     [](UpdaterTest& t, LoopbackServer& s) {
       auto& a = t;
       Reply r{200, testing::SignedManifest(testing::StatementText(a.Statement()), a.key())};
       // The reply is valid and would be accepted after 8 s, so the 500 ms header timeout has to
       // end the wait.
       r.header_delay = 8s;
       s.Set(kManifestPath, r);
     }},
    {"TricklingProgram",
     [](UpdaterTest& t, LoopbackServer& s) {
       Reply r{200, t.new_};
       // The bytes are the right ones but come with pauses, so the low-speed limit of 1000 bytes
       // over 1 s has to act.
       r.trickle = 500ms;
       s.Set(kProgramPath, r);
     }},
    {"ProgramUrlOfAnotherRelease",
     [](UpdaterTest& t, LoopbackServer& s) {
       auto& a = t;
       s.Set("/download/desktop/update/app-1.5.0", Reply{200, a.old_});
       a.Publish(
           With(a.Statement(), "url", Quote(s.origin() + "/download/desktop/update/app-1.5.0")));
     }},
    {"RedirectToAnotherOrigin",
     [](UpdaterTest&, LoopbackServer& s) {
       s.Set(kProgramPath, Reply{302,
                                 "",
                                 {{"Location", "http://localhost:" + std::to_string(s.port()) +
                                                   "/download/desktop/update/app-2.0.0"}}});
     }},
    {"RedirectToPlainHttpElsewhere",
     [](UpdaterTest&, LoopbackServer& s) {
       s.Set(kManifestPath, Reply{301, "", {{"Location", "http://example.com/x.json"}}});
     }},
    {"ProgramUrlOnAnotherOrigin",
     [](UpdaterTest& t, LoopbackServer& s) {
       auto& a = t;
       // Same port and path, but another host name. The right program is served at that path, so
       // it is the origin that must be refused, not the bytes.
       a.Publish(With(a.Statement(), "url",
                      Quote("http://localhost:" + std::to_string(s.port()) + kProgramPath)));
     }},
    {"AnotherPlatform",
     [](UpdaterTest& t, LoopbackServer&) {
       auto& a = t;
       a.Publish(With(a.Statement(), "platform", Quote("windows-amd64")));
     }},
    {"AnotherApplication",
     [](UpdaterTest& t, LoopbackServer&) {
       auto& a = t;
       a.Publish(With(a.Statement(), "app_id", Quote("com.example.other")));
     }},
    {"StagedFileReplaced", [](UpdaterTest&, LoopbackServer&) {},
     [](const std::string& staged) {
       std::string other = staged + ".other";
       testing::WriteFileText(other, "#!evil\n");
       // The rename puts a different file under the same path, so a check made at download time
       // says nothing about what the path holds at the restart.
       std::filesystem::rename(other, staged);
     }},
    {"StagedFileTurnedIntoALink", [](UpdaterTest&, LoopbackServer&) {},
     [](const std::string& staged) {
       std::string other = staged + ".other";
       testing::WriteFileText(other, "#!evil\n");
       // Creating a symlink fails where a name already exists, so the staged file has to go first.
       std::filesystem::remove(staged);
       std::filesystem::create_symlink(other, staged);
     }},
    {"StagedFileGivenASecondName", [](UpdaterTest&, LoopbackServer&) {},
     [](const std::string& staged) { std::filesystem::create_hard_link(staged, staged + ".2"); }},
};

INSTANTIATE_TEST_SUITE_P(Table, AttackTest, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& i) { return i.param.name; });

// --- malformed statements, each properly signed: the parser refuses them ---

TEST_F(UpdaterTest, MalformedManifestsAreRefusedWithoutEchoingThem) {
  Members good = Statement();
  // Each entry spoils one thing in a good statement. The duplicate entry inserts a second
  // "version" just after the opening brace, where parsers that keep the first or the last one
  // would disagree.
  std::vector<std::pair<std::string, std::string>> statements = {
      {"missing member", testing::StatementText(With(good, "sha256", ""))},
      {"extra member", testing::StatementText(With(good, "notes", Quote("<x>")))},
      {"size as string", testing::StatementText(With(good, "size", Quote("307200")))},
      {"version as number", testing::StatementText(With(good, "version", "2"))},
      {"two-part version", testing::StatementText(With(good, "version", Quote("2.0")))},
      {"four-part version", testing::StatementText(With(good, "version", Quote("2.0.0.1")))},
      {"leading zero", testing::StatementText(With(good, "version", Quote("02.0.0")))},
      {"suffix", testing::StatementText(With(good, "version", Quote("2.0.0<script>")))},
      {"blank", testing::StatementText(With(good, "version", Quote(" 2.0.0")))},
      {"seven digits", testing::StatementText(With(good, "version", Quote("2.0.1000000")))},
      {"huge size", testing::StatementText(With(good, "size", "99999999999999999999999"))},
      {"size over the cap", testing::StatementText(With(good, "size", "2147483648"))},
      {"size as float", testing::StatementText(With(good, "size", "307200.0"))},
      {"size 1e400", testing::StatementText(With(good, "size", "1e400"))},
      {"negative size", testing::StatementText(With(good, "size", "-1"))},
      {"huge expiry", testing::StatementText(With(good, "expires", "1e300"))},
      {"upper-case hash",
       testing::StatementText(With(good, "sha256", Quote(std::string(64, 'A'))))},
      {"hash past f", testing::StatementText(With(good, "sha256", Quote(std::string(64, '`'))))},
      {"url with a query",
       testing::StatementText(With(good, "url", Quote(server_.origin() + "/a?<b>")))},
      {"url with ..",
       testing::StatementText(With(good, "url", Quote(server_.origin() + "/a/../b")))},
      {"url with a user", testing::StatementText(With(good, "url", Quote("http://u@127.0.0.1/a")))},
      {"invalid UTF-8", testing::StatementText(With(good, "app_id", Quote("com.\xC3\x28x")))},
      {"duplicate member", testing::StatementText(good).insert(1, "\"version\":\"9.0.0\",")},
      {"trailing bytes", testing::StatementText(good) + "x"},
      {"not an object", "[1,2,3]"},
  };
  auto u = MakeUpdater();
  for (auto& [name, st] : statements) {
    SCOPED_TRACE(name);
    PublishText(testing::SignedManifest(st, key_));
    auto found = u->Check(30s);
    ASSERT_FALSE(found.ok());
    // Some entries carry "<" or "9.0.0"; neither may show up in the error text.
    EXPECT_EQ(found.error().text().find('<'), std::string::npos);
    EXPECT_EQ(found.error().text().find("9.0.0"), std::string::npos);
  }
  std::string st = testing::StatementText(good);
  std::string sig = EncodeBase64(key_.Sign(st));
  // Here the statement is good and the wrapping is wrong. A 64-byte signature is 88 base64
  // characters ending in "==", so cutting two removes just the padding. The split at 40 falls
  // between groups of four, leaving the line break as the only fault.
  std::vector<std::pair<std::string, std::string>> envelopes = {
      {"no signature", "{\"statement\":\"" + EncodeBase64(st) + "\"}"},
      {"signature as number", "{\"statement\":\"" + EncodeBase64(st) + "\",\"signature\":1}"},
      {"base64 with a line break", "{\"statement\":\"" + EncodeBase64(st) + "\",\"signature\":\"" +
                                       sig.substr(0, 40) + "\\n" + sig.substr(40) + "\"}"},
      {"base64 without padding", "{\"statement\":\"" + EncodeBase64(st) + "\",\"signature\":\"" +
                                     sig.substr(0, sig.size() - 2) + "\"}"},
      {"short signature", testing::ManifestText(st, key_.Sign(st).substr(0, 63))},
      {"empty", ""},
  };
  for (auto& [name, m] : envelopes) {
    SCOPED_TRACE(name);
    PublishText(m);
    EXPECT_FALSE(u->Check(30s).ok());
  }
  // The same statement, properly wrapped, is taken: the table refuses for its faults.
  PublishText(testing::ManifestText(st, key_.Sign(st)));
  EXPECT_TRUE(u->Check(30s).ok());
  ExpectNothingInstalled("1.0.0\n");
}

TEST_F(UpdaterTest, TheFloorRisesOnlyAtHelloAndACorruptOneIsSetAsideAndRebuilt) {
  // Must be set before MakeUpdater, which would otherwise confirm at once and hide what Init does
  // alone.
  confirm_ = false;
  // A staging folder still holding the previous program waits for the hello.
  std::string kept = dir_ / (std::string(kUpdateStagingPrefix) + "kept");
  std::filesystem::create_directories(kept);
  testing::WriteFileText(kept + "/previous", old_);
  auto u = MakeUpdater("1.5.0");
  ASSERT_TRUE(init_.ok()) << init_.error().text();
  EXPECT_FALSE(std::filesystem::exists(floor_));
  EXPECT_TRUE(std::filesystem::exists(kept));
  // The one call does both jobs: it writes the floor and clears the kept folder.
  ASSERT_TRUE(u->Confirm().ok());
  EXPECT_EQ(testing::ReadFileText(floor_), "1.5.0\n");
  EXPECT_FALSE(std::filesystem::exists(kept));

  // Corrupt: kept aside, rebuilt from the running version, and updates go on.
  testing::WriteFileText(floor_, "garbage\n");
  Publish(Statement());
  // confirm_ is still false, so it is Init, not Confirm, that sets the bad file aside and rebuilds
  // the floor.
  auto again = MakeUpdater("1.5.0");
  ASSERT_TRUE(init_.ok()) << init_.error().text();
  EXPECT_EQ(testing::ReadFileText(floor_ + ".bad"), "garbage\n");
  EXPECT_EQ(testing::ReadFileText(floor_), "1.5.0\n");
  auto found = again->Check(30s);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_TRUE(found->has_value());
}

TEST_F(UpdaterTest, AVersionThatDiedAtItsStartIsReportedAndNotOfferedAgain) {
  o_tweak_ = [](SelfUpdateOptions& o) {
    o.hand_over.fell_back_from = "2.0.0";
    o.hand_over.fell_back_reason = "exit=1";
  };
  Publish(Statement());
  auto u = MakeUpdater();
  ASSERT_TRUE(init_.ok()) << init_.error().text();
  ASSERT_TRUE(u->FellBack().has_value());
  EXPECT_EQ(u->FellBack()->version, "2.0.0");
  EXPECT_EQ(u->FellBack()->reason, "exit=1");
  // The statement is valid and newer than 1.0.0, so only the recorded failed start can refuse it.
  EXPECT_FALSE(u->Check(30s).ok());
  // A newer release is taken.
  Publish(With(Statement(), "version", Quote("2.0.1")));
  auto found = u->Check(30s);
  ASSERT_TRUE(found.ok()) << found.error().text();
  EXPECT_TRUE(found->has_value());
}

// Runs `f` on a thread with a stack of `bytes`, as a thread under a small stack limit.
void OnSmallStack(std::size_t bytes, std::function<void()> f) {
  pthread_attr_t attr;
  // An ASSERT returns from this helper only, not from the calling test, so the caller must be able
  // to tell that `f` never ran.
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  ASSERT_EQ(pthread_create(
                &t, &attr,
                [](void* p) -> void* {
                  (*static_cast<std::function<void()>*>(p))();
                  return nullptr;
                },
                &f),
            0);
  // The thread works on the address of the local `f`, so the function must not return before the
  // thread has ended. The join also makes its results visible to the caller.
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// 30000 levels on a 256 KiB stack leave under nine bytes a level, so a parser that recursed for
// each bracket would crash the test process.
TEST(StatementTest, DeepNestingIsRefusedWithoutADeepStack) {
  SigningKey key;
  // The whole cap of brackets, before any signature is checked, and signed statements
  // nested just as deep.
  const std::vector<std::string> texts = {
      std::string(kManifestCap, '['),
      std::string(kManifestCap / 2, '{') + std::string(kManifestCap / 2, '}'),
      testing::SignedManifest(std::string(30000, '['), key),
      testing::SignedManifest("{\"app_id\":" + std::string(30000, '[') + "}", key),
  };
  for (const std::string& text : texts) {
    // Stays empty if the thread never ran, and an empty optional does not equal false, so a
    // missing run fails the test as well.
    std::optional<bool> opened;
    OnSmallStack(256 * 1024, [&] {
      opened = OpenManifest(text, {{"test-1", key.PublicPem()}}).ok();
    });
    EXPECT_EQ(opened, false);
  }
}

TEST_F(UpdaterTest, KeysRotateByTheirIds) {
  SigningKey next;
  // A build trusting the old key and the new one takes statements signed by either,
  // each naming its own key.
  keys_ = std::vector<UpdateKey>{{"test-1", key_.PublicPem()}, {"test-2", next.PublicPem()}};
  auto both = MakeUpdater();
  ASSERT_TRUE(init_.ok()) << init_.error().text();
  Publish(Statement());
  EXPECT_TRUE(both->Check(30s).ok());
  // Signer and key_id change together here; the next manifest changes only the signer and is
  // refused.
  PublishText(testing::SignedManifest(
      testing::StatementText(With(Statement(), "key_id", Quote("test-2"))), next));
  EXPECT_TRUE(both->Check(30s).ok());
  // Naming the other key than the one that signed is refused.
  PublishText(testing::SignedManifest(testing::StatementText(Statement()), next));
  EXPECT_FALSE(both->Check(30s).ok());
  // The build that dropped the old key refuses what it signed.
  keys_ = std::vector<UpdateKey>{{"test-2", next.PublicPem()}};
  auto retired = MakeUpdater();
  Publish(Statement());
  EXPECT_FALSE(retired->Check(30s).ok());
  // A set of keys with an id twice, an odd id or no key at all is refused at once.
  for (auto keys : {std::vector<UpdateKey>{{"a", next.PublicPem()}, {"a", key_.PublicPem()}},
                    std::vector<UpdateKey>{{"A b", next.PublicPem()}}, std::vector<UpdateKey>{}}) {
    keys_ = keys;
    MakeUpdater();
    EXPECT_FALSE(init_.ok());
  }
}

TEST(StatementTest, VersionsCompareAsNumbers) {
  // Dereferencing is valid only for text that parses, so the malformed strings below call
  // ParseVersion directly.
  auto v = [](const char* s) { return *ParseVersion(s); };
  // Compared as text, "1.2.10" would come before "1.2.9".
  EXPECT_LT(v("1.2.9"), v("1.2.10"));
  EXPECT_LT(v("1.9.999999"), v("2.0.0"));
  EXPECT_EQ(ToString(v("10.0.3")), "10.0.3");
  EXPECT_FALSE(ParseVersion("1.2.3 ").ok());
  EXPECT_FALSE(ParseVersion("").ok());
  EXPECT_FALSE(ParseVersion("1..3").ok());
}

}  // namespace
}  // namespace cvl::host::selfupdate
