/*
 * Builds the popup windows' options, shapes and scripts, and screens what their pages send back.
 * An outgoing message passes from EncodeMessage to sendToShellPage, which wraps it in a script; an
 * incoming one must pass the size and origin test before it is parsed. Nothing here keeps state
 * between calls.
 */
#include "windows/popup_protocol.h"

#include <algorithm>

#include "assets/assets.h"

namespace cvl::windows {

host::WindowOptions PopupWindowOptions(std::string name, std::string title, std::int64_t width,
                                       std::int64_t height, std::string url) {
  host::WindowOptions o;
  o.name = std::move(name);
  o.title = std::move(title);
  o.url = std::move(url);
  o.width = width;
  o.height = height;
  o.frameless = true;
  o.resizable = false;
  o.transparent = true;
  o.background = host::Rgba{0, 0, 0, 0};
  o.hidden = true;
  o.no_frameless_decorations = true;
  o.skip_taskbar = true;
  o.default_context_menu = false;
  o.always_on_top = true;
  o.permissions = host::DenyAllPermissions();
  return o;
}

std::vector<host::InputShape> PanelShapes(double x, double y, double width, double height,
                                          double radius) {
  using host::InputShape;
  // Written as negations so that NaN, like zero or a negative size, yields no shapes.
  if (!(width > 0) || !(height > 0)) return {};
  // Capping at half the shorter side keeps the rectangles below from getting negative sizes: 100
  // by 10 with radius 7 gives r = 5, so they measure 90 by 10 and 100 by 0, and the circles get c
  // = 4.25.
  const double r = std::min({radius, width / 2, height / 2});
  // Circles a little inside the curve: a pixel the curve only grazes stays out.
  const double c = std::max(0.0, r - 0.75);
  std::vector<InputShape> out;
  // The two crossing rectangles cover everything but the four r-by-r corner squares, which the
  // circles then round off.
  out.push_back({InputShape::Kind::Rect, x + r, y, width - 2 * r, height, 0});
  out.push_back({InputShape::Kind::Rect, x, y + r, width, height - 2 * r, 0});
  for (double cx : {x + r, x + width - r}) {
    for (double cy : {y + r, y + height - r}) {
      out.push_back({InputShape::Kind::Circle, cx, cy, 0, 0, c});
    }
  }
  return out;
}

std::int64_t measuredLength(std::int64_t css) {
  return std::clamp<std::int64_t>(css, 0, kMaxMeasuredLength);
}

ShellPageSource ShellPageSourceFor(std::string path, std::string not_own_message,
                                   std::string undecodable) {
  return {std::move(path), std::move(not_own_message), std::move(undecodable), assets::IsShellPage};
}

EncodedMessage EncodeMessage(json::Writer& message) {
  if (message.failed()) return Error("消息里有 JSON 写不出的数");
  return message.str();
}

std::string ShellPageScript(std::string_view receiver, std::string_view json) {
  std::string script;
  // The fixed pieces add up to 26 characters, so 32 spare bytes avoid a regrowth while appending.
  script.reserve(json.size() + 2 * receiver.size() + 32);
  script += "window.";
  script += receiver;
  script += "&&window.";
  script += receiver;
  script += ".receive(";
  // Inserted unquoted, so the page receives a JavaScript value rather than a string; `json` must
  // therefore already be valid JSON text.
  script += json;
  script += ")";
  return script;
}

void sendToShellPage(host::Window& window, std::string_view receiver, const EncodedMessage& message,
                     Logger& log) {
  if (!message.ok()) {
    log.Error("外壳页面的消息编不成 JSON", {{"receiver", receiver}, {"error", message.error()}});
    return;
  }
  window.RunScript(ShellPageScript(receiver, *message));
}

namespace internal {

bool acceptShellPageOrigin(std::string_view message, const std::optional<host::OriginInfo>& origin,
                           const ShellPageSource& source, Logger& log) {
  // The order matters: `origin` is dereferenced only once it is known to be present, and an unset
  // page test rejects the message instead of throwing when called.
  const bool ok = message.size() <= kShellPageMaxBytes && origin.has_value() &&
                  source.is_shell_page &&
                  source.is_shell_page(origin->source, origin->top_source, source.path);
  if (!ok) log.Warn(source.not_own_message, {{"bytes", message.size()}});
  return ok;
}

Result<json::Doc> parseShellPageMessage(std::string_view message) {
  return json::Doc::Parse(message);
}

std::string decodeFaultText(const std::string& field) {
  // An empty name means the decoder blamed no member, which is reported as the whole message not
  // being an object.
  if (field.empty()) return "消息不是 JSON 对象";
  return "成员 " + field + " 的类型不对";
}

}  // namespace internal

}  // namespace cvl::windows
