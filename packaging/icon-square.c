/* Build-time helper for the package: writes IN scaled to fit, centred, on a
 * transparent SIZE x SIZE canvas, as the square PNG that the hicolor theme
 * expects. An input that already has that size is written unchanged. */
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: %s IN SIZE OUT\n", argv[0]);
    return 2;
  }
  const int size = atoi(argv[2]);
  if (size <= 0) {
    fprintf(stderr, "bad size %s\n", argv[2]);
    return 2;
  }
  GError *error = NULL;
  GdkPixbuf *in = gdk_pixbuf_new_from_file(argv[1], &error);
  if (!in) {
    fprintf(stderr, "%s: %s\n", argv[1], error->message);
    return 1;
  }
  const int w = gdk_pixbuf_get_width(in), h = gdk_pixbuf_get_height(in);
  if (w == size && h == size) {
    if (!gdk_pixbuf_save(in, argv[3], "png", &error, NULL)) {
      fprintf(stderr, "%s: %s\n", argv[3], error->message);
      return 1;
    }
    return 0;
  }
  GdkPixbuf *out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size);
  gdk_pixbuf_fill(out, 0x00000000);
  const double scale = (double)size / (w > h ? w : h);
  int sw = (int)(w * scale + 0.5), sh = (int)(h * scale + 0.5);
  if (sw > size) sw = size;
  if (sh > size) sh = size;
  const int x = (size - sw) / 2, y = (size - sh) / 2;
  gdk_pixbuf_composite(in, out, x, y, sw, sh, x, y, scale, scale,
                       GDK_INTERP_HYPER, 255);
  if (!gdk_pixbuf_save(out, argv[3], "png", &error, NULL)) {
    fprintf(stderr, "%s: %s\n", argv[3], error->message);
    return 1;
  }
  g_object_unref(out);
  g_object_unref(in);
  return 0;
}
