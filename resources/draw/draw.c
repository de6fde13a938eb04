/* Draws the window icon, button images and menu icons with cairo and writes
 * them as RGBA PNG files into the folder given as the only argument. */
#include <cairo.h>
#include <cairo-svg.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Folder for both writers; it stays the current directory unless main replaces it before the first
   write. It points at the argument itself, not at a copy. */
static const char* out_dir = ".";

/* Draws one picture on a fresh context whose user space is w by h units. As it sees only the
   context, the same function serves PNG and SVG. */
typedef void (*draw_fn)(cairo_t* cr, int w, int h);

/* Takes 0xRRGGBB: 0x3fae3a gives 63, 174 and 58, each divided by 255. It replaces the current
   source, gradients included, and leaves the path alone. */
static void rgb(cairo_t* cr, unsigned hex, double a) {
  cairo_set_source_rgba(cr, ((hex >> 16) & 0xff) / 255.0, ((hex >> 8) & 0xff) / 255.0,
                        (hex & 0xff) / 255.0, a);
}

static void stop(cairo_pattern_t* p, double at, unsigned hex, double a) {
  cairo_pattern_add_color_stop_rgba(p, at, ((hex >> 16) & 0xff) / 255.0,
                                    ((hex >> 8) & 0xff) / 255.0, (hex & 0xff) / 255.0, a);
}

/* Appends to the current path, so the earlier one must already be filled or stroked away. The new
   sub-path keeps cairo from drawing a line from the previous point to the first arc; the straight
   sides come from cairo joining one arc to the next. The radius must not exceed half of the
   shorter side. */
static void round_rect(cairo_t* cr, double x, double y, double w, double h, double r) {
  cairo_new_sub_path(cr);
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

/* Both ends are in the user space in force at the call, so it belongs after any translate or
   rotate of the shape. Equal x values give a vertical gradient, equal y values a horizontal one.
   The path is untouched, so it may be called before or after building the shape. */
static void linear(cairo_t* cr, double x0, double y0, double x1, double y1, unsigned a,
                   unsigned b) {
  cairo_pattern_t* p = cairo_pattern_create_linear(x0, y0, x1, y1);
  stop(p, 0, a, 1);
  stop(p, 1, b, 1);
  cairo_set_source(cr, p);
  /* The context holds its own reference to the pattern, so ours can be dropped at once. */
  cairo_pattern_destroy(p);
}

static void write_png(const char* name, int w, int h, draw_fn fn) {
  /* A new ARGB32 surface is fully transparent, so whatever the function does not paint stays
     see-through in the PNG. */
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  cairo_t* cr = cairo_create(s);
  fn(cr, w, h);
  cairo_destroy(cr);
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", out_dir, name);
  /* Cairo keeps the first error in the surface, so a surface that could not be created is also
     caught here. The program then ends with status 1, and files written before stay in the folder. */
  if (cairo_surface_write_to_png(s, path) != CAIRO_STATUS_SUCCESS) {
    fprintf(stderr, "draw: cannot write %s\n", path);
    exit(1);
  }
  cairo_surface_destroy(s);
}

/* The menu and desktop icon at every size a theme looks for, and as a scalable drawing. */
static void write_svg(const char* name, int w, int h, draw_fn fn) {
  char path[4096];
  snprintf(path, sizeof path, "%s/%s", out_dir, name);
  cairo_surface_t* s = cairo_svg_surface_create(path, w, h);
  /* Must come before any drawing on the surface. */
  cairo_svg_surface_restrict_to_version(s, CAIRO_SVG_VERSION_1_1);
  cairo_t* cr = cairo_create(s);
  fn(cr, w, h);
  cairo_destroy(cr);
  /* Finishing writes out the rest of the file, so the status is meaningful only afterwards;
     checking it earlier would miss a failed write. */
  cairo_surface_finish(s);
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
    fprintf(stderr, "draw: cannot write %s\n", path);
    exit(1);
  }
  cairo_surface_destroy(s);
}

