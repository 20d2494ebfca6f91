/* The PipeWire parameters of the screen stream, built and read in C: the SPA
 * pod macros rely on C compound literals that C++ does not have. */
#ifndef PELVAR_CAPTURE_PIPEWIRE_PARAMS_H
#define PELVAR_CAPTURE_PIPEWIRE_PARAMS_H

#include <spa/pod/pod.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The largest pointer image, a side: the room asked for the cursor metadata,
 * and the largest image read from it. Producers name one size (GNOME 43:
 * 384 x 384) or a range, and the two must meet, or the stream goes without
 * the metadata; 1024 leaves room above every desktop's pointer (the largest
 * accessibility sizes are 256) while a buffer's metadata stays at 4 MiB. */
#define PELVAR_CURSOR_SIDE 1024

/* The largest screen, a side: the size range offered to the desktop, and the
 * largest negotiated size accepted. 16384 is twice an 8K monitor's width
 * (7680), and it bounds one picture, which the app copies at every tick, at
 * 1 GiB; a stream that names more is refused rather than mapped. */
#define PELVAR_SCREEN_SIDE 16384

/* Room enough for the pods that the functions below build. */
#define PELVAR_PARAMS_BUFFER_SIZE 2048

/* The formats the stream accepts: raw video, 32-bit pixels in any of the
 * x-padded byte orders (and the same with alpha, whose byte is ignored), any
 * size, at most max_rate_num / max_rate_denom frames a second; memory that
 * can be mapped, no DMA-BUF modifiers. Builds into buffer; returns the pod, or
 * NULL when the buffer is too small. */
const struct spa_pod *pelvar_build_enum_format(uint8_t *buffer, size_t size, uint32_t max_rate_num,
                                               uint32_t max_rate_denom);

/* What the stream asks of the buffers once the format is fixed: memory that
 * can be mapped (MemFd or MemPtr), the header and cursor metadata. Writes up
 * to 3 pods into params; returns how many, or 0 when the buffer is too small. */
uint32_t pelvar_build_buffer_params(uint8_t *buffer, size_t size, const struct spa_pod **params);

/* A negotiated raw video format. */
struct pelvar_video_format {
  uint32_t format; /* enum spa_video_format */
  uint32_t width;
  uint32_t height;
};

/* Reads a negotiated format; returns 0, or a negative number when the pod is
 * not raw video. */
int pelvar_parse_video_format(const struct spa_pod *param, struct pelvar_video_format *format);

#ifdef __cplusplus
}
#endif

#endif
