// The controls: image button, label, entry, shape, menu entry.
#include <gtk/gtk.h>

#include <cmath>

#include "toolkit/gtk_helpers.h"
#include "toolkit/toolkit.h"

namespace tk {

namespace {

// Widens 8-bit channels to GDK's 16-bit ones. Multiplying by 257 repeats the byte in both halves,
// so the ends of the range meet: 0 stays 0, 128 becomes 32896 and 255 becomes 65535.
GdkColor ToGdk(TColor c) {
  GdkColor g;
  g.pixel = 0;
  g.red = static_cast<guint16>(c.r * 257);
  g.green = static_cast<guint16>(c.g * 257);
  g.blue = static_cast<guint16>(c.b * 257);
  return g;
}

// Runs on the button's "realize" signal, because the event window that carries the cursor does not
// exist earlier. The window holds its own reference, so the one made here is released.
void SetHandCursor(GtkWidget* button, gpointer) {
  GdkWindow* events = gtk_button_get_event_window(GTK_BUTTON(button));
  if (!events) return;
  GdkCursor* hand = gdk_cursor_new_for_display(gtk_widget_get_display(button), GDK_HAND2);
  gdk_window_set_cursor(events, hand);
  gdk_cursor_unref(hand);
}

}  // namespace

// ---- TControl ----

TControl::TControl(TForm& owner, std::string name, GtkWidget* widget)
    : owner_(owner), name_(std::move(name)), widget_(widget) {
  // The default for controls that draw their own text. TBitBtn points this at its inner label and
  // TShape clears it, both after this constructor has run.
  fontTarget_ = widget;
  gtk_widget_set_name(widget_, name_.c_str());
  gtk_fixed_put(GTK_FIXED(owner_.fixed_), widget_, 0, 0);
  // The form keeps a plain pointer, in creation order, and nothing takes it out again: the control
  // has to live as long as the form lays out its controls.
  owner_.controls_.push_back(this);
}

TControl::~TControl() = default;

// Only records design values; Place scales them and moves the widget at the next Layout. An
// attachment or centring replaces left or top there, and a label ignores width and height.
void TControl::SetBounds(int left, int top, int width, int height) {
  designLeft_ = left;
  designTop_ = top;
  designWidth_ = width;
  designHeight_ = height;
}

void TControl::AnchorTop(const TControl* to, TSide side, int gap) { top_anchor_ = {true, to, side, gap}; }

void TControl::AnchorLeft(const TControl* to, TSide side, int gap) { left_anchor_ = {true, to, side, gap}; }

void TControl::CenterHorizontally() { centered_ = true; }

void TControl::SetHint(const std::string& hint) {
  hint_ = hint;
  gtk_widget_set_tooltip_text(widget_, hint.c_str());
  // Entries and shapes have no caption of their own: a screen reader names them by their tooltip.
  AtkObject* acc = gtk_widget_get_accessible(widget_);
  const gchar* name = atk_object_get_name(acc);
  // An existing name is kept, so a button that already has its caption is not renamed by a hint.
  if (!name || !*name) atk_object_set_name(acc, hint.c_str());
}

void TControl::SetFont(const TFont& font) {
  font_ = font;
  ApplyFont();
}

void TControl::ApplyFont() {
  if (!fontTarget_) return;
  PangoFontDescription* desc = pango_font_description_from_string("PT Astra Fact, PT Sans, sans");
  // An absolute size is in device pixels, so Pango does not apply its own resolution on top of the
  // form's scaling. A height of 13 at 144 dpi is 19.5, which Scaled rounds to 20.
  pango_font_description_set_absolute_size(desc, owner_.Scaled(font_.height) * PANGO_SCALE);
  pango_font_description_set_weight(desc, font_.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  gtk_widget_modify_font(fontTarget_, desc);
  pango_font_description_free(desc);
  if (font_.color) {
    GdkColor c = ToGdk(*font_.color);
    // The insensitive state is left out, so a disabled control keeps the theme's colour for
    // disabled text.
    gtk_widget_modify_fg(fontTarget_, GTK_STATE_NORMAL, &c);
    gtk_widget_modify_fg(fontTarget_, GTK_STATE_PRELIGHT, &c);
    gtk_widget_modify_fg(fontTarget_, GTK_STATE_ACTIVE, &c);
  }
}

bool TControl::Enabled() const { return gtk_widget_get_sensitive(widget_); }

void TControl::SetEnabled(bool enabled) { gtk_widget_set_sensitive(widget_, enabled); }

void TControl::SetFocus() { gtk_widget_grab_focus(widget_); }

bool TControl::Focused() const {
  GtkWidget* top = gtk_widget_get_toplevel(widget_);
  return GTK_IS_WINDOW(top) && gtk_window_get_focus(GTK_WINDOW(top)) == widget_;
}

// ---- TBitBtn ----

TBitBtn::TBitBtn(TForm& owner, std::string name) : TControl(owner, std::move(name), gtk_button_new()) {
  GtkWidget* align = gtk_alignment_new(0.5f, 0.5f, 0.0f, 0.0f);
  GtkWidget* row = gtk_hbox_new(FALSE, 4);
  image_ = gtk_image_new();
  GtkWidget* label = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(row), image_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(row), label, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(align), row);
  gtk_container_add(GTK_CONTAINER(Widget()), align);
  // GTK 2 does not pass a modified font or colour down to child widgets, so ApplyFont has to reach
  // the label itself. SetCaption relies on this pointer too.
  fontTarget_ = label;
  gtk_widget_set_sensitive(Widget(), FALSE);
  g_signal_connect(Widget(), "realize", G_CALLBACK(SetHandCursor), nullptr);
  g_signal_connect(Widget(), "clicked", G_CALLBACK(+[](GtkButton*, gpointer self) {
                     auto* b = static_cast<TBitBtn*>(self);
                     // OnClick is looked up at each click, so it can be assigned after
                     // construction, and an unset one is skipped. Dispatch keeps an exception from
                     // unwinding through GTK's C frames.
                     if (b->OnClick) Dispatch(b->OnClick);
                   }),
                   this);
}

void TBitBtn::SetCaption(const std::string& caption) {
  caption_ = caption;
  gtk_label_set_text(GTK_LABEL(fontTarget_), caption.c_str());
  atk_object_set_name(gtk_widget_get_accessible(Widget()), caption.c_str());
}

void TBitBtn::SetGlyph(const TImage& image) {
  GdkPixbuf* pixbuf = PixbufFromPng(image);
  gtk_image_set_from_pixbuf(GTK_IMAGE(image_), pixbuf);
  // The image takes its own reference, so the one from PixbufFromPng is dropped. Null leaves the
  // button without an icon.
  if (pixbuf) g_object_unref(pixbuf);
}

void TBitBtn::Click() {
  // gtk_button_clicked emits the signal even on an insensitive button, so the check has to be
  // here.
  if (Enabled()) gtk_button_clicked(GTK_BUTTON(Widget()));
}

// ---- TLabel ----

TLabel::TLabel(TForm& owner, std::string name) : TControl(owner, std::move(name), gtk_label_new("")) {
  gtk_misc_set_alignment(GTK_MISC(Widget()), 0.0f, 0.0f);
  gtk_label_set_justify(GTK_LABEL(Widget()), GTK_JUSTIFY_LEFT);
}

void TLabel::SetCaption(const std::string& caption) {
  caption_ = caption;
  // The widget asks for its new size by itself, but controls attached to this label move only at
  // the next Layout.
  gtk_label_set_text(GTK_LABEL(Widget()), caption.c_str());
}

// ---- TEdit ----

struct EditSignals {
  static void Changed(GtkEditable*, gpointer self) { static_cast<TEdit*>(self)->TextChanged(); }
};

TEdit::TEdit(TForm& owner, std::string name) : TControl(owner, std::move(name), gtk_entry_new()) {
  // A pasted text keeps its first line only: a line break in an account name or an address would
  // split a record line or a host entry in two.
  g_object_set(Widget(), "truncate-multiline", TRUE, nullptr);
  g_signal_connect(Widget(), "changed", G_CALLBACK(EditSignals::Changed), this);
}

std::string TEdit::Text() const { return gtk_entry_get_text(GTK_ENTRY(Widget())); }

void TEdit::SetText(const std::string& text) {
  // GTK may report a replacement as a deletion and an insertion; the form sees one change.
  settingText_ = true;
  gtk_entry_set_text(GTK_ENTRY(Widget()), text.c_str());
  // Must be cleared before the call below, or TextChanged would return at once. Going from "ab" to
  // "cd" may signal "" and then "cd"; both are ignored and the form hears once about "cd".
  settingText_ = false;
  TextChanged();
}

void TEdit::SetMaxLength(int characters) { gtk_entry_set_max_length(GTK_ENTRY(Widget()), characters); }

void TEdit::TextChanged() {
  if (settingText_) return;
  std::string now = Text();
  if (now == lastText_) return;
  // Stored before the handler runs, so a handler that sets the same text again ends at the
  // comparison above instead of recursing.
  lastText_ = now;
  if (OnChange) Dispatch(OnChange);
}

// ---- TShape ----

struct ShapeSignals {
  static gboolean Expose(GtkWidget* area, GdkEventExpose*, gpointer self) {
    auto* shape = static_cast<TShape*>(self);
    TColor brush = shape->brush_, pen = shape->pen_;
    if (shape->captionColor_) {
      // Read from the style at every drawing, so a theme change shows without another call.
      // Shifting by 8 undoes the 16-bit widening: 32896 gives 128 again.
      GdkColor c = gtk_widget_get_style(area)->bg[GTK_STATE_SELECTED];
      brush = pen = TColor{static_cast<std::uint8_t>(c.red >> 8), static_cast<std::uint8_t>(c.green >> 8),
                           static_cast<std::uint8_t>(c.blue >> 8)};
    }
    GtkAllocation a;
    gtk_widget_get_allocation(area, &a);
    cairo_t* cr = gdk_cairo_create(gtk_widget_get_window(area));
    double w = a.width, h = a.height;
    if (shape->type_ == TShapeType::Rectangle) {
      // Half-pixel offsets centre the one-pixel line on whole pixels. At a width of 20 the outline
      // runs from 0.5 to 19.5 and its stroke covers 0 to 20, so nothing is cut off.
      cairo_rectangle(cr, 0.5, 0.5, w - 1, h - 1);
    } else {
      double rx = (w - 1) / 2, ry = (h - 1) / 2;
      if (shape->type_ == TShapeType::Circle) rx = ry = std::min(rx, ry);
      cairo_save(cr);
      cairo_translate(cr, w / 2, h / 2);
      cairo_scale(cr, rx, ry);
      cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
      // Restored before stroking: under the scaled axes the pen would be stretched too. The path
      // already laid down keeps its shape.
      cairo_restore(cr);
    }
    cairo_set_source_rgb(cr, brush.r / 255.0, brush.g / 255.0, brush.b / 255.0);
    cairo_fill_preserve(cr);
    cairo_set_line_width(cr, 1);
    cairo_set_source_rgb(cr, pen.r / 255.0, pen.g / 255.0, pen.b / 255.0);
    cairo_stroke(cr);
    cairo_destroy(cr);
    return TRUE;
  }
};

TShape::TShape(TForm& owner, std::string name, TShapeType type)
    : TControl(owner, std::move(name), gtk_drawing_area_new()), type_(type) {
  fontTarget_ = nullptr;
  g_signal_connect(Widget(), "expose-event", G_CALLBACK(ShapeSignals::Expose), this);
  // A screen reader names the shape by its tooltip and reads its colour from the description.
  AtkObject* acc = gtk_widget_get_accessible(Widget());
  atk_object_set_role(acc, ATK_ROLE_IMAGE);
}

void TShape::SetBrushColor(TColor color) {
  brush_ = color;
  char text[32];
  g_snprintf(text, sizeof text, "rgb(%d,%d,%d)", color.r, color.g, color.b);
  atk_object_set_description(gtk_widget_get_accessible(Widget()), text);
  gtk_widget_queue_draw(Widget());
}

void TShape::SetPenColor(TColor color) {
  pen_ = color;
  gtk_widget_queue_draw(Widget());
}

void TShape::UseActiveCaptionColor() {
  // Nothing sets this back, so from here on Expose ignores brush_ and pen_, also after
  // SetBrushColor or SetPenColor.
  captionColor_ = true;
  // Only the line between the window's two halves is drawn this way.
  atk_object_set_role(gtk_widget_get_accessible(Widget()), ATK_ROLE_SEPARATOR);
  gtk_widget_queue_draw(Widget());
}

// ---- TMenuItem ----

namespace {

// GTK 2's menu bar takes a release within half a second of the press as opening the entry's
// sub-menu and leaves the entry only highlighted; ours have none, so a release over the entry
// the press selected chooses it at once, as a slower one would.
gboolean ReleasedOnEntry(GtkWidget* item, GdkEventButton* event, gpointer) {
  GtkWidget* bar = gtk_widget_get_parent(item);
  // GTK 2 tells the selected entry only through the shell's field.
  if (!GTK_IS_MENU_SHELL(bar) || GTK_MENU_SHELL(bar)->active_menu_item != item) return FALSE;
  // The press's implicit grab sends the release here also when the pointer has left the entry.
  GtkAllocation a;
  gtk_widget_get_allocation(item, &a);
  // The far edges are exclusive: in an entry 60 pixels wide, x from 0 up to but not including 60
  // counts as inside. A release elsewhere is left to GTK.
  if (event->x < 0 || event->y < 0 || event->x >= a.width || event->y >= a.height) return FALSE;
  // Emits "activate", so OnClick runs through the handler the constructor connected. Returning
  // TRUE afterwards stops the event, so the bar does not handle the same release again.
  gtk_menu_shell_activate_item(GTK_MENU_SHELL(bar), item, TRUE);
  return TRUE;
}

}  // namespace

TMenuItem::TMenuItem(TForm& owner, std::string name, const std::string& caption, const TImage& icon)
    : name_(std::move(name)), caption_(caption), widget_(gtk_image_menu_item_new_with_label(caption.c_str())) {
  GdkPixbuf* pixbuf = PixbufFromPng(icon);
  if (pixbuf) {
    gtk_image_menu_item_set_image(GTK_IMAGE_MENU_ITEM(widget_), gtk_image_new_from_pixbuf(pixbuf));
    g_object_unref(pixbuf);
  }
  // Without this, the desktop's setting for menu images could hide the icon.
  gtk_image_menu_item_set_always_show_image(GTK_IMAGE_MENU_ITEM(widget_), TRUE);
  gtk_widget_set_name(widget_, name_.c_str());
  gtk_menu_shell_append(GTK_MENU_SHELL(owner.menubar_), widget_);
  owner.menuItems_.push_back(this);
  g_signal_connect(widget_, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer self) {
                     auto* item = static_cast<TMenuItem*>(self);
                     if (item->OnClick) Dispatch(item->OnClick);
                   }),
                   this);
  g_signal_connect(widget_, "button-release-event", G_CALLBACK(ReleasedOnEntry), nullptr);
}

void TMenuItem::SetHint(const std::string& hint) {
  hint_ = hint;
  gtk_widget_set_tooltip_text(widget_, hint.c_str());
}

void TMenuItem::Click() { gtk_menu_item_activate(GTK_MENU_ITEM(widget_)); }

}  // namespace tk