/* ---- window icon, drawn in a 100 x 100 box holding the disc ---- */

static void globe(cairo_t* cr, double cx, double cy, double r) {
  /* The saved state confines the clip set below; everything up to the matching restore is cut to
     the disc. */
  cairo_save(cr);
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  /* The inner circle sits up and to the left of the centre, which makes the light spot. For the
     monitor's globe (50, 32.5, radius 14) it is at (45.1, 27.6) with radius 1.4. */
  cairo_pattern_t* sea = cairo_pattern_create_radial(cx - r * 0.35, cy - r * 0.35, r * 0.1, cx, cy, r);
  stop(sea, 0, 0x5fb4ff, 1);
  stop(sea, 1, 0x1457b8, 1);
  cairo_set_source(cr, sea);
  cairo_pattern_destroy(sea);
  /* The path is kept because the clip needs the same circle. */
  cairo_fill_preserve(cr);
  cairo_clip(cr);

  /* continents in unit globe coordinates */
  rgb(cr, 0x3fae3a, 1);
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  /* From here 1 means the globe's radius, so the outlines fit a globe of any size. Both outlines
     gather in one path, which survives the restore and is filled once. */
  cairo_scale(cr, r, r);
  cairo_move_to(cr, -0.75, -0.55);
  cairo_curve_to(cr, -0.45, -0.85, -0.05, -0.75, 0.0, -0.45);
  cairo_curve_to(cr, 0.05, -0.2, -0.25, -0.15, -0.3, 0.05);
  cairo_curve_to(cr, -0.35, 0.3, -0.1, 0.45, -0.2, 0.8);
  cairo_curve_to(cr, -0.45, 0.6, -0.5, 0.3, -0.6, 0.1);
  cairo_curve_to(cr, -0.8, -0.05, -0.95, -0.3, -0.75, -0.55);
  cairo_close_path(cr);
  cairo_move_to(cr, 0.25, -0.75);
  cairo_curve_to(cr, 0.55, -0.8, 0.9, -0.5, 0.95, -0.2);
  cairo_curve_to(cr, 0.75, -0.1, 0.6, 0.05, 0.65, 0.35);
  cairo_curve_to(cr, 0.5, 0.55, 0.3, 0.4, 0.25, 0.15);
  cairo_curve_to(cr, 0.2, -0.1, 0.4, -0.3, 0.25, -0.45);
  cairo_curve_to(cr, 0.15, -0.55, 0.1, -0.7, 0.25, -0.75);
  cairo_close_path(cr);
  cairo_restore(cr);
  cairo_fill(cr);

  /* meridians and parallels */
  rgb(cr, 0xffffff, 0.55);
  cairo_set_line_width(cr, r * 0.07);
  for (int i = -1; i <= 1; ++i) {
    /* Half the chord at that height: for i = 1 or -1 it is r * sqrt(0.75), about 12.1 for r = 14,
       and for i = 0 the full radius. The lines thus end on the rim. */
    double y = cy + i * r * 0.5, half = r * sqrt(1 - 0.25 * i * i);
    cairo_move_to(cr, cx - half, y);
    cairo_line_to(cr, cx + half, y);
    cairo_stroke(cr);
  }
  cairo_move_to(cr, cx, cy - r);
  cairo_line_to(cr, cx, cy + r);
  cairo_stroke(cr);
  cairo_save(cr);
  cairo_translate(cr, cx, cy);
  /* Squeezes the circle into an ellipse half as wide for the two curved meridians. The scale is
     undone before the stroke; otherwise the line itself would be thinner at the sides. */
  cairo_scale(cr, 0.5, 1);
  cairo_arc(cr, 0, 0, r, 0, 2 * M_PI);
  cairo_restore(cr);
  cairo_stroke(cr);
  /* Drops the clip, without which the outer half of the rim's line would be cut away. */
  cairo_restore(cr);

  /* rim and shine */
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  rgb(cr, 0x0b3a7a, 1);
  cairo_set_line_width(cr, r * 0.08);
  cairo_stroke(cr);
}

