// The window as built: geometry and attachments at the screen's density (this binary runs once
// under a 96-dpi and once under a 144-dpi Xvfb), texts that carry trailing blanks or typos, tab
// order, the message box's line breaks, the three menu texts while every button is disabled, the
// fourth entry in every mode, and each entry chosen as a person does: xdotool's click (a press
// and release at once), a held press, and F10, the arrows and Enter.
#include <cmath>
#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "files/paths.h"
#include "resources/resources.h"
#include "tests/gui/support.h"

using namespace guitest;

namespace {

// Each test gets a new form, built on a freshly reset computer and pumped until GTK has laid it
// out, and then compares the live widgets with literal design values, scaled by S() where the
// design scales. Menu and MenuInput derive from this fixture, while MenuCheckEntry stands apart
// because it must prepare the computer before its form is built. Tests that open a message box
// create a BoxAnswerer first and read what it recorded afterwards. Input tests let xdotool finish
// and only then run the GTK loop, so the simulated events are handled during the pumping.
class Window : public testing::Test {
 protected:
  void SetUp() override {
    FreshComputer();
    form_ = NewForm();
    Pump(50);
  }
  static GtkAllocation Alloc(GtkWidget* w) {
    GtkAllocation a;
    gtk_widget_get_allocation(w, &a);
    return a;
  }
  static GtkAllocation Alloc(const tk::TControl& c) { return Alloc(c.Widget()); }
  std::unique_ptr<TForm1> form_;
};

int Dpi() { return tk::Application::ScreenDpi(); }
// lround takes halves away from zero, which matters at 144 dpi, where the factor is 1.5: 3 becomes
// 4.5 and then 5, and 125 becomes 187.5 and then 188. The expected sizes hold only while the form
// rounds in the same way.
int S(int v) { return static_cast<int>(std::lround(v * Dpi() / 96.0)); }

TEST_F(Window, DensityIsTheOneTheScreenWasStartedWith) {
  // S() takes its factor from the program's own reading of the density, so a wrongly read density
  // would scale the expectations along with it. This value comes from outside the program and
  // breaks that circle.
  const char* expected = std::getenv("ZORVAN_TEST_DPI");
  ASSERT_NE(expected, nullptr) << "the test runner names the Xvfb density";
  EXPECT_EQ(Dpi(), std::atoi(expected));
}

TEST_F(Window, SizeScalesButPositionDoesNot) {
  GtkAllocation a = Alloc(form_->Window());
  EXPECT_EQ(a.width, S(330));
  EXPECT_EQ(a.height, S(530));
  // These literals check the scaling without S(): 330 * 1.5 = 495 and 530 * 1.5 = 795.
  if (Dpi() == 144) {
    EXPECT_EQ(a.width, 495);
    EXPECT_EQ(a.height, 795);
  }
  gint x = -1, y = -1;
  gdk_window_get_root_origin(gtk_widget_get_window(form_->Window()), &x, &y);
  EXPECT_EQ(y, 85);
  // 165 is half of the unscaled width of 330, at every density. On a monitor 1024 wide x is 512 -
  // 165 = 347, so at 144 dpi the window, 495 wide, has its middle to the right of the monitor's.
  EXPECT_EQ(x, tk::Application::FirstMonitorWidth() / 2 - 165);
  EXPECT_EQ(form_->Caption(), "Zorvan 1.23.6.5");
  EXPECT_FALSE(gtk_window_get_resizable(GTK_WINDOW(form_->Window())));
}

TEST_F(Window, AttachmentsKeepOrderAndScaledGaps) {
  struct Attach {
    const tk::TControl* control;
    const tk::TControl* to;  // nullptr: top of the client area
    tk::TSide side;
    // In design pixels at 96 dpi; the loops pass it through S() before comparing.
    int gap;
  };
  TForm1& f = *form_;
  using tk::TSide;
  // Each row ties a control to the one it hangs from, so a failure names the broken link rather
  // than everything below it. Gaps are rounded one by one: Edit2's 3 under Label4 becomes 5 at 144
  // dpi.
  const Attach tops[] = {
      {&f.BitBtn1, &f.Label1, TSide::Bottom, 10}, {&f.BitBtn2, &f.Label1, TSide::Bottom, 10},
      {&f.Label5, &f.BitBtn1, TSide::Bottom, 10}, {&f.Edit1, &f.Label5, TSide::Bottom, 5},
      {&f.BitBtn5, &f.Label5, TSide::Bottom, 5},  {&f.Label6, &f.Edit1, TSide::Bottom, 10},
      {&f.Shape2, &f.Edit1, TSide::Bottom, 10},   {&f.Shape1, &f.Label6, TSide::Bottom, 10},
      {&f.Label2, &f.Shape1, TSide::Top, 10},     {&f.Label4, &f.Label2, TSide::Bottom, 10},
      {&f.Edit2, &f.Label4, TSide::Bottom, 3},    {&f.BitBtn3, &f.Edit2, TSide::Bottom, 10},
      {&f.BitBtn4, &f.Edit2, TSide::Bottom, 10},  {&f.Label7, &f.BitBtn3, TSide::Bottom, 10},
      {&f.Shape3, &f.BitBtn3, TSide::Bottom, 10}, {&f.Label3, &f.Label7, TSide::Bottom, 10},
  };
  for (const Attach& t : tops) {
    GtkAllocation c = Alloc(*t.control), to = Alloc(*t.to);
    // Top measures from the anchor's upper edge, so the anchor's own height does not count. At 96
    // dpi Label2 starts 10 below the top of Shape1, which is 3 high, and therefore 7 below its
    // bottom.
    int edge = t.side == TSide::Top ? to.y : to.y + to.height;
    EXPECT_EQ(c.y - edge, S(t.gap)) << t.control->Name() << " under " << t.to->Name();
  }
  const Attach lefts[] = {{&f.BitBtn2, &f.BitBtn1, TSide::Right, 10}, {&f.Shape2, &f.Label6, TSide::Right, 15},
                          {&f.BitBtn4, &f.BitBtn3, TSide::Right, 9},  {&f.Shape3, &f.Label7, TSide::Right, 14}};
  for (const Attach& l : lefts) {
    GtkAllocation c = Alloc(*l.control), to = Alloc(*l.to);
    EXPECT_EQ(c.x - (to.x + to.width), S(l.gap)) << l.control->Name() << " right of " << l.to->Name();
  }
  // The first label hangs from the client area's top, below the menu bar.
  GtkAllocation menu = Alloc(f.MenuBar());
  EXPECT_EQ(Alloc(f.Label1).y - (menu.y + menu.height), S(10));
  // The footer is centred on the window and still inside it.
  GtkAllocation footer = Alloc(f.Label3), win = Alloc(f.Window());
  // Doubling keeps the sum in whole pixels. A footer 201 wide at x = 64 in a window of 330 gives
  // 128 + 201 - 330 = -1: an odd remainder cannot be split evenly, hence the tolerance of 1.
  EXPECT_LE(std::abs(2 * footer.x + footer.width - win.width), 1);
  EXPECT_LE(footer.y + footer.height, win.height);
}

TEST_F(Window, DesignSizesScaleImagesDoNot) {
  struct Size {
    const tk::TControl* control;
    int w, h;
  };
  TForm1& f = *form_;
  for (const Size& s : {Size{&f.BitBtn1, 144, 40}, Size{&f.BitBtn5, 125, 40}, Size{&f.Edit1, 165, 40},
                        Size{&f.Edit2, 298, 40}, Size{&f.Shape1, 298, 3}, Size{&f.Shape2, 20, 20}}) {
    GtkAllocation a = Alloc(*s.control);
    EXPECT_EQ(a.width, S(s.w)) << s.control->Name();
    EXPECT_EQ(a.height, S(s.h)) << s.control->Name();
  }
  EXPECT_EQ(Alloc(f.BitBtn1).x, S(16));
  EXPECT_EQ(Alloc(f.BitBtn3).x, S(17));
  // Button images keep their pixel sizes whatever the density.
  GtkWidget* align = gtk_bin_get_child(GTK_BIN(f.BitBtn1.Widget()));
  // GTK 2 nests a button's content as button, alignment, box, and the image is expected as the
  // box's first child. The list is a new one to free, but the widgets in it still belong to the
  // button.
  GList* row = gtk_container_get_children(GTK_CONTAINER(gtk_bin_get_child(GTK_BIN(align))));
  GdkPixbuf* glyph = gtk_image_get_pixbuf(GTK_IMAGE(row->data));
  ASSERT_NE(glyph, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(glyph), 32);
  EXPECT_EQ(gdk_pixbuf_get_height(glyph), 30);
  g_list_free(row);
}

TEST_F(Window, TextsWithTrailingBlanksAndTyposStandAsWritten) {
  TForm1& f = *form_;
  // The blanks before the line breaks are part of the expected text, so an editor that strips or
  // reflows them here makes the test fail.
  EXPECT_EQ(f.Label1.Caption(),
            "Установка СЕРВЕРНОЙ части на \nкомпьютере учителя. После установки \n"
            "добавьте имена учетных записей в группу\nи перезагрузите компьютер");
  EXPECT_EQ(f.Label2.Caption(),
            "Установка КЛИЕНТСКОЙ части на \nкомпьютере обучающегося.\n"
            "Перед установкой задайте IP учителя\nи перезагрузите компьютер после");
  EXPECT_EQ(f.BitBtn1.Hint(), "Установка серверной части \nна компьютере учителя");
  // The misspelt word is compared letter by letter; correcting it on one side only breaks the
  // test.
  EXPECT_EQ(f.Shape3.Hint(), "Состояние клиентсвкой части");
  // GTK returns a newly allocated copy of the tooltip, which the caller frees.
  gchar* tip = gtk_widget_get_tooltip_text(f.Edit2.Widget());
  EXPECT_STREQ(tip, "Статический ip-адрес компьютера учителя");
  g_free(tip);
}

TEST_F(Window, TabOrderRunsButtonsThenEntriesThenAdd) {
  GtkWidget* fixed = gtk_widget_get_parent(form_->BitBtn1.Widget());
  GList* chain = nullptr;
  // GTK returns false when no explicit focus chain was set on the container, so this also proves
  // that the order is not GTK's default by position.
  ASSERT_TRUE(gtk_container_get_focus_chain(GTK_CONTAINER(fixed), &chain));
  std::vector<std::string> names;
  for (GList* l = chain; l; l = l->next) names.push_back(gtk_widget_get_name(GTK_WIDGET(l->data)));
  g_list_free(chain);
  // The order is not the one on screen: BitBtn3 and BitBtn4 stand below both entries, yet come
  // before them. The comparison is exact, so a control added to the chain must be added here too.
  EXPECT_EQ(names, (std::vector<std::string>{"BitBtn1", "BitBtn2", "BitBtn3", "BitBtn4", "Edit1", "Edit2", "BitBtn5"}));
}

TEST_F(Window, MessageBoxBreaksLinesAtCarriageReturnsAndShowsTextLiterally) {
  BoxAnswerer boxes;
  // The doubled \r must give an empty line. The tag, the entity and %s would each come out changed
  // if the text were parsed as markup or used as a printf format.
  tk::ShowMessage("Первая\rВторая\r\rЧетвёртая <b>&amp;</b> %s");
  ASSERT_EQ(boxes.Seen().size(), 1u);
  const Box& b = boxes.Seen()[0];
  EXPECT_EQ(b.text, "Первая\nВторая\n\nЧетвёртая <b>&amp;</b> %s");
  EXPECT_FALSE(b.markup);
  EXPECT_EQ(b.title, "");
  EXPECT_EQ(b.type, GTK_MESSAGE_INFO);
  EXPECT_EQ(b.buttons.size(), 1u);
}

struct MenuCase {
  const char* item;
  const char* text;
  bool whole;  // false: the text begins so (the description's closing line is ours)
};

class Menu : public Window, public testing::WithParamInterface<MenuCase> {};

TEST_P(Menu, EntryShowsItsTextWhileEveryButtonIsDisabledAndChangesNothing) {
  TForm1& f = *form_;
  for (tk::TBitBtn* b : {&f.BitBtn1, &f.BitBtn2, &f.BitBtn3, &f.BitBtn4, &f.BitBtn5}) b->SetEnabled(false);
  // Focus is put on a known control so that the last check can tell whether the box gave it back.
  f.Edit2.SetFocus();
  auto before = EnabledControls(f);
  // Any name other than the first two falls through to MenuItem3, so a case for a further entry
  // needs its own branch here.
  tk::TMenuItem* item = std::string(GetParam().item) == "MenuItem1" ? &f.MenuItem1
                        : std::string(GetParam().item) == "MenuItem2" ? &f.MenuItem2
                                                                      : &f.MenuItem3;
  BoxAnswerer boxes;
  item->Click();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  const std::string text = boxes.Seen()[0].text;
  if (GetParam().whole)
    EXPECT_EQ(text, GetParam().text);
  else
    EXPECT_EQ(text.rfind(GetParam().text, 0), 0u) << text;
  // For MenuItem1 the expected beginning itself ends in two line breaks, so this also requires a
  // closing line after it.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(EnabledControls(f), before);
  EXPECT_TRUE(f.Edit2.Focused());
}

// The lambda names each case after its entry, so a failure reads MenuItem2 rather than an index.
// GoogleTest needs these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Texts, Menu,
    testing::Values(
        MenuCase{"MenuItem1",
                 "Приложение для установки серверной и клиентской частей epoptes - утилиты для управления "
                 "компьютерами обучающихся в кабинете информатики с рабочего места учителя\n\n",
                 false},
        MenuCase{"MenuItem2",
                 "НА ПК УЧИТЕЛЯ:\n"
                 "1) На комьютере учителя в кабинете информатики установите серверную часть\n"
                 "2) Укажите имена локальных учетных записей пользователей для добавления в группу epoptes\n"
                 "3) Выполните перезагрузку компьютера учителя\n"
                 "4) Доступ к утилите epoptes: Пуск -> Сеть -> Epoptes\n"
                 "\n"
                 "НА ПК ОБУЧАЮЩЕГОСЯ:\n"
                 "1) Установите клиентскую часть на каждом компьютере обучающегося\n"
                 "2) Перед установкой обязательно задайте корректный IP-адрес компьютера учителя\n"
                 "3) Выполните перезагрузку компьютера обучающегося",
                 true},
        MenuCase{"MenuItem3",
                 "1) Для добавления пользователя в группу выпоните команду на компьютере учителя:\n"
                 "sudo adduser пользователь epoptes\n"
                 "\n"
                 "2) Для удаления пользователя из группы выполните команду на компьютере учителя:\n"
                 "sudo deluser пользователь epoptes\n"
                 "\n"
                 "3) Для добаления клиента отредактируйте файл /etc/hosts (на компьютере обучающегося), "
                 "добавив запись вида:\n"
                 "ip-address SERVER\n"
                 "\n"
                 "4) Для выпуска сертификата на компьютере обучающегося выполните команду вида:\n"
                 "sudo epoptes-client -c",
                 true}),
    [](const testing::TestParamInfo<MenuCase>& i) { return std::string(i.param.item); });

