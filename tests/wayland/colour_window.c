/* A Wayland window over the whole screen in known colours, for tests:
 *
 *   colour_window [--picture FILE.ppm] [--tick-ms N]
 *
 * Asks to be fullscreen and fills its buffer with four quarters (top left
 * red 220,40,40; top right green 40,180,60; bottom left blue 40,80,220; bottom
 * right yellow 230,210,40), or with the binary PPM picture given (scaled by
 * nothing: the picture's top-left part, the rest grey). A 32 x 32 square in the
 * bottom-left corner turns black and white in turn every N ms (default 100),
 * so that the screen keeps changing. Prints "shown WIDTHxHEIGHT" on stdout
 * once the first full buffer is committed. Runs until killed. */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include "xdg-shell-client-protocol.h"

/* Side in pixels of the square in the bottom-left corner that alternates black and white. */
#define TICKER_SIDE 32

/* One of two shared-memory buffers. busy is set when the buffer is attached and committed, and the
   compositor's release event clears it; the tick loop never draws into a busy buffer. */
struct buffer {
  struct wl_buffer *wl;
  uint32_t *pixels;
  int busy;
};

static struct wl_compositor *compositor;
static struct wl_shm *shm;
static struct xdg_wm_base *wm_base;
/* configured becomes 1 at the first xdg_surface configure. The sizes keep the last positive size
   the toplevel was offered and stay 0 until one arrives. */
static int configured_width, configured_height, configured;
static struct buffer buffers[2];
/* The buffer size, fixed once from the configured size; later configure events change
   configured_width/height but not these. */
static int width, height;
/* Null without --picture, in which case base_colour draws the four quarters instead. */
static uint8_t *picture; /* RGB rows of picture_width x picture_height */
static int picture_width, picture_height;

static void die(const char *what) {
  fprintf(stderr, "colour_window: %s: %s\n", what, strerror(errno));
  exit(1);
}

/* Binds only the three globals the window uses and ignores the others; main checks after the first
   roundtrip that all three arrived. */
static void on_registry_global(void *data, struct wl_registry *registry, uint32_t name, const char *interface,
                               uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(interface, wl_compositor_interface.name) == 0) {
    compositor = wl_registry_bind(registry, name, &wl_compositor_interface, 4);
  } else if (strcmp(interface, wl_shm_interface.name) == 0) {
    shm = wl_registry_bind(registry, name, &wl_shm_interface, 1);
  } else if (strcmp(interface, xdg_wm_base_interface.name) == 0) {
    wm_base = wl_registry_bind(registry, name, &xdg_wm_base_interface, 1);
  }
}