/* Painted back to front: the bezel, which reaches down to 55.5, hides the top of the stand that
   starts at 54. Expects the 100 x 100 space set up by app_motif. */
static void monitor(cairo_t* cr) {
  /* stand */
  linear(cr, 0, 54, 0, 63, 0x9aa4b0, 0x6b7684);
  cairo_move_to(cr, 45, 54);
  cairo_line_to(cr, 55, 54);
  cairo_line_to(cr, 57, 61.5);
  cairo_line_to(cr, 43, 61.5);
  cairo_close_path(cr);
  cairo_fill(cr);
  round_rect(cr, 35, 60.5, 30, 3.8, 1.8);
  linear(cr, 0, 60.5, 0, 64.3, 0xc8ced6, 0x7d8794);
  cairo_fill(cr);

  /* bezel */
  round_rect(cr, 19, 10.5, 62, 45, 4);
  linear(cr, 0, 10.5, 0, 55.5, 0xf2f4f7, 0xb9c1cb);
  cairo_fill_preserve(cr);
  rgb(cr, 0x3e4957, 1);
  cairo_set_line_width(cr, 1.4);
  cairo_stroke(cr);

  /* screen */
  cairo_rectangle(cr, 23.5, 15, 53, 35);
  linear(cr, 0, 15, 0, 50, 0xd7f0ff, 0x8cc8f2);
  cairo_fill_preserve(cr);
  rgb(cr, 0x4a5666, 1);
  cairo_set_line_width(cr, 0.9);
  cairo_stroke(cr);

  /* (50, 32.5) is the middle of the screen rectangle, and radius 14 leaves 3.5 units free above
     and below. */
  globe(cr, 50, 32.5, 14);

  /* power light */
  cairo_arc(cr, 76, 52.9, 1.0, 0, 2 * M_PI);
  rgb(cr, 0x36c24a, 1);
  cairo_fill(cr);
}

static void book(cairo_t* cr) {
  /* cover under the pages */
  cairo_move_to(cr, 50, 84);
  cairo_curve_to(cr, 42, 81, 32, 81, 22, 83);
  cairo_line_to(cr, 24, 67);
  cairo_line_to(cr, 76, 67);
  cairo_line_to(cr, 78, 83);
  cairo_curve_to(cr, 68, 81, 58, 81, 50, 84);
  cairo_close_path(cr);
  rgb(cr, 0xb3261e, 1);
  cairo_fill_preserve(cr);
  rgb(cr, 0x5c1410, 1);
  cairo_set_line_width(cr, 1.0);
  /* There is no save here, so round joins stay in force for the shapes drawn after the book. */
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);

  /* two pages curving up from the spine */
  for (int side = -1; side <= 1; side += 2) {
    /* `side` mirrors one set of numbers about the spine at x = 50: the outer edge is at 25 for the
       left page and 75 for the right. The gradient runs from the spine outwards, so both pages are
       darker in the middle. */
    double o = 50 + side * 25; /* outer edge x */
    cairo_move_to(cr, 50, 70);
    cairo_curve_to(cr, 50 + side * 8, 66, 50 + side * 17, 65, o, 67.5);
    cairo_line_to(cr, o - side * 0.5, 81);
    cairo_curve_to(cr, 50 + side * 17, 78.5, 50 + side * 8, 79, 50, 82.5);
    cairo_close_path(cr);
    linear(cr, 50, 0, o, 0, 0xd9d6cc, 0xffffff);
    cairo_fill_preserve(cr);
    rgb(cr, 0x6d6a63, 1);
    cairo_set_line_width(cr, 0.8);
    cairo_stroke(cr);

    /* lines of text */
    rgb(cr, 0x8a8fa0, 1);
    cairo_set_line_width(cr, 0.9);
    for (int k = 0; k < 3; ++k) {
      /* Three lines at 70.3, 73.5 and 76.7. They start 4 units from the spine and end 3.5 units
         before the outer edge. */
      double y = 70.3 + k * 3.2;
      cairo_move_to(cr, 50 + side * 4, y + 0.4);
      cairo_curve_to(cr, 50 + side * 9, y - 1.6, 50 + side * 15, y - 2.2, o - side * 3.5, y - 0.6);
      cairo_stroke(cr);
    }
  }
}

