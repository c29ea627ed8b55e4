// The update dialog's page in the real browser engine, in its hidden popup window: it
// announces itself, draws a render at once and measures the fixed card, in the theme
// it was given.
#include "assets/assets.h"
#include "gtk/host_fixture.h"
#include "profile/profile.h"
#include "windows/popup_protocol.h"
#include "windows/update_window.h"

namespace cvl::host::gtk::testing {
namespace {

TEST_F(HostTest, UpdatePageDrawsAPhaseHiddenAndMeasuresItsCard) {
  auto fallback = assets::FallbackAssets::New(std::string(profile::kDemoOrigin));
  ASSERT_TRUE(fallback.ok()) << fallback.error().text();
  assets_ = fallback->Middleware(nullptr);
  MakeAppFor(std::string(profile::kDemoOrigin));
  auto made = app_->CreateWindow(windows::UpdateDialogOptions());
  ASSERT_TRUE(made.ok()) << made.error().text();
  auto w = *made;
  ASSERT_TRUE(WaitMessage("update", R"({"type":"ready"})").has_value())
      << "the page did not come up";

  bridge::UpdateState state{"downloading", "1.2.7", 37, ""};
  json::Writer msg;
  msg.BeginObject().Key("type").String("render").Key("seq").Int(1).Key("theme").String("night");
  msg.Key("view");
  {
    auto view = windows::updateDialogView("1.2.6", state, {}, false);
    // The same encoding the dialog sends, through its own render.
    msg.BeginObject().Key("icon").String(view.icon).Key("title").String(view.title);
    msg.Key("version").String(view.version).Key("message").String(view.message);
    msg.Key("progress").Int(*view.progress).Key("buttons").BeginArray();
    for (const auto& b : view.buttons) {
      msg.BeginObject().Key("code").String(b.code).Key("label").String(b.label);
      msg.Key("is_primary").Bool(b.is_primary).EndObject();
    }
    msg.EndArray().EndObject();
  }
  msg.EndObject();
  auto text = windows::EncodeMessage(msg);
  ASSERT_TRUE(text.ok());
  w->RunScript(windows::ShellPageScript(windows::kUpdateReceiver, *text));
  ASSERT_TRUE(
      WaitMessage("update", R"({"type":"measured","seq":1,"width":440,"height":520})").has_value())
      << "the card is a fixed 440 by 520";

  // What it drew: the night colours, the title, the bar at its percent, one button.
  w->RunScript(R"JS((function () {
    var panel = document.getElementById('panel');
    var s = getComputedStyle(panel);
    var bar = document.getElementById('bar');
    var track = document.getElementById('progress');
    cvlHost.postMessage(['drawn', s.color, document.getElementById('title').textContent,
      document.getElementById('message').textContent, track.hidden,
      bar.style.width,
      document.querySelectorAll('#buttons .button.is-primary').length,
      document.getElementById('icon').dataset.icon,
      document.documentElement.dataset.theme].join('|'));
  })();)JS");
  auto drawn = WaitMessage(
      "update", "drawn|rgb(237, 227, 209)|发现新版本 1.2.7|正在下载 37%|false|37%|1|found|night");
  EXPECT_TRUE(drawn.has_value()) << [&] {
    std::string all;
    for (const auto& m : MessagesFrom("update")) all += m.text + "\n";
    return all;
  }();
}

}  // namespace
}  // namespace cvl::host::gtk::testing
