/*
 * Drives the real GTK window from test code and supplies the test program's entry point. Tests
 * build a window with NewForm, let pending events run with Pump, and read control states through
 * EnabledControls. A click that opens a modal box blocks its caller, so a BoxAnswerer must exist
 * beforehand: its timer fires inside the box's own main loop, records the box and presses a
 * button.
 */
#include "tests/gui/support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>


namespace guitest {

void Pump(int milliseconds) {
  gint64 end = g_get_monotonic_time() + milliseconds * 1000;
  do {
    while (gtk_events_pending()) gtk_main_iteration();
    // A zero wait drains the queue once without sleeping; a longer one naps 2 ms between rounds,
    // so timers still fire without a busy loop.
    if (milliseconds > 0) g_usleep(2000);
  } while (g_get_monotonic_time() < end);
}

std::unique_ptr<TForm1> NewForm() {
  auto form = std::make_unique<TForm1>();
  Form1 = form.get();
  tk::Application::CreateForm(*form);
  // If creation already terminated the application, the form is returned unshown.
  if (!tk::Application::Terminated()) form->Show();
  Pump(30);
  return form;
}

std::vector<std::string> EnabledControls(const TForm1& f) {
  std::vector<std::string> names;
  for (const tk::TControl* c : {static_cast<const tk::TControl*>(&f.BitBtn1), static_cast<const tk::TControl*>(&f.BitBtn2),
                                static_cast<const tk::TControl*>(&f.BitBtn3), static_cast<const tk::TControl*>(&f.BitBtn4),
                                static_cast<const tk::TControl*>(&f.BitBtn5), static_cast<const tk::TControl*>(&f.Edit1),
                                static_cast<const tk::TControl*>(&f.Edit2)})
    if (c->Enabled()) names.push_back(c->Name());
  return names;
}

// ---- answering boxes ----

BoxAnswerer::BoxAnswerer(std::string button) : button_(std::move(button)), source_(g_timeout_add(15, Poll, this)) {}

// Poll holds a raw pointer to this object, so the timer must go first. Its id is still valid
// because Poll returns TRUE on each run.
BoxAnswerer::~BoxAnswerer() { g_source_remove(source_); }

std::vector<std::string> BoxAnswerer::Texts() const {
  std::vector<std::string> texts;
  for (const Box& b : seen_) texts.push_back(b.text);
  return texts;
}

gboolean BoxAnswerer::Poll(gpointer data) {
  auto* self = static_cast<BoxAnswerer*>(data);
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GtkWidget* w = GTK_WIDGET(l->data);
    // The mark keeps a box still on screen at the next 15 ms tick from being recorded twice, also
    // by another answerer.
    if (!GTK_IS_MESSAGE_DIALOG(w) || !gtk_widget_get_mapped(w) || g_object_get_data(G_OBJECT(w), "answered")) continue;
    Box box;
    const char* title = gtk_window_get_title(GTK_WINDOW(w));
    box.title = title ? title : "";
    gchar* text = nullptr;
    gchar* secondary = nullptr;
    gboolean markup = FALSE;
    g_object_get(w, "text", &text, "secondary-text", &secondary, "message-type", &box.type, "use-markup", &markup, nullptr);
    box.text = text ? text : "";
    box.secondary = secondary ? secondary : "";
    box.markup = markup;
    g_free(text);
    g_free(secondary);
    GtkWidget* chosen = nullptr;
    GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_dialog_get_action_area(GTK_DIALOG(w))));
    for (GList* b = buttons; b; b = b->next) {
      if (!GTK_IS_BUTTON(b->data)) continue;
      const char* label = gtk_button_get_label(GTK_BUTTON(b->data));
      std::string name = label ? label : "";
      // A stock button's label is its id, such as gtk-ok, so the stock table's label is what gets
      // recorded and compared.
      if (gtk_button_get_use_stock(GTK_BUTTON(b->data))) {
        GtkStockItem item;
        if (gtk_stock_lookup(name.c_str(), &item)) name = item.label;
      }
      box.buttons.push_back(name);
      if (!chosen && (self->button_.empty() || name == self->button_)) chosen = GTK_WIDGET(b->data);
    }
    g_list_free(buttons);
    // A box without the wanted button is left to another answerer.
    if (!chosen) continue;
    // Marked and recorded before the click, whose handlers may close the box.
    g_object_set_data(G_OBJECT(w), "answered", GINT_TO_POINTER(1));
    self->seen_.push_back(box);
    gtk_button_clicked(GTK_BUTTON(chosen));
  }
  g_list_free(tops);
  return TRUE;
}

}  // namespace guitest

int main(int argc, char** argv) {
  if (!standins::InsideSandbox()) return 2;
  tk::Application::Initialize(&argc, &argv);
  testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  standins::InstallStandins();
  return RUN_ALL_TESTS();
}
