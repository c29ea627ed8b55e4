#pragma once
// What the application asks of the update manager outside the page commands.

namespace cvl::updates {

class UpdatesPort {
 public:
  virtual ~UpdatesPort() = default;
  // The user has gone away: a ready update may be installed now.
  virtual void ApplyWhenIdle() = 0;
};

}  // namespace cvl::updates
