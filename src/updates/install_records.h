#pragma once
// Keeping the installation tidy after a self-update: the desktop's record of the
// installed program, and the updater's leftover staging folders next to the program.
#include <string>
#include <string_view>

#include "base/log.h"
#include "host/install_record.h"
#include "host/process.h"
#include "host/updater.h"
#include "profile/profile.h"

namespace cvl::updates {

// The updater stages each download in a folder of its own next to the program, named
// with this prefix and a random part. What is left of them after a restart is stale.
inline constexpr std::string_view kStagingPrefix = host::kUpdateStagingPrefix;
inline constexpr std::string_view kStagingPrevious = host::kUpdateStagingPrevious;

// Keeps the record's name and version current where the program has a record; never
// creates one. Failures are logged and skipped.
void recordInstalledApp(host::InstallRecord& record, const profile::BuildProfile& profile,
                        std::string_view version, Logger& log);

// Removes every entry of the program's folder whose name starts with the staging
// prefix, with everything inside it, except a folder that still holds the previous
// program of a swap whose new version has not said hello yet. Symbolic links are removed, never
// followed, and nothing outside the program's folder is touched. Failures are logged and skipped.
void removeStaleStaging(host::Process& process, Logger& log);

// The same inside `folder`; for the tests and for callers that know the folder.
void removeStaleStagingIn(const std::string& folder, Logger& log);

}  // namespace cvl::updates
