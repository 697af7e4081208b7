// Shared between the sources of the services layer; not for drivers or hosts.
#pragma once

#include "platform/vxd/vxd_host.h"

namespace acs::vxd::internal {

// True when this request of the kind must fail (fault injection).
bool should_fail(Resource kind);
// Counts blocks of a kind coming (+1) and going (-1).
void account(Resource kind, long delta);

}  // namespace acs::vxd::internal
