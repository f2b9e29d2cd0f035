/*
 * Returns QUILLFEN_LOCALDATA when set and non-empty, otherwise the fixed package directory.
 */
#include "platform/paths.h"

#include <cstdlib>

extern "C" const char* platform_localdata_dir(void) {
  const char* dir = std::getenv("QUILLFEN_LOCALDATA");
  return (dir && *dir) ? dir : "/usr/local/packages/quillfen/localdata";
}