// ---- the menu as a person uses it ----

class MenuInput : public Window {
 protected:
  // Runs xdotool with `commands`, then pumps until a box was answered (or `waitMs` went by); the
  // texts of the boxes seen.
  static std::vector<std::string> After(const std::string& commands, int waitMs = 5000) {
    BoxAnswerer boxes;
    // system() blocks until xdotool has exited, so the events wait in the X queue and GTK handles
    // them in the pumping below.
    EXPECT_EQ(std::system(("xdotool " + commands).c_str()), 0) << commands;
    // At 5000 ms this is at most 500 rounds of 10 ms, ending with the first box seen.
    for (int i = 0; i < waitMs / 10 && boxes.Seen().empty(); ++i) Pump(10);
    // The extra time lets a wrongly opened second box show up as a second text.
    Pump(30);
    return boxes.Texts();
  }
  static std::string PointerAt(const tk::TMenuItem& item) {
    GtkAllocation a;
    gtk_widget_get_allocation(item.Widget(), &a);
    gint x = 0, y = 0;
    gdk_window_get_origin(gtk_widget_get_window(item.Widget()), &x, &y);
    // The allocation is relative to the window the entry is drawn in, so that window's screen
    // origin is added. With an origin of (347, 85) and an entry of 80 x 20 at (100, 0), the
    // pointer goes to (487, 95).
    return "mousemove --sync " + std::to_string(x + a.x + a.width / 2) + " " + std::to_string(y + a.y + a.height / 2);
  }
  bool BarActive() const { return GTK_MENU_SHELL(form_->MenuBar())->active; }
};

