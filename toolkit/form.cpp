// The form: a fixed-size window with a menu bar and a client area of absolutely placed controls.
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "toolkit/gtk_helpers.h"
#include "toolkit/toolkit.h"

namespace tk {

GdkPixbuf* PixbufFromPng(const TImage& image) {
  if (!image.png || image.size == 0) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, image.png, image.size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the pixbuf, so a reference is taken before the loader goes; the caller has
    // to release it.
    if (pixbuf) g_object_ref(pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return pixbuf;
}

TForm::TForm()
    : window_(gtk_window_new(GTK_WINDOW_TOPLEVEL)),
      box_(gtk_vbox_new(FALSE, 0)),
      menubar_(gtk_menu_bar_new()),
      fixed_(gtk_fixed_new()) {
  // FitMenuBar's style rule finds the bar by this name, so both have to change together.
  gtk_widget_set_name(menubar_, "MainMenu1");
  gtk_window_set_resizable(GTK_WINDOW(window_), FALSE);
  gtk_box_pack_start(GTK_BOX(box_), menubar_, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box_), fixed_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window_), box_);
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     Application::Terminate();
                     // TRUE keeps GTK from destroying the window itself; window_ stays valid until
                     // ~TForm destroys it with all its widgets.
                     return TRUE;
                   }),
                   nullptr);
}

TForm::~TForm() { gtk_widget_destroy(window_); }

void TForm::SetCaption(const std::string& caption) { gtk_window_set_title(GTK_WINDOW(window_), caption.c_str()); }

std::string TForm::Caption() const {
  const char* t = gtk_window_get_title(GTK_WINDOW(window_));
  return t ? t : "";
}

void TForm::SetIcon(const TImage& image) {
  GdkPixbuf* pixbuf = PixbufFromPng(image);
  if (!pixbuf) return;
  gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
  g_object_unref(pixbuf);
}

void TForm::SetDesignClientSize(int width, int height) {
  // Until the creation event sets the outer size, the window is the client area plus the menu bar.
  GtkRequisition menu;
  gtk_widget_size_request(menubar_, &menu);
  SetWidth(width);
  // The bar is measured in real pixels and added as it is: a client height of 505 with a bar of 25
  // gives an outer height of 530.
  SetHeight(height + menu.height);
}

void TForm::SetWidth(int width) {
  designWidth_ = width;
  width_ = Scaled(width);
  ApplyGeometry();
}

void TForm::SetHeight(int height) {
  designHeight_ = height;
  height_ = Scaled(height);
  ApplyGeometry();
}

void TForm::SetLeft(int left) {
  leftPos_ = left;
  positionSet_ = true;
  gtk_window_move(GTK_WINDOW(window_), leftPos_, topPos_);
}

void TForm::SetTop(int top) {
  topPos_ = top;
  positionSet_ = true;
  gtk_window_move(GTK_WINDOW(window_), leftPos_, topPos_);
}

void TForm::ApplyGeometry() {
  // Waits until both are known, so the first of SetWidth and SetHeight on a new form does not
  // resize the window yet.
  if (width_ > 0 && height_ > 0) gtk_widget_set_size_request(window_, width_, height_);
}

int TForm::Scaled(int designValue) const {
  if (dpi_ == 96) return designValue;
  // Rounds to the nearest pixel, halves away from zero: 10 at 120 dpi is 12.5 and gives 13.
  return static_cast<int>(std::lround(designValue * static_cast<double>(dpi_) / 96.0));
}

void TForm::ScaleTo(int dpi) {
  if (dpi <= 0 || dpi == dpi_) return;
  dpi_ = dpi;
  // Starts again from the design values, so scaling twice does not compound. Fonts come before
  // Layout because labels are measured with them.
  width_ = Scaled(designWidth_);
  height_ = Scaled(designHeight_);
  ApplyGeometry();
  for (TControl* c : controls_) c->ApplyFont();
  Layout();
}

TControl* TForm::FindControl(const std::string& name) const {
  for (TControl* c : controls_)
    if (c->Name() == name) return c;
  return nullptr;
}

int TForm::Edge(const TControl& c, TSide side) {
  // Places the target first, so an attachment may point at a control that comes later in
  // controls_. The cast is needed because attachments hold const pointers while placing writes the
  // position.
  Place(const_cast<TControl&>(c));
  switch (side) {
    case TSide::Top: return c.top_;
    case TSide::Bottom: return c.top_ + c.height_;
    case TSide::Left: return c.left_;
    case TSide::Right: return c.left_ + c.width_;
  }
  return 0;
}