static void on_registry_remove(void *data, struct wl_registry *registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {on_registry_global, on_registry_remove};

static void on_ping(void *data, struct xdg_wm_base *base, uint32_t serial) {
  (void)data;
  /* Answers the compositor's liveness ping; without the pong the window can be treated as
     unresponsive. */
  xdg_wm_base_pong(base, serial);
}

static const struct xdg_wm_base_listener wm_base_listener = {on_ping};

static void on_surface_configure(void *data, struct xdg_surface *surface, uint32_t serial) {
  (void)data;
  /* The configure must be acknowledged before the surface's first commit with a buffer; main waits
     for this flag before drawing. */
  xdg_surface_ack_configure(surface, serial);
  configured = 1;
}

static const struct xdg_surface_listener surface_listener = {on_surface_configure};

static void on_toplevel_configure(void *data, struct xdg_toplevel *toplevel, int32_t w, int32_t h,
                                  struct wl_array *states) {
  (void)data;
  (void)toplevel;
  (void)states;
  /* A 0 x 0 size leaves the choice to the client, so it is ignored and main keeps waiting for a
     real fullscreen size. */
  if (w > 0 && h > 0) {
    configured_width = w;
    configured_height = h;
  }
}

static void on_toplevel_close(void *data, struct xdg_toplevel *toplevel) {
  (void)data;
  (void)toplevel;
}

static const struct xdg_toplevel_listener toplevel_listener = {.configure = on_toplevel_configure,
                                                               .close = on_toplevel_close};

/* data is the struct buffer passed to wl_buffer_add_listener in make_buffers. */
static void on_buffer_release(void *data, struct wl_buffer *wl) {
  (void)wl;
  ((struct buffer *)data)->busy = 0;
}

static const struct wl_buffer_listener buffer_listener = {on_buffer_release};

static uint32_t pixel(uint8_t r, uint8_t g, uint8_t b) {
  /* Builds an XRGB8888 word with bytes X, R, G, B from high to low, and the unused top byte set.
     Red 220,40,40 gives 0xFFDC2828. */
  return 0xFF000000u | (uint32_t)r << 16 | (uint32_t)g << 8 | b;
}

static uint32_t base_colour(int x, int y) {
  if (picture != NULL) {
    /* Outside the picture's own size the pixel is grey; the picture is never scaled. */
    if (x < picture_width && y < picture_height) {
      const uint8_t *p = picture + ((size_t)y * picture_width + x) * 3;
      return pixel(p[0], p[1], p[2]);
    }
    return pixel(128, 128, 128);
  }
  /* The quarters split at half the buffer size. With width 1025, width/2 is 512, so columns 0..511
     are left and 512..1024 right, and an odd size gives the extra column or row to the right or
     bottom half. */
  const int right = x >= width / 2, bottom = y >= height / 2;
  if (!right && !bottom) return pixel(220, 40, 40);
  if (right && !bottom) return pixel(40, 180, 60);
  if (!right && bottom) return pixel(40, 80, 220);
  return pixel(230, 210, 40);
}

/* Overwrites the bottom-left TICKER_SIDE square in place: phase 1 is white and phase 0 is black. */
static void draw_ticker(struct buffer *buffer, int phase) {
  const uint32_t colour = phase ? pixel(255, 255, 255) : pixel(0, 0, 0);
  for (int y = height - TICKER_SIDE; y < height; ++y) {
    for (int x = 0; x < TICKER_SIDE; ++x) buffer->pixels[(size_t)y * width + x] = colour;
  }
}

/* Both buffers live in one memfd of twice the frame size. For 1920x1080 the stride is 7680 bytes,
   a frame is 8294400 bytes, the file is 16588800 bytes and the second buffer starts at offset
   8294400. Both buffers get the full base picture here, so later ticks only redraw the square. */
static void make_buffers(void) {
  const size_t stride = (size_t)width * 4, size = stride * height;
  int fd = memfd_create("colour-window", MFD_CLOEXEC);
  if (fd < 0) die("memfd_create");
  if (ftruncate(fd, (off_t)(size * 2)) != 0) die("ftruncate");
  uint8_t *memory = mmap(NULL, size * 2, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (memory == MAP_FAILED) die("mmap");
  struct wl_shm_pool *pool = wl_shm_create_pool(shm, fd, (int32_t)(size * 2));
  for (int i = 0; i < 2; ++i) {
    buffers[i].pixels = (uint32_t *)(memory + size * i);
    buffers[i].wl =
        wl_shm_pool_create_buffer(pool, (int32_t)(size * i), width, height, (int32_t)stride, WL_SHM_FORMAT_XRGB8888);
    wl_buffer_add_listener(buffers[i].wl, &buffer_listener, &buffers[i]);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) buffers[i].pixels[(size_t)y * width + x] = base_colour(x, y);
    }
  }
  /* The wl_buffers stay usable after their pool object is destroyed, and the mapping stays in this
     process, so neither the pool nor this fd is needed any more. */
  wl_shm_pool_destroy(pool);
  close(fd);
}

static void read_picture(const char *file) {
  FILE *in = fopen(file, "rb");
  if (in == NULL) die(file);
  int max = 0;
  /* The header is P6, width, height and maxval, and maxval must be 255. fgetc consumes the single
     whitespace byte after the header, so fread starts at the first pixel. */
  if (fscanf(in, "P6 %d %d %d", &picture_width, &picture_height, &max) != 3 || max != 255 || fgetc(in) == EOF) {
    fprintf(stderr, "colour_window: %s is not a binary 8-bit PPM\n", file);
    exit(1);
  }
  const size_t size = (size_t)picture_width * picture_height * 3;
  picture = malloc(size);
  if (picture == NULL || fread(picture, 1, size, in) != size) die("reading the picture");
  fclose(in);
}

static long long now_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  /* CLOCK_MONOTONIC keeps the ticks steady across wall-clock changes. */
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

