// What the profile sources share beyond profile_api.h.
#ifndef HIDCTL_CLI_PROFILE_INTERNAL_H
#define HIDCTL_CLI_PROFILE_INTERNAL_H

#include <vector>

#include "profile_api.h"

namespace cli {

// The tables and byte strings `want` holds (null: both tables, no byte strings) read from the
// current unit into `tables`. False when the unit refused or did not answer.
bool ReadTables(ProfileTables &tables, const ProfileTables *want);

// Each part of `x` and `y` that differs, entry by entry for a table, or that one side only
// holds (only_in 'a' for x, 'b' for y).
std::vector<PartDifference> CompareTables(const ProfileTables &x, const ProfileTables &y);

} // namespace cli

#endif
