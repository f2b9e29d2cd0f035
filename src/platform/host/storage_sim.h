// The simulated storage library behind the ax_storage_* calls. The area "SD_DISK" is the
// directory named by QUILLFEN_SIM_SD: available while it exists, about to go away once it has
// been removed. A poller on the default GLib main context looks at it every 500 ms and notifies
// the subscribers of each change; a directory present at subscription is announced at once.
// Set-up and release outcomes follow later through the same context, as on the camera.
#pragma once

namespace quillfen::sim {

constexpr unsigned kStorageCheckMs = 500;
inline constexpr char kSdDisk[] = "SD_DISK";

// Drops every subscription and the poller, and forgets the area's state. Tests only; call it
// while no main loop is running.
void resetStorageForTest();

}  // namespace quillfen::sim
