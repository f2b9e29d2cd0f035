/* Where the platform keeps the application's files. */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

/* The application's local data directory (provided by the platform; never created by the
 * application). Read afresh on every call. */
const char* platform_localdata_dir(void);

#ifdef __cplusplus
}
#endif
