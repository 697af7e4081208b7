// Serving one plugged-in stick as the drive: locked as the one stick that is the drive, mounted
// privately, served by acsifs at the drive's mount point with the device socket, and taken down
// again at a stop or at the host's end.
#pragma once

#include <string>

namespace acs::removable {

// The command "serve DEVICE": the exit status of the helper. 0 after a stop and when the stick is
// left unmounted on purpose (another stick is the drive, or its file system is not served), 1 on a
// failure, 2 for a name that is not a device's.
int serve(const std::string& config_path, const std::string& device);

}  // namespace acs::removable