static void glasses(cairo_t* cr) {
  const double ly = 76.5, r = 5.2, lx = 41.5, rx = 57.5;
  /* tinted lenses */
  for (int i = 0; i < 2; ++i) {
    cairo_save(cr);
    cairo_translate(cr, i ? rx : lx, ly);
    /* Flattens the lens to 82 percent of its height, 4.26 instead of 5.2 from the centre. The
       restore comes before the stroke to keep the frame evenly thick. */
    cairo_scale(cr, 1, 0.82);
    cairo_arc(cr, 0, 0, r, 0, 2 * M_PI);
    cairo_restore(cr);
    rgb(cr, 0x9fd3ff, 0.45);
    cairo_fill_preserve(cr);
    rgb(cr, 0x1b1b22, 1);
    cairo_set_line_width(cr, 1.6);
    cairo_stroke(cr);
  }
  /* bridge */
  cairo_move_to(cr, lx + r - 0.3, ly - 1.2);
  /* Runs from x = 46.4 to 52.6, reaching 0.3 into each lens so no gap shows. The two control
     points are fixed numbers, so moving the lenses means changing them as well. */
  cairo_curve_to(cr, 47.5, ly - 3.6, 51.5, ly - 3.6, rx - r + 0.3, ly - 1.2);
  cairo_set_line_width(cr, 1.4);
  cairo_stroke(cr);
  /* folded temples */
  cairo_set_line_width(cr, 1.2);
  cairo_move_to(cr, lx - r, ly - 1.5);
  cairo_line_to(cr, lx - r + 2, ly - 4.5);
  cairo_line_to(cr, lx + 2, ly - 5.2);
  cairo_move_to(cr, rx + r, ly - 1.5);
  cairo_line_to(cr, rx + r - 2, ly - 4.5);
  cairo_line_to(cr, rx - 2, ly - 5.2);
  cairo_stroke(cr);
}

static void pencil(cairo_t* cr) {
  cairo_save(cr);
  cairo_translate(cr, 80, 72);
  /* With y pointing down, a negative angle lifts the +x end: the eraser lands at the upper right
     and the tip near (68.6, 90.2). */
  cairo_rotate(cr, -58 * M_PI / 180);
  /* body along +x from -16 to 12, tip at -21 */
  const double hw = 2.6;
  /* The body spans -15 to 12, then the ferrule reaches 15 and the eraser 18.6; the tip is at
     -21.5. The outline below repeats these ends and must follow any change to them. */
  cairo_rectangle(cr, -15, -hw, 27, 2 * hw);
  linear(cr, 0, -hw, 0, hw, 0xffd54a, 0xe09a10);
  cairo_fill(cr);
  rgb(cr, 0xb07800, 0.9);
  cairo_set_line_width(cr, 0.5);
  cairo_move_to(cr, -15, 0);
  cairo_line_to(cr, 12, 0);
  cairo_stroke(cr);
  /* ferrule and eraser */
  cairo_rectangle(cr, 12, -hw, 3, 2 * hw);
  linear(cr, 0, -hw, 0, hw, 0xe6e9ee, 0x8d96a3);
  cairo_fill(cr);
  round_rect(cr, 15, -hw, 3.6, 2 * hw, 1.2);
  rgb(cr, 0xf08a9a, 1);
  cairo_fill(cr);
  /* sharpened wood and lead */
  cairo_move_to(cr, -15, -hw);
  cairo_line_to(cr, -21.5, 0);
  cairo_line_to(cr, -15, hw);
  cairo_close_path(cr);
  rgb(cr, 0xf1cf9c, 1);
  cairo_fill(cr);
  /* The lead fills the end of the wooden cone: at x = -19.2 the cone is about 0.92 to each side,
     and the lead 0.9. */
  cairo_move_to(cr, -19.2, -0.9);
  cairo_line_to(cr, -21.5, 0);
  cairo_line_to(cr, -19.2, 0.9);
  cairo_close_path(cr);
  rgb(cr, 0x333333, 1);
  cairo_fill(cr);
  /* outline */
  cairo_move_to(cr, -21.5, 0);
  cairo_line_to(cr, -15, -hw);
  cairo_line_to(cr, 17.4, -hw);
  cairo_arc(cr, 17.4, -hw + 1.2, 1.2, -M_PI / 2, 0);
  cairo_arc(cr, 17.4, hw - 1.2, 1.2, 0, M_PI / 2);
  cairo_line_to(cr, -15, hw);
  cairo_close_path(cr);
  rgb(cr, 0x4a3300, 1);
  cairo_set_line_width(cr, 0.8);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
  cairo_restore(cr);
}