TEST_F(MenuInput, OneClickAHeldPressOrTheKeyboardOpensEachEntrysText) {
  TForm1& f = *form_;
  tk::TMenuItem* const items[] = {&f.MenuItem1, &f.MenuItem2, &f.MenuItem3, &f.MenuItem4};
  // Grows by one " Right" per entry, since F10 selects the first: the third entry is reached with
  // "key F10 Right Right Return".
  std::string arrows;
  for (tk::TMenuItem* item : items) {
    std::vector<std::string> text;
    {
      BoxAnswerer boxes;
      // A direct Click supplies the expected text, so the ways of input are compared with it and
      // no text is repeated here. The inner scope ends this answerer before After() makes its own.
      item->Click();
      text = boxes.Texts();
    }
    ASSERT_EQ(text.size(), 1u) << item->Name();
    const std::string at = PointerAt(*item);
    // GTK 2 alone leaves a press released within half a second only highlighted.
    EXPECT_EQ(After(at + " click 1"), text) << item->Name() << ": one click";
    EXPECT_FALSE(BarActive()) << item->Name() << ": the entry is left highlighted after the click";
    // Still there: xdotool's --sync would wait for a move that never comes.
    EXPECT_EQ(After("mousedown 1 sleep 0.7 mouseup 1"), text) << item->Name() << ": a held press";
    EXPECT_EQ(After("key F10" + arrows + " Return"), text) << item->Name() << ": F10," << arrows << " Enter";
    EXPECT_FALSE(BarActive()) << item->Name();
    arrows += " Right";
  }
  // A press that leaves the entry before its release chooses nothing.
  const std::string from = PointerAt(f.MenuItem1);
  GtkAllocation a;
  gtk_widget_get_allocation(f.MenuItem1.Widget(), &a);
  // Three entry heights down takes the pointer off the bar before the release. No box is expected,
  // so the whole wait is spent each time, which is why it is 1000 ms rather than the default.
  EXPECT_EQ(After(from + " mousedown 1 mousemove_relative --sync 0 " + std::to_string(a.height * 3) + " mouseup 1", 1000),
            std::vector<std::string>());
}

