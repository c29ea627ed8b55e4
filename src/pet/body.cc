/*
 * Writes a pose as JSON, so one with default `facing` and `cycle_ms` comes out as just
 * {"pose":"sit"}.
 */
#include "pet/body.h"

#include "base/json/write.h"

namespace cvl::pet {

bridge::protocol::Body PoseBody(const BallPose& pose) {
  json::Writer w;
  w.BeginObject().Key("pose").String(pose.pose);
  if (!pose.facing.empty()) w.Key("facing").String(pose.facing);
  if (pose.cycle_ms != 0) w.Key("cycle_ms").Int(pose.cycle_ms);
  w.EndObject();
  return bridge::protocol::Body::From(w);
}

}  // namespace cvl::pet