static void app_motif(cairo_t* cr, int w, int h) {
  /* The shorter side sets the scale, so the motif stays round and centred on any canvas. For 96 x
     89 the scale is 0.89, and 3.5 pixels stay empty at left and right. */
  double d = (w < h ? w : h);
  cairo_translate(cr, w / 2.0, h / 2.0);
  cairo_scale(cr, d / 100.0, d / 100.0);
  /* Moves the middle of the 100 x 100 box to the canvas centre. These transforms are not undone,
     so the function needs a context of its own, as both writers give it. */
  cairo_translate(cr, -50, -50);

  /* The radius with half the line width comes to 49.8, so the border just fits the box. */
  cairo_arc(cr, 50, 50, 49.2, 0, 2 * M_PI);
  cairo_pattern_t* p = cairo_pattern_create_radial(36, 28, 4, 50, 50, 52);
  stop(p, 0, 0x3a6fcf, 1);
  stop(p, 1, 0x0b1d4f, 1);
  cairo_set_source(cr, p);
  cairo_pattern_destroy(p);
  cairo_fill_preserve(cr);
  rgb(cr, 0x07132f, 1);
  cairo_set_line_width(cr, 1.2);
  cairo_stroke(cr);
  cairo_arc(cr, 50, 50, 47, 0, 2 * M_PI);
  rgb(cr, 0x6f9be8, 0.35);
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);

  /* The order is the stacking: the glasses lie on the book's pages, and the pencil crosses on top. */
  monitor(cr);
  book(cr);
  glasses(cr);
  pencil(cr);
}

/* ---- button images ---- */