void TForm::Place(TControl& c) {
  if (c.placed_) return;
  c.placed_ = true;  // set first: a cycle of attachments then ends at the design position
  if (c.AutoSize()) {
    gtk_widget_set_size_request(c.widget_, -1, -1);
    GtkRequisition r;
    gtk_widget_size_request(c.widget_, &r);
    c.width_ = r.width;
    c.height_ = r.height;
  } else {
    c.width_ = Scaled(c.designWidth_);
    c.height_ = Scaled(c.designHeight_);
  }
  c.top_ = Scaled(c.designTop_);
  // The attachment replaces the design top. With a target at top 10 and 68 high, side Bottom and
  // gap 10 at 96 dpi, this gives 78 + 10 = 88.
  if (c.top_anchor_.set) c.top_ = (c.top_anchor_.to ? Edge(*c.top_anchor_.to, c.top_anchor_.side) : 0) + Scaled(c.top_anchor_.gap);
  c.left_ = Scaled(c.designLeft_);
  if (c.left_anchor_.set) c.left_ = (c.left_anchor_.to ? Edge(*c.left_anchor_.to, c.left_anchor_.side) : 0) + Scaled(c.left_anchor_.gap);
  if (c.centered_) c.left_ = (ClientWidth() - c.width_) / 2;
  gtk_fixed_move(GTK_FIXED(fixed_), c.widget_, c.left_, c.top_);
  if (!c.AutoSize()) gtk_widget_set_size_request(c.widget_, c.width_, c.height_);
}

// The window's width is fixed and the menu bar has no overflow: where the desktop's font and
// theme make the entries wider than the window, their padding, then the gap between icon and
// caption, shrink just enough for the last one to show whole.
void TForm::FitMenuBar() {
  if (menuItems_.empty() || width_ <= 0) return;
  gtk_widget_show_all(menubar_);  // hidden entries ask for no width
  GtkRequisition bar;
  gtk_widget_size_request(menubar_, &bar);
  const int over = bar.width - width_;
  if (over <= 0) return;
  const int n = static_cast<int>(menuItems_.size());
  gint padding = 0, spacing = 0;
  gtk_widget_style_get(menuItems_.front()->Widget(), "horizontal-padding", &padding, "toggle-spacing", &spacing, nullptr);
  // Padding stands on both sides of each entry, so a cut of one pixel saves 2n. The division
  // rounds up: 4 entries that are 30 too wide need (30 + 7) / 8 = 4 each, as far as the padding
  // reaches.
  const int paddingCut = std::min(padding, (over + 2 * n - 1) / (2 * n));
  const int left = over - 2 * n * paddingCut;
  // Covers what the padding could not. Four entries 60 too wide with padding 4 and spacing 8 are
  // still 60 - 32 = 28 over, so the cut is min(7, 31 / 4) = 7 and the spacing ends at 1.
  const int spacingCut = left > 0 ? std::min(spacing - 1, (left + n - 1) / n) : 0;
  const std::string name = "zorvan-menu-" + std::to_string(padding - paddingCut) + "-" +
                           std::to_string(spacing - std::max(spacingCut, 0));
  const std::string rc = "style \"" + name + "\" { GtkMenuItem::horizontal-padding = " +
                         std::to_string(padding - paddingCut) + " GtkMenuItem::toggle-spacing = " +
                         std::to_string(spacing - std::max(spacingCut, 0)) + " }\nwidget \"*.MainMenu1.*\" style \"" +
                         name + "\"\n";
  gtk_rc_parse_string(rc.c_str());
  // Makes the existing entries read the new rule. A later Layout then measures the narrower bar
  // and stops early once it fits.
  gtk_widget_reset_rc_styles(menubar_);
}

void TForm::Layout() {
  FitMenuBar();
  // All flags are cleared before any control is placed: Place also places the targets it follows,
  // and a stale flag would make it use their old edges.
  for (TControl* c : controls_) c->placed_ = false;
  for (TControl* c : controls_) Place(*c);
  // Tab order: the controls that have one, in its order.
  std::vector<TControl*> ordered;
  // A negative order keeps a control out of the Tab chain; equal orders keep their creation order
  // through the stable sort.
  for (TControl* c : controls_)
    if (c->tabOrder_ >= 0) ordered.push_back(c);
  std::stable_sort(ordered.begin(), ordered.end(), [](TControl* a, TControl* b) { return a->tabOrder_ < b->tabOrder_; });
  GList* chain = nullptr;
  for (TControl* c : ordered) chain = g_list_append(chain, c->widget_);
  gtk_container_set_focus_chain(GTK_CONTAINER(fixed_), chain);
  g_list_free(chain);
}

void TForm::Show() {
  Layout();
  gtk_widget_show_all(window_);
  // Repeated after showing, as a window manager may choose its own place when the window is
  // mapped.
  if (positionSet_) gtk_window_move(GTK_WINDOW(window_), leftPos_, topPos_);
  gtk_window_present(GTK_WINDOW(window_));
}

void TForm::Hide() { gtk_widget_hide(window_); }

void TForm::Close() { Application::Terminate(); }

}  // namespace tk
