/* The start-up baseline: bare GTK 2 building the main window's widget set and nothing else.
 * A fixed-size window, a menu bar of four entries with icons, five buttons with an image and a
 * caption, seven labels, two entries and three drawn shapes, with the same texts, fonts and
 * images as the program, placed at their design positions. No framework, no tooltips, no probes.
 */
#include <gtk/gtk.h>
#include <math.h>

/* An array declared without a bound has no sizeof here, so its length comes as a separate symbol
   and the two must be passed together. */
extern const unsigned char kServerImage[], kBinImage[], kClientImage[], kAddImage[];
extern const unsigned char kInfoIcon[], kHelpIcon[], kTerminalIcon[], kCheckIcon[];
extern const size_t kServerImageSize, kBinImageSize, kClientImageSize, kAddImageSize;
extern const size_t kInfoIconSize, kHelpIconSize, kTerminalIconSize, kCheckIconSize;

/* Decodes PNG bytes held in memory and returns a reference that the caller must release. */
static GdkPixbuf* Pixbuf(const unsigned char* png, size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", NULL);
  gdk_pixbuf_loader_write(loader, png, size, NULL);
  /* Closing tells the loader that no more data follows, which completes the decoding before the
     pixbuf is asked for. */
  gdk_pixbuf_loader_close(loader, NULL);
  /* The loader owns the pixbuf it hands out; without this extra reference the image would go away
     with the loader below. */
  GdkPixbuf* pixbuf = g_object_ref(gdk_pixbuf_loader_get_pixbuf(loader));
  g_object_unref(loader);
  return pixbuf;
}

/* The height is in pixels, whatever the screen's DPI: 13 becomes 13 * 1024 = 13312 Pango units.
   The first installed family of the list is used, and a NULL color keeps the theme's own. */
static void SetFont(GtkWidget* w, int height, gboolean bold, const char* color) {
  PangoFontDescription* desc = pango_font_description_from_string("PT Astra Fact, PT Sans, sans");
  pango_font_description_set_absolute_size(desc, height * PANGO_SCALE);
  pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  gtk_widget_modify_font(w, desc);
  pango_font_description_free(desc);
  if (color) {
    GdkColor c;
    gdk_color_parse(color, &c);
    gtk_widget_modify_fg(w, GTK_STATE_NORMAL, &c);
  }
}

static void Button(GtkWidget* fixed, int x, int y, int w, int h, const char* caption, int font,
                   gboolean bold, const char* color, const unsigned char* png, size_t size) {
  GtkWidget* button = gtk_button_new();
  /* Zero scale factors keep the image and caption at their natural size, centred, instead of
     stretching them over the whole button. */
  GtkWidget* align = gtk_alignment_new(0.5f, 0.5f, 0.0f, 0.0f);
  GtkWidget* row = gtk_hbox_new(FALSE, 4);
  GdkPixbuf* pixbuf = Pixbuf(png, size);
  GtkWidget* label = gtk_label_new(caption);
  gtk_box_pack_start(GTK_BOX(row), gtk_image_new_from_pixbuf(pixbuf), FALSE, FALSE, 0);
  /* The image widget holds its own reference by now, so the one from Pixbuf is given up here;
     dropping it before the widget exists would free the pixels. */
  g_object_unref(pixbuf);
  gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(align), row);
  gtk_container_add(GTK_CONTAINER(button), align);
  /* The font and color go on the label, because that child draws the caption; set on the button
     they would not reach it. */
  SetFont(label, font, bold, color);
  gtk_widget_set_size_request(button, w, h);
  gtk_fixed_put(GTK_FIXED(fixed), button, x, y);
}

/* No size is requested, so the label grows to fit its text and the line breaks in it. */
static void Label(GtkWidget* fixed, int x, int y, const char* text, int font, const char* color) {
  GtkWidget* label = gtk_label_new(text);
  gtk_misc_set_alignment(GTK_MISC(label), 0.0f, 0.0f);
  SetFont(label, font, FALSE, color);
  gtk_fixed_put(GTK_FIXED(fixed), label, x, y);
}

static void Entry(GtkWidget* fixed, int x, int y, int w, int h, gboolean enabled) {
  GtkWidget* entry = gtk_entry_new();
  gtk_entry_set_max_length(GTK_ENTRY(entry), 15);
  SetFont(entry, 21, FALSE, NULL);
  gtk_widget_set_sensitive(entry, enabled);
  gtk_widget_set_size_request(entry, w, h);
  gtk_fixed_put(GTK_FIXED(fixed), entry, x, y);
}