static void server_image(cairo_t* cr, int w, int h) {
  (void)w;
  (void)h;
  /* tower */
  round_rect(cr, 3.5, 1.5, 15, 27, 2);
  linear(cr, 3.5, 0, 18.5, 0, 0xd5d9de, 0x8e959e);
  cairo_fill_preserve(cr);
  rgb(cr, 0x3f454d, 1);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  /* drive bays */
  for (int i = 0; i < 3; ++i) {
    cairo_rectangle(cr, 6, 4.5 + i * 4, 10, 2.5);
    rgb(cr, 0x5d646d, 1);
    cairo_fill(cr);
    /* A lighter strip one unit high over the top of each bay, which must be painted after the bay
       itself. */
    cairo_rectangle(cr, 6, 4.5 + i * 4, 10, 1);
    rgb(cr, 0x7c848e, 1);
    cairo_fill(cr);
  }
  cairo_arc(cr, 7, 24.5, 1.2, 0, 2 * M_PI);
  rgb(cr, 0x2fd04a, 1);
  cairo_fill(cr);

  /* database cylinder in front */
  const double x0 = 15.5, x1 = 29.5, top = 13.5, bot = 26.5, ry = 2.6;
  const double cx = (x0 + x1) / 2, rx = (x1 - x0) / 2;
  cairo_save(cr);
  cairo_new_path(cr);
  cairo_move_to(cr, x0, top);
  cairo_line_to(cr, x0, bot);
  cairo_save(cr);
  cairo_translate(cr, cx, bot);
  cairo_scale(cr, rx, ry);
  /* Going from pi to 0 in the negative direction passes through the lowest point, as y points
     down, so the bottom bulges outwards. The arc begins at (x0, bot) and ends at (x1, bot),
     joining the two sides. */
  cairo_arc_negative(cr, 0, 0, 1, M_PI, 0);
  cairo_restore(cr);
  cairo_line_to(cr, x1, top);
  cairo_close_path(cr);
  linear(cr, x0, 0, x1, 0, 0x5aa9ff, 0x0f4fae);
  cairo_fill_preserve(cr);
  rgb(cr, 0x0a2f6b, 1);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  /* bands */
  for (int i = 1; i <= 2; ++i) {
    /* Divides the side into three equal parts, at about y = 17.8 and 22.2. Each band repeats the
       curve of the bottom edge. */
    double y = top + i * (bot - top) / 3;
    cairo_save(cr);
    cairo_translate(cr, cx, y);
    cairo_scale(cr, rx, ry);
    cairo_arc_negative(cr, 0, 0, 1, M_PI, 0);
    cairo_restore(cr);
    rgb(cr, 0x0a2f6b, 0.8);
    cairo_set_line_width(cr, 0.8);
    cairo_stroke(cr);
  }
  /* top face */
  cairo_save(cr);
  /* Drawn last, so that the ellipse covers the straight line that closes the side's outline at the
     top. */
  cairo_translate(cr, cx, top);
  cairo_scale(cr, rx, ry);
  cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
  cairo_restore(cr);
  rgb(cr, 0xa9d3ff, 1);
  cairo_fill_preserve(cr);
  rgb(cr, 0x0a2f6b, 1);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_restore(cr);
}

/* Uses fixed coordinates for a 32 x 30 canvas and ignores the size it is given. The lid comes last
   because it hides the lower end of the handle and the upper edge of the body. */
