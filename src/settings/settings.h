/*
 * Defines the settings as plain values and lists the fields of each struct for the JSON code. The
 * store decodes a file into a Settings that starts with the defaults below, then checks the values
 * with InvalidMember, since the types here accept any string or number. The field lists stand
 * after the namespace closes and so name each type in full.
 */
#pragma once
// The persisted settings record and its nested records.
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/decode.h"

namespace cvl::settings {

// At load this needs a non-empty screen_id, one of the listed sides and both ratios from 0 to 1
// inclusive. One bad member makes the store refuse the whole file, not just the position.
struct BallPosition {
  std::string screen_id;
  std::string side;  // "left", "right" or empty
  double ratio = 0;
  double x_ratio = 0;
  bool is_on_ground = false;
  bool operator==(const BallPosition&) const = default;
};

// Only screen_id is checked at load, and must not be empty; x and y may be zero or negative.
struct QuickPosition {
  std::string screen_id;
  std::int64_t x = 0;
  std::int64_t y = 0;
  bool operator==(const QuickPosition&) const = default;
};

// Width and height must be above 0 at load, so a record stored with these defaults would not load
// again.
struct MainWindowBounds {
  std::string screen_id;
  std::int64_t x = 0, y = 0, width = 0, height = 0;
  bool is_maximized = false;
  bool operator==(const MainWindowBounds&) const = default;
};

// What the next start must do after an update restart.
struct Relaunch {
  // The empty default is not among the accepted words: set the intent before storing the record.
  std::string intent;  // "background", "foreground" or "quit"
  std::string main_path;
  bool operator==(const Relaunch&) const = default;
};

// The defaults pass InvalidMember as they stand: "tray" is accepted, and the checks of an absent
// optional record are skipped.
struct Settings {
  bool is_ball_visible = true;
  bool is_edge_autohide = true;
  // InvalidMember does not look at this text, so a bad shortcut does not cost the user the other
  // settings.
  std::string hotkey = "Ctrl+Alt+J";
  std::string close_main_action = "tray";
  std::optional<BallPosition> ball_position;
  std::optional<QuickPosition> quick_position;
  std::optional<MainWindowBounds> main_window;
  bool has_seen_first_run_tip = false;
  bool has_seen_close_tip = false;
  std::optional<Relaunch> relaunch;
  std::string icon_refreshed_version;
  std::string release_notes_shown_version;
  bool operator==(const Settings&) const = default;
};

}  // namespace cvl::settings

// InvalidMember spells these member names in the paths it returns, so a rename has to reach both
// places.
CVL_JSON_FIELDS(cvl::settings::BallPosition, CVL_JSON_FIELD(cvl::settings::BallPosition, screen_id),
                CVL_JSON_FIELD(cvl::settings::BallPosition, side),
                CVL_JSON_FIELD(cvl::settings::BallPosition, ratio),
                CVL_JSON_FIELD(cvl::settings::BallPosition, x_ratio),
                CVL_JSON_FIELD(cvl::settings::BallPosition, is_on_ground));
CVL_JSON_FIELDS(cvl::settings::QuickPosition,
                CVL_JSON_FIELD(cvl::settings::QuickPosition, screen_id),
                CVL_JSON_FIELD(cvl::settings::QuickPosition, x),
                CVL_JSON_FIELD(cvl::settings::QuickPosition, y));
CVL_JSON_FIELDS(cvl::settings::MainWindowBounds,
                CVL_JSON_FIELD(cvl::settings::MainWindowBounds, screen_id),
                CVL_JSON_FIELD(cvl::settings::MainWindowBounds, x),
                CVL_JSON_FIELD(cvl::settings::MainWindowBounds, y),
                CVL_JSON_FIELD(cvl::settings::MainWindowBounds, width),
                CVL_JSON_FIELD(cvl::settings::MainWindowBounds, height),
                CVL_JSON_FIELD(cvl::settings::MainWindowBounds, is_maximized));
CVL_JSON_FIELDS(cvl::settings::Relaunch, CVL_JSON_FIELD(cvl::settings::Relaunch, intent),
                CVL_JSON_FIELD(cvl::settings::Relaunch, main_path));
CVL_JSON_FIELDS(cvl::settings::Settings, CVL_JSON_FIELD(cvl::settings::Settings, is_ball_visible),
                CVL_JSON_FIELD(cvl::settings::Settings, is_edge_autohide),
                CVL_JSON_FIELD(cvl::settings::Settings, hotkey),
                CVL_JSON_FIELD(cvl::settings::Settings, close_main_action),
                CVL_JSON_FIELD(cvl::settings::Settings, ball_position),
                CVL_JSON_FIELD(cvl::settings::Settings, quick_position),
                CVL_JSON_FIELD(cvl::settings::Settings, main_window),
                CVL_JSON_FIELD(cvl::settings::Settings, has_seen_first_run_tip),
                CVL_JSON_FIELD(cvl::settings::Settings, has_seen_close_tip),
                CVL_JSON_FIELD(cvl::settings::Settings, relaunch),
                CVL_JSON_FIELD(cvl::settings::Settings, icon_refreshed_version),
                CVL_JSON_FIELD(cvl::settings::Settings, release_notes_shown_version));