// The fourth entry, "Проверка", in each mode the window starts in, and with every button disabled.
class MenuCheckEntry : public testing::TestWithParam<const char*> {};

TEST_P(MenuCheckEntry, StandsLastWithItsCaptionIconAndTooltip) {
  FreshComputer();
  const std::string mode = GetParam();
  // The mode's state is laid down before NewForm() so that the form finds it when it starts.
  // "fresh" and "disabled" add nothing to the reset computer.
  if (mode == "server") SetServerProof(Proof::File);
  if (mode == "client") {
    SetClientInstalled();
    WriteFile(zorvan::paths::kIp, "192.0.2.1");
  }
  auto form = NewForm();
  TForm1& f = *form;
  if (mode == "disabled") {
    // Disabling needs the finished form, so this mode is applied after construction, unlike the
    // others.
    for (tk::TBitBtn* b : {&f.BitBtn1, &f.BitBtn2, &f.BitBtn3, &f.BitBtn4, &f.BitBtn5}) b->SetEnabled(false);
  }
  Pump(30);
  std::vector<std::string> names;
  GList* entries = gtk_container_get_children(GTK_CONTAINER(f.MenuBar()));
  for (GList* l = entries; l; l = l->next) names.push_back(gtk_widget_get_name(GTK_WIDGET(l->data)));
  g_list_free(entries);
  EXPECT_EQ(names, (std::vector<std::string>{"MenuItem1", "MenuItem2", "MenuItem3", "MenuItem4"}));

  GtkWidget* item = f.MenuItem4.Widget();
  EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(item)), "Проверка");
  EXPECT_EQ(f.MenuItem4.Caption(), "Проверка");
  EXPECT_TRUE(gtk_widget_is_sensitive(item));
  EXPECT_TRUE(gtk_widget_get_mapped(item));
  gchar* tip = gtk_widget_get_tooltip_text(item);
  EXPECT_STREQ(tip, kCheckHint);
  g_free(tip);
  // Whole inside the window, at any density: the window's width is fixed.
  GtkAllocation a, win;
  gtk_widget_get_allocation(item, &a);
  gtk_widget_get_allocation(f.Window(), &win);
  EXPECT_LE(a.x + a.width, win.width);
  GtkAllocation caption;
  gtk_widget_get_allocation(gtk_bin_get_child(GTK_BIN(item)), &caption);
  GtkRequisition wanted;
  // The size request is what the caption needs and the allocation is what it got; a smaller
  // allocation would cut the text even with the entry inside the window.
  gtk_widget_size_request(gtk_bin_get_child(GTK_BIN(item)), &wanted);
  EXPECT_GE(caption.width, wanted.width) << "the caption is cut";

  // The icon: the compiled image, pixel for pixel, at its own 10 x 10 whatever the density.
  GtkWidget* image = gtk_image_menu_item_get_image(GTK_IMAGE_MENU_ITEM(item));
  ASSERT_TRUE(image && GTK_IS_IMAGE(image));
  // GTK 2 can hide menu images through a setting, so an image that is merely attached does not
  // prove it is seen.
  EXPECT_TRUE(gtk_widget_get_mapped(image));
  GdkPixbuf* shown = gtk_image_get_pixbuf(GTK_IMAGE(image));
  ASSERT_NE(shown, nullptr);
  const zorvan::resources::Image png = zorvan::resources::CheckIcon();
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_TRUE(gdk_pixbuf_loader_write(loader, png.png, png.size, nullptr));
  // Closing ends the decoding, and a truncated image is reported here.
  ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* drawn = gdk_pixbuf_loader_get_pixbuf(loader);
  EXPECT_EQ(gdk_pixbuf_get_width(shown), 10);
  EXPECT_EQ(gdk_pixbuf_get_height(shown), 10);
  // Rows must be equally long in memory before the raw bytes can be compared, or the same offset
  // would mean different pixels.
  ASSERT_EQ(gdk_pixbuf_get_rowstride(shown) * 10, gdk_pixbuf_get_rowstride(drawn) * 10);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(shown)), gdk_pixbuf_get_rowstride(shown) * 10),
            std::string(reinterpret_cast<const char*>(gdk_pixbuf_get_pixels(drawn)), gdk_pixbuf_get_rowstride(drawn) * 10));
  // The loader owns the decoded pixbuf, so it is released only after the comparison.
  g_object_unref(loader);
}

// A mode the test body does not recognise would run just like "fresh", so a new name here needs
// its own branch there.
INSTANTIATE_TEST_SUITE_P(Modes, MenuCheckEntry, testing::Values("fresh", "server", "client", "disabled"));

}  // namespace
