// Pieces shared by the files of the simulated video library.
#pragma once

#include <glib.h>

#include <string>

#include "platform/vdo.h"

namespace quillfen::sim {

// The error domain of every GError that the video library sets.
GQuark vdoErrorQuark();

enum VdoErrorCode {
  kVdoErrorInvalid = 1,  // a bad argument or setting
  kVdoErrorInjected,     // QUILLFEN_SIM_FAIL
  kVdoErrorState,        // a call in the wrong state
  kVdoErrorFrame,        // a frame could not be made
};

// Sets *error (when error is not null) to a new record of the video domain.
void setVdoError(GError** error, VdoErrorCode code, const std::string& message);

// True with *value set when the map holds the key.
bool vdoMapLookup(VdoMap* map, const char* key, guint32* value);

// Sets *error and returns true when QUILLFEN_SIM_FAIL names the call.
bool injectedVdoFailure(const char* call, GError** error);

}  // namespace quillfen::sim
