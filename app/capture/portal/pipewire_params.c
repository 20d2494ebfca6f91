/*
 * Builds the SPA pods that describe the screen stream in byte buffers the caller supplies, and
 * reads back a negotiated video format. The enum-format pod lists the formats, sizes and rates the
 * stream accepts; the buffer parameters ask for mappable memory, header metadata and cursor
 * metadata. The pods live inside the caller's buffer, so that buffer must outlive every pointer
 * returned.
 */
#include "app/capture/portal/pipewire_params.h"

#include <spa/buffer/buffer.h>
#include <spa/buffer/meta.h>
#include <spa/param/buffers.h>
#include <spa/param/format-utils.h>
#include <spa/param/param.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

const struct spa_pod *pelvar_build_enum_format(uint8_t *buffer, size_t size, uint32_t max_rate_num,
                                               uint32_t max_rate_denom) {
  struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
  return spa_pod_builder_add_object(
      &builder, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
      SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format,
      SPA_POD_CHOICE_ENUM_Id(9, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_RGBx,
                             SPA_VIDEO_FORMAT_xRGB, SPA_VIDEO_FORMAT_xBGR, SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBA,
                             SPA_VIDEO_FORMAT_ARGB, SPA_VIDEO_FORMAT_ABGR),
      SPA_FORMAT_VIDEO_size,
      SPA_POD_CHOICE_RANGE_Rectangle(&SPA_RECTANGLE(1920, 1080), &SPA_RECTANGLE(1, 1), &SPA_RECTANGLE(PELVAR_SCREEN_SIDE, PELVAR_SCREEN_SIDE)),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&SPA_FRACTION(0, 1)), SPA_FORMAT_VIDEO_maxFramerate,
      SPA_POD_CHOICE_RANGE_Fraction(&SPA_FRACTION(max_rate_num, max_rate_denom), &SPA_FRACTION(0, 1),
                                    &SPA_FRACTION(max_rate_num, max_rate_denom)));
}

uint32_t pelvar_build_buffer_params(uint8_t *buffer, size_t size, const struct spa_pod **params) {
  struct spa_pod_builder builder = SPA_POD_BUILDER_INIT(buffer, (uint32_t)size);
#define PELVAR_CURSOR_META_SIZE(side) \
  (int)(sizeof(struct spa_meta_cursor) + sizeof(struct spa_meta_bitmap) + (side) * (side)*4)
  params[0] =
      spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
                                 SPA_POD_CHOICE_RANGE_Int(4, 3, 16), SPA_PARAM_BUFFERS_dataType,
                                 SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)));
  params[1] = spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                         SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
                                         SPA_POD_Int(sizeof(struct spa_meta_header)));
  params[2] =
      spa_pod_builder_add_object(&builder, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                 SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
                                 SPA_POD_CHOICE_RANGE_Int(PELVAR_CURSOR_META_SIZE(64), PELVAR_CURSOR_META_SIZE(1),
                                                          PELVAR_CURSOR_META_SIZE(PELVAR_CURSOR_SIDE)));
  /* The builder returns NULL once the buffer runs out; any missing pod makes the whole result 0. */
  if (params[0] == NULL || params[1] == NULL || params[2] == NULL) return 0;
  return 3;
}

int pelvar_parse_video_format(const struct spa_pod *param, struct pelvar_video_format *format) {
  uint32_t media_type = 0, media_subtype = 0;
  /* A pod that is not a format object fails here, as does a null one. */
  if (param == NULL || spa_format_parse(param, &media_type, &media_subtype) < 0) return -1;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return -1;
  struct spa_video_info_raw raw;
  /* Zeroed first, so fields the pod leaves out read as 0. */
  spa_zero(raw);
  if (spa_format_video_raw_parse(param, &raw) < 0) return -1;
  format->format = raw.format;
  format->width = raw.size.width;
  format->height = raw.size.height;
  return 0;
}