int main(int argc, char **argv) {
  int tick_ms = 100;
  /* Each option takes one value; an unknown option or a missing value prints the usage and exits
     with 2. */
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--picture") == 0 && i + 1 < argc) {
      read_picture(argv[++i]);
    } else if (strcmp(argv[i], "--tick-ms") == 0 && i + 1 < argc) {
      tick_ms = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: colour_window [--picture FILE.ppm] [--tick-ms N]\n");
      return 2;
    }
  }
  struct wl_display *display = wl_display_connect(NULL);
  if (display == NULL) die("cannot connect to the Wayland display");
  struct wl_registry *registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  /* The roundtrip lets the compositor announce its globals, so the three pointers are either set
     or still null at the check below. */
  wl_display_roundtrip(display);
  if (compositor == NULL || shm == NULL || wm_base == NULL) {
    fprintf(stderr, "colour_window: the compositor lacks wl_compositor, wl_shm or xdg_wm_base\n");
    return 1;
  }
  xdg_wm_base_add_listener(wm_base, &wm_base_listener, NULL);
  struct wl_surface *surface = wl_compositor_create_surface(compositor);
  struct xdg_surface *xdg = xdg_wm_base_get_xdg_surface(wm_base, surface);
  xdg_surface_add_listener(xdg, &surface_listener, NULL);
  struct xdg_toplevel *toplevel = xdg_surface_get_toplevel(xdg);
  xdg_toplevel_add_listener(toplevel, &toplevel_listener, NULL);
  xdg_toplevel_set_title(toplevel, "colour window");
  xdg_toplevel_set_fullscreen(toplevel, NULL);
  /* This first commit carries no buffer; it asks for the initial configure that the loop below
     waits for. */
  wl_surface_commit(surface);
  /* Both handlers run from dispatch. The loop ends only once the configure was acknowledged and a
     positive size arrived. */
  while (!configured || configured_width == 0) {
    if (wl_display_dispatch(display) < 0) die("Wayland connection");
  }
  width = configured_width;
  height = configured_height;
  make_buffers();
  int phase = 0, current = 0;
  draw_ticker(&buffers[current], phase);
  wl_surface_attach(surface, buffers[current].wl, 0, 0);
  wl_surface_damage_buffer(surface, 0, 0, width, height);
  /* The buffer stays busy until the compositor releases it; current keeps naming the buffer on
     screen. */
  buffers[current].busy = 1;
  wl_surface_commit(surface);
  /* The roundtrip makes sure the compositor has received the commit before "shown" is printed for
     the test to read. */
  wl_display_roundtrip(display);
  printf("shown %dx%d\n", width, height);
  fflush(stdout);

  /* From here the ticks follow a fixed schedule: next_tick moves on by tick_ms each time, however
     late the loop ran. */
  long long next_tick = now_ms() + tick_ms;
  while (1) {
    /* Queued requests are sent before the wait, because poll would otherwise block while commits
       sit in the client's buffer. */
    wl_display_flush(display);
    long long wait = next_tick - now_ms();
    struct pollfd waiting = {wl_display_get_fd(display), POLLIN, 0};
    /* The timeout is the time left until the next tick, or 0 when the tick is already due. EINTR
       simply goes round again. */
    if (poll(&waiting, 1, wait > 0 ? (int)wait : 0) < 0 && errno != EINTR) die("poll");
    if (waiting.revents & POLLIN) {
      if (wl_display_dispatch(display) < 0) die("Wayland connection");
    } else {
      /* With no input, events already read into the queue are still handled. */
      wl_display_dispatch_pending(display);
    }
    if (now_ms() < next_tick) continue;
    next_tick += tick_ms;
    const int next = 1 - current;
    if (buffers[next].busy) continue; /* the compositor still reads it: skip a tick */
    phase = !phase;
    draw_ticker(&buffers[next], phase);
    wl_surface_attach(surface, buffers[next].wl, 0, 0);
    /* Only the square is damaged, because outside it both buffers hold the same base picture. */
    wl_surface_damage_buffer(surface, 0, height - TICKER_SIDE, TICKER_SIDE, TICKER_SIDE);
    buffers[next].busy = 1;
    current = next;
    wl_surface_commit(surface);
  }
}
