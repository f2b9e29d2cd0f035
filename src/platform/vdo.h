/* The camera's video library, as the capture loops use it. Maps and streams are GObjects
 * (release maps with g_object_unref); failures are reported through GLib GError cells, which the
 * caller frees with g_error_free. Frames are fetched by blocking calls; there are no callbacks. */
#pragma once

#include <glib-object.h>
#include <glib.h>
#include <stdint.h>

G_BEGIN_DECLS

typedef struct _VdoMap VdoMap;
typedef struct _VdoStream VdoStream;
typedef struct _VdoChannel VdoChannel;
typedef struct _VdoFrame VdoFrame;
/* A fetched buffer and its frame are the same handle. */
typedef VdoFrame VdoBuffer;

/* Information about a channel (null: the default one), e.g. "input.count"; null with *error set
 * on failure. */
VdoMap* vdo_channel_get_info(VdoChannel* channel, GError** error);

VdoMap* vdo_map_new(void);
void vdo_map_set_uint32(VdoMap* map, const gchar* key, guint32 value);
/* The key's value, or def when the key is absent. */
guint32 vdo_map_get_uint32(VdoMap* map, const gchar* key, guint32 def);

/* A stream from a settings map ("channel", "format" (2: JPEG), "width", "height", "framerate");
 * unset size and rate take the camera's defaults. The second argument is reserved (null). */
VdoStream* vdo_stream_new(VdoMap* settings, gpointer reserved, GError** error);
/* The stream's actual "width", "height" and "framerate"; null with *error set on failure. */
VdoMap* vdo_stream_get_info(VdoStream* stream, GError** error);
/* Non-zero once the stream delivers frames. */
gboolean vdo_stream_start(VdoStream* stream, GError** error);
/* Blocks until the next buffer is ready; null with *error set on failure. Every buffer goes back
 * through vdo_stream_buffer_unref. */
VdoBuffer* vdo_stream_get_buffer(VdoStream* stream, GError** error);
/* The buffer's frame, or null when it carries none. */
VdoFrame* vdo_buffer_get_frame(VdoBuffer* buffer);

/* Microseconds of CLOCK_MONOTONIC, the clock of the broker's message stamps. */
guint64 vdo_frame_get_timestamp(VdoFrame* frame);
guint32 vdo_frame_get_sequence_nbr(VdoFrame* frame);
/* Byte count of the frame's data (callers test it as a signed value). */
gsize vdo_frame_get_size(VdoFrame* frame);
/* The frame's bytes, valid until vdo_frame_unmap; null on failure. */
gpointer vdo_frame_memmap(VdoFrame* frame);
void vdo_frame_unmap(VdoFrame* frame);
/* Gives *buffer back to the library and clears it. */
gboolean vdo_stream_buffer_unref(VdoStream* stream, VdoBuffer** buffer, GError** error);

G_END_DECLS