static void bin_image(cairo_t* cr, int w, int h) {
  (void)w;
  (void)h;
  /* body */
  cairo_move_to(cr, 7.5, 8.5);
  cairo_line_to(cr, 24.5, 8.5);
  cairo_line_to(cr, 22.5, 27);
  cairo_curve_to(cr, 22.3, 28, 21.8, 28.5, 21, 28.5);
  cairo_line_to(cr, 11, 28.5);
  cairo_curve_to(cr, 10.2, 28.5, 9.7, 28, 9.5, 27);
  cairo_close_path(cr);
  linear(cr, 7.5, 0, 24.5, 0, 0xffe45c, 0xe0a800);
  cairo_fill_preserve(cr);
  rgb(cr, 0x8a6100, 1);
  cairo_set_line_width(cr, 1);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_stroke(cr);
  /* ribs */
  rgb(cr, 0xa87a00, 0.9);
  cairo_set_line_width(cr, 1.2);
  for (int i = -1; i <= 1; ++i) {
    /* The ribs follow the taper of the body: their tops are 4 units apart and their feet 3.4. */
    cairo_move_to(cr, 16 + i * 4, 11.5);
    cairo_line_to(cr, 16 + i * 3.4, 25.5);
    cairo_stroke(cr);
  }
  /* handle */
  round_rect(cr, 12.5, 2.5, 7, 4, 1.5);
  rgb(cr, 0x8a6100, 1);
  cairo_set_line_width(cr, 1.4);
  cairo_stroke(cr);
  /* lid */
  round_rect(cr, 5.5, 5.5, 21, 3.5, 1.2);
  linear(cr, 0, 5.5, 0, 9, 0xfff08a, 0xe6b000);
  cairo_fill_preserve(cr);
  rgb(cr, 0x8a6100, 1);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

static void client_image(cairo_t* cr, int w, int h) {
  /* On the 32 x 30 canvas the rim's line reaches exactly 15 from the centre, touching the top and
     bottom edges. */
  const double cx = w / 2.0, cy = h / 2.0, r = 14.5;
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  cairo_pattern_t* p = cairo_pattern_create_radial(cx - 5, cy - 6, 1, cx, cy, r);
  stop(p, 0, 0x3fd0c8, 1);
  stop(p, 1, 0x0e7f86, 1);
  cairo_set_source(cr, p);
  cairo_pattern_destroy(p);
  cairo_fill_preserve(cr);
  cairo_save(cr);
  /* The shoulders run down to cy + 16, beyond the disc, and the clip cuts them along its edge. It
     keeps the circle as the path, so a new path has to be started before the shoulders. */
  cairo_clip_preserve(cr);
  /* shoulders */
  cairo_new_path(cr);
  cairo_move_to(cr, cx - 12, cy + 16);
  cairo_curve_to(cr, cx - 12, cy + 4, cx - 8, cy + 2, cx, cy + 2);
  cairo_curve_to(cr, cx + 8, cy + 2, cx + 12, cy + 4, cx + 12, cy + 16);
  cairo_close_path(cr);
  rgb(cr, 0xffffff, 1);
  cairo_fill(cr);
  /* collar notch and tie */
  cairo_move_to(cr, cx - 3, cy + 2);
  cairo_line_to(cr, cx, cy + 5.5);
  cairo_line_to(cr, cx + 3, cy + 2);
  cairo_close_path(cr);
  rgb(cr, 0x0e6a72, 1);
  cairo_fill(cr);
  cairo_move_to(cr, cx - 1.3, cy + 5);
  cairo_line_to(cr, cx + 1.3, cy + 5);
  cairo_line_to(cr, cx + 0.9, cy + 6.8);
  cairo_line_to(cr, cx + 2.2, cy + 11.5);
  cairo_line_to(cr, cx, cy + 14);
  cairo_line_to(cr, cx - 2.2, cy + 11.5);
  cairo_line_to(cr, cx - 0.9, cy + 6.8);
  cairo_close_path(cr);
  rgb(cr, 0x0b4f57, 1);
  cairo_fill(cr);
  /* Ends the clip before the rim, which lies half outside it and would otherwise lose its outer
     half. */
  cairo_restore(cr);
  /* head */
  cairo_arc(cr, cx, cy - 5, 5.2, 0, 2 * M_PI);
  rgb(cr, 0xffffff, 1);
  cairo_fill(cr);
  /* rim */
  cairo_arc(cr, cx, cy, r, 0, 2 * M_PI);
  rgb(cr, 0x08575d, 1);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
}

static void add_image(cairo_t* cr, int w, int h) {
  /* The same centre serves both axes, so the canvas must be square; the bars' fixed numbers also
     fit only a width of 24, where the centre is 12. */
  const double c = w / 2.0, r = 11;
  (void)h;
  cairo_arc(cr, c, c, r, 0, 2 * M_PI);
  cairo_pattern_t* p = cairo_pattern_create_radial(c - 4, c - 4, 1, c, c, r);
  stop(p, 0, 0x6fde5a, 1);
  stop(p, 1, 0x1f8f24, 1);
  cairo_set_source(cr, p);
  cairo_pattern_destroy(p);
  cairo_fill_preserve(cr);
  rgb(cr, 0x13601a, 1);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  rgb(cr, 0xffffff, 1);
  cairo_rectangle(cr, 10, 5.5, 4, 13);
  cairo_rectangle(cr, 5.5, 10, 13, 4);
  /* Both bars are filled as one path. They run in the same direction, so under cairo's default
     winding rule their overlap stays solid. */
  cairo_fill(cr);
}

/* ---- menu icons, 10 x 10 ---- */

static const unsigned menu_blue = 0x1a62c8;

/* The glyphs are set pixel by pixel: at this size a stroked outline only blurs. */
static void pixels(cairo_t* cr, const char* const rows[], int top, int left) {
  /* The list of rows must end with NULL, or the loop runs past it. '#' sets a pixel and any other
     character leaves it blank. Whole coordinates keep the squares on pixel borders, so their edges
     stay sharp. The caller sets the colour first and leaves no path behind. */
  for (int y = 0; rows[y]; ++y)
    for (int x = 0; rows[y][x]; ++x)
      if (rows[y][x] == '#') cairo_rectangle(cr, left + x, top + y, 1, 1);
  cairo_fill(cr);
}

static void info_icon(cairo_t* cr, int w, int h) {
  (void)w;
  (void)h;
  cairo_arc(cr, 5, 5, 4.9, 0, 2 * M_PI);
  rgb(cr, menu_blue, 1);
  cairo_fill(cr);
  static const char* const letter[] = {"##", "..", "##", "##", "##", "##", NULL};
  rgb(cr, 0xffffff, 1);
  /* Six rows from y = 2 and two columns from x = 4 put the letter's centre at (5, 5), the middle
     of the disc. */
  pixels(cr, letter, 2, 4);
}

static void ring(cairo_t* cr) {
  /* The line's outer edge is at 4.95, just inside the 10 x 10 canvas. */
  cairo_arc(cr, 5, 5, 4.45, 0, 2 * M_PI);
  rgb(cr, menu_blue, 1);
  cairo_set_line_width(cr, 1.0);
  cairo_stroke(cr);
}

static void help_icon(cairo_t* cr, int w, int h) {
  (void)w;
  (void)h;
  static const char* const mark[] = {".##.", "#..#", "..#.", "..#.", "....", "..#.", NULL};
  ring(cr);
  rgb(cr, menu_blue, 1);
  pixels(cr, mark, 2, 3);
}

static void terminal_icon(cairo_t* cr, int w, int h) {
  (void)w;
  (void)h;
  cairo_save(cr);
  /* The band is cut at radius 4.0, slightly under the ring's inner edge at 3.95, so no gap shows
     between them. The clip must be gone before the ring is drawn, or most of the ring would
     vanish. */
  cairo_arc(cr, 5, 5, 4.0, 0, 2 * M_PI);
  cairo_clip(cr);
  cairo_rectangle(cr, 0, 4, 10, 2);
  rgb(cr, menu_blue, 0.4);
  cairo_fill(cr);
  cairo_restore(cr);
  ring(cr);
}

static void check_icon(cairo_t* cr, int w, int h) {
  (void)w;
  (void)h;
  static const char* const mark[] = {".....#", "....#.", "#..#..", ".##...", NULL};
  ring(cr);
  rgb(cr, menu_blue, 1);
  pixels(cr, mark, 3, 2);
}

int main(int argc, char** argv) {
  /* The folder must already exist, as nothing here creates it. The first file that cannot be
     written ends the run. */
  if (argc > 1) out_dir = argv[1];
  write_png("WindowIcon.png", 96, 89, app_motif);
  static const int app_sizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
  for (size_t i = 0; i < sizeof app_sizes / sizeof app_sizes[0]; i++) {
    char name[32];
    /* The longest name, "app-256.png", takes 12 of the 32 bytes with its terminator. */
    snprintf(name, sizeof name, "app-%d.png", app_sizes[i]);
    write_png(name, app_sizes[i], app_sizes[i], app_motif);
  }
  write_svg("app.svg", 128, 128, app_motif);
  /* The sizes from here on belong to the fixed coordinates in the drawing functions: changing one
     alone would crop the picture or leave it off centre. */
  write_png("ServerImage.png", 32, 30, server_image);
  write_png("BinImage.png", 32, 30, bin_image);
  write_png("ClientImage.png", 32, 30, client_image);
  write_png("AddImage.png", 24, 24, add_image);
  write_png("InfoIcon.png", 10, 10, info_icon);
  write_png("HelpIcon.png", 10, 10, help_icon);
  write_png("TerminalIcon.png", 10, 10, terminal_icon);
  write_png("CheckIcon.png", 10, 10, check_icon);
  return 0;
}