/* 0 rectangle, 1 ellipse, 2 circle */
static gboolean DrawShape(GtkWidget* area, GdkEventExpose* event, gpointer kind) {
  (void)event;
  GtkAllocation a;
  gtk_widget_get_allocation(area, &a);
  cairo_t* cr = gdk_cairo_create(gtk_widget_get_window(area));
  /* The drawing area has a window of its own, so coordinates start at 0,0 and only the width and
     height of the allocation matter. */
  double w = a.width, h = a.height;
  if (GPOINTER_TO_INT(kind) == 0) {
    /* The half-pixel inset puts a one-pixel outline exactly on whole pixels. For the 298 by 3 bar
       the path runs from y 0.5 to 2.5, so the outline fills the top and bottom rows and one red
       row stays between them. */
    cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
  } else {
    /* A 20 by 20 area gives radii of 9.5; half the outline's width brings that to 10, just
       touching the edge without being clipped. */
    double rx = (w - 1) / 2, ry = (h - 1) / 2;
    if (GPOINTER_TO_INT(kind) == 2) rx = ry = MIN(rx, ry);
    /* The ellipse is a unit circle under a scaled matrix. Restoring the matrix before stroking
       keeps the outline one pixel wide all round, while the path survives because it is not part
       of the saved state. */
    cairo_save(cr);
    cairo_translate(cr, w / 2, h / 2);
    cairo_scale(cr, rx, ry);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_restore(cr);
  }
  cairo_set_source_rgb(cr, 1, 0, 0);
  /* The path must be kept here, since the stroke below outlines the same shape; stroking second
     also keeps the outline on top of the fill. */
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_destroy(cr);
  return TRUE;
}

static void Shape(GtkWidget* fixed, int x, int y, int w, int h, int kind) {
  GtkWidget* area = gtk_drawing_area_new();
  gtk_widget_set_size_request(area, w, h);
  /* The kind travels inside the pointer value itself, so there is nothing to allocate or free for
     the handler. */
  g_signal_connect(area, "expose-event", G_CALLBACK(DrawShape), GINT_TO_POINTER(kind));
  gtk_fixed_put(GTK_FIXED(fixed), area, x, y);
}

static void MenuEntry(GtkWidget* bar, const char* caption, const unsigned char* png, size_t size) {
  GtkWidget* item = gtk_image_menu_item_new_with_label(caption);
  GdkPixbuf* pixbuf = Pixbuf(png, size);
  gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(item), gtk_image_new_from_pixbuf(pixbuf));
  g_object_unref(pixbuf);
  /* Without this the desktop's setting for menu images could hide the icon. */
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(item), TRUE);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), item);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Zorvan 1.23.6.5");
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  /* A window that can't be resized takes its size from its request, so this call is what fixes it
     at 330 by 530. */
  gtk_widget_set_size_request(window, 330, 530);
  gtk_window_move(GTK_WINDOW(window), 795, 85);
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_main_quit), NULL);

  GtkWidget* box = gtk_vbox_new(FALSE, 0);
  GtkWidget* bar = gtk_menu_bar_new();
  GtkWidget* fixed = gtk_fixed_new();
  gtk_box_pack_start(GTK_BOX(box), bar, FALSE, FALSE, 0);
  /* The menu bar keeps its natural height and the fixed area takes the rest, so all the positions
     below count from under the menu bar. */
  gtk_box_pack_start(GTK_BOX(box), fixed, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);

  MenuEntry(bar, "Справка", kInfoIcon, kInfoIconSize);
  MenuEntry(bar, "Помощь", kHelpIcon, kHelpIconSize);
  MenuEntry(bar, "Терминал", kTerminalIcon, kTerminalIconSize);
  MenuEntry(bar, "Проверка", kCheckIcon, kCheckIconSize);

  /* The columns share their outer edges with the wide entry and the bar: 170 + 144 = 314, the same
     as 16 + 298. */
  Button(fixed, 16, 88, 144, 40, "Сервер", 13, TRUE, NULL, kServerImage, kServerImageSize);
  Button(fixed, 170, 88, 144, 40, "Удаление", 13, TRUE, "red", kBinImage, kBinImageSize);
  Button(fixed, 17, 395, 144, 40, "Клиент", 13, TRUE, NULL, kClientImage, kClientImageSize);
  Button(fixed, 170, 395, 144, 40, "Удаление", 13, TRUE, "red", kBinImage, kBinImageSize);
  Button(fixed, 189, 160, 125, 40, "Добавить", 13, FALSE, NULL, kAddImage, kAddImageSize);

  Label(fixed, 16, 10,
        "Установка СЕРВЕРНОЙ части на \nкомпьютере учителя. После установки \n"
        "добавьте имена учетных записей в группу\nи перезагрузите компьютер",
        13, NULL);
  Label(fixed, 17, 247,
        "Установка КЛИЕНТСКОЙ части на \nкомпьютере обучающегося.\n"
        "Перед установкой задайте IP учителя\nи перезагрузите компьютер после",
        13, NULL);
  Label(fixed, 108, 472, "Zorvan 1.23.6.5", 11, "gray");
  Label(fixed, 17, 325, "IP-адрес компьютера учителя:", 13, NULL);
  Label(fixed, 16, 138, "Имя пользователя группы epoptes:", 13, NULL);
  Label(fixed, 16, 210, "Статус сервера:", 13, NULL);
  Label(fixed, 20, 445, "Статус клиента:", 13, NULL);

  Entry(fixed, 16, 345, 298, 40, TRUE);
  /* The account entry starts greyed out, and ends at 16 + 165 = 181, eight pixels short of the
     button beside it. */
  Entry(fixed, 16, 160, 165, 40, FALSE);

  Shape(fixed, 16, 237, 298, 3, 0);
  Shape(fixed, 142, 210, 20, 20, 1);
  /* In a square area the circle and the ellipse above come out alike, as both radii are already
     equal. */
  Shape(fixed, 142, 445, 20, 20, 2);

  /* Widgets are created hidden; one call on the finished tree shows them all, and the shapes are
     painted once the main loop handles their expose events. */
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
