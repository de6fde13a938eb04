/*
 * Runs the main window for installing and removing the server and client parts of epoptes, adding
 * accounts to its group and checking the setup. The constructor builds the controls from a table,
 * chains their positions and connects the handlers; FormCreate, called later through OnCreate,
 * reads what is installed and enables the fitting controls. An operation's handler runs its action
 * inside Blocking, leaves at once if Busy says so, and otherwise updates the controls and reports
 * the result. Edit1Change and Edit2Change guard the buttons that need typed text. The actions
 * receive APROCESS, DEL_USER and IP_ADDR by address.
 */
#include "ui/unit1.h"

#include "actions/actions.h"
#include "actions/messages.h"
#include "diagnosis/diagnosis.h"
#include "diagnosis/text.h"
#include "files/hosts.h"
#include "files/paths.h"
#include "files/records.h"
#include "machinery/notifier.h"
#include "machinery/probes.h"
#include "resources/resources.h"

using tk::TFont;
using tk::TShapeType;
using tk::TSide;

TForm1* Form1 = nullptr;

// Process id of the running notifier, 0 at the start and after a diagnosis. MenuItem4Click sets it
// itself; the operations get its address through Window.
pid_t APROCESS = 0;
const char* const USERS = zorvan::paths::kUsers;
const char* const IP = zorvan::paths::kIp;
std::string DEL_USER;
std::string IP_ADDR;

const char* const kDescriptionText =
    "Приложение для установки серверной и клиентской частей epoptes - утилиты для управления "
    "компьютерами обучающихся в кабинете информатики с рабочего места учителя"
    "\r\r"
    "Zorvan, версия 1.23.6.5";

const char* const kGuideText =
    "НА ПК УЧИТЕЛЯ:\r"
    "1) На комьютере учителя в кабинете информатики установите серверную часть\r"
    "2) Укажите имена локальных учетных записей пользователей для добавления в группу epoptes\r"
    "3) Выполните перезагрузку компьютера учителя\r"
    "4) Доступ к утилите epoptes: Пуск -> Сеть -> Epoptes\r"
    "\r"
    "НА ПК ОБУЧАЮЩЕГОСЯ:\r"
    "1) Установите клиентскую часть на каждом компьютере обучающегося\r"
    "2) Перед установкой обязательно задайте корректный IP-адрес компьютера учителя\r"
    "3) Выполните перезагрузку компьютера обучающегося";

const char* const kCommandsText =
    "1) Для добавления пользователя в группу выпоните команду на компьютере учителя:\r"
    "sudo adduser пользователь epoptes\r"
    "\r"
    "2) Для удаления пользователя из группы выполните команду на компьютере учителя:\r"
    "sudo deluser пользователь epoptes\r"
    "\r"
    "3) Для добаления клиента отредактируйте файл /etc/hosts (на компьютере обучающегося), добавив запись вида:\r"
    "ip-address SERVER\r"
    "\r"
    "4) Для выпуска сертификата на компьютере обучающегося выполните команду вида:\r"
    "sudo epoptes-client -c";

// Breaks lines with LF, unlike the texts above, whose CRs are meant for ShowMessage: this one goes
// to GTK as a tooltip.
const char* const kCheckHint = "Проверка подключения\nк компьютеру учителя\nи работы серверной части";

namespace {

tk::TImage Img(zorvan::resources::Image i) { return {i.png, i.size}; }

// Runs a blocking piece of work. Whatever the user clicked or typed meanwhile is dropped, also
// when the work ends in a failure, so nothing is replayed against the new state.
template <class Work>
auto Blocking(Work work) {
  // The destructor runs after the work has its result and also while an exception unwinds. Callers
  // open their message box only after Blocking returns, so the answer to that box is not dropped.
  struct Drop {
    ~Drop() { tk::DiscardPendingInput(); }
  } drop;
  return work();
}

namespace text = zorvan::actions::text;
using text::WithReason;

// Another copy of the program is at work: this one did nothing, says so and changes no control.
bool Busy(const zorvan::Outcome& outcome) {
  if (outcome.busy) tk::ShowMessage(text::kBusy);
  return outcome.busy;
}

const TFont kText{13, false, {}};
const TFont kBold{13, true, {}};
const TFont kBoldRed{13, true, tk::clRed};
const TFont kEntry{21, false, {}};
const TFont kFooter{11, false, tk::clGray};

}  // namespace

TForm1::TForm1()
    : BitBtn1(*this, "BitBtn1"),
      BitBtn2(*this, "BitBtn2"),
      Label1(*this, "Label1"),
      Label2(*this, "Label2"),
      BitBtn3(*this, "BitBtn3"),
      BitBtn4(*this, "BitBtn4"),
      Shape1(*this, "Shape1", TShapeType::Rectangle),
      Label3(*this, "Label3"),
      Label4(*this, "Label4"),
      Edit2(*this, "Edit2"),
      Label5(*this, "Label5"),
      Edit1(*this, "Edit1"),
      Label6(*this, "Label6"),
      Label7(*this, "Label7"),
      Shape2(*this, "Shape2", TShapeType::Ellipse),
      Shape3(*this, "Shape3", TShapeType::Circle),
      BitBtn5(*this, "BitBtn5"),
      MenuItem1(*this, "MenuItem1", "Справка", Img(zorvan::resources::InfoIcon())),
      MenuItem2(*this, "MenuItem2", "Помощь", Img(zorvan::resources::HelpIcon())),
      MenuItem3(*this, "MenuItem3", "Терминал", Img(zorvan::resources::TerminalIcon())),
      MenuItem4(*this, "MenuItem4", "Проверка", Img(zorvan::resources::CheckIcon())) {
  namespace res = zorvan::resources;
  MenuItem4.SetHint(kCheckHint);
  SetCaption("Zorvan 1.23.6.5");
  SetIcon(Img(res::WindowIcon()));
  // Measures the menu bar with its entries already in it, since they are members built above. This
  // size is provisional: FormCreate replaces it with 330 by 530 outside.
  SetDesignClientSize(338, 505);

  // The design-time layout, one row a control, in creation order.
  struct Design {
    tk::TControl& control;
    int left, top, width, height;
    // Must be set for those two kinds, as SetCaption takes a std::string, which cannot be built
    // from null.
    const char* caption;  // buttons and labels
    TFont font;
    const char* hint;
    int tabOrder;
    // Called without a check for buttons, so a button's row must have one; other rows pass null.
    res::Image (*glyph)();
  };
  // Every row's top gives way to an AnchorTop below, and labels take their size from their text.
  // Traced at 96 dpi with the label heights given here, the attachments arrive at the same tops.
  const Design layout[] = {
      {BitBtn1, 16, 88, 144, 40, "Сервер", kBold, "Установка серверной части \nна компьютере учителя", 0, res::ServerImage},
      {BitBtn2, 170, 88, 144, 40, "Удаление", kBoldRed, "Удаление серверной части\nна компьютере учителя", 1, res::BinImage},
      {Label1, 16, 10, 287, 68,
       "Установка СЕРВЕРНОЙ части на \nкомпьютере учителя. После установки \n"
       "добавьте имена учетных записей в группу\nи перезагрузите компьютер",
       kText, nullptr, -1, nullptr},
      {Label2, 17, 247, 257, 68,
       "Установка КЛИЕНТСКОЙ части на \nкомпьютере обучающегося.\n"
       "Перед установкой задайте IP учителя\nи перезагрузите компьютер после",
       kText, nullptr, -1, nullptr},
      {BitBtn3, 17, 395, 144, 40, "Клиент", kBold, "Установка клиентской части\nна компьютере обучающегося", 2, res::ClientImage},
      {BitBtn4, 170, 395, 144, 40, "Удаление", kBoldRed, "Удаление клиентской части\nна компьютере обучающегося", 3, res::BinImage},
      {Shape1, 16, 237, 298, 3, nullptr, kText, nullptr, -1, nullptr},
      {Label3, 0, 472, 114, 15, "Zorvan 1.23.6.5", kFooter, nullptr, -1, nullptr},
      {Label4, 17, 325, 209, 17, "IP-адрес компьютера учителя:", kText, nullptr, -1, nullptr},
      {Edit2, 16, 345, 298, 40, nullptr, kEntry, "Статический ip-адрес компьютера учителя", 5, nullptr},
      {Label5, 16, 138, 238, 17, "Имя пользователя группы epoptes:", kText, nullptr, -1, nullptr},
      {Edit1, 16, 160, 165, 40, nullptr, kEntry, "Имя учетной записи пользователя для группы epoptes", 4, nullptr},
      {Label6, 16, 210, 111, 17, "Статус сервера:", kText, nullptr, -1, nullptr},
      {Label7, 20, 445, 108, 17, "Статус клиента:", kText, nullptr, -1, nullptr},
      {Shape2, 142, 210, 20, 20, nullptr, kText, "Состояние серверной части", -1, nullptr},
      {Shape3, 142, 445, 20, 20, nullptr, kText, "Состояние клиентсвкой части", -1, nullptr},
      {BitBtn5, 189, 160, 125, 40, "Добавить", kText, "Добавить пользователя в группу epoptes", 6, res::AddImage},
  };
  for (const Design& d : layout) {
    d.control.SetBounds(d.left, d.top, d.width, d.height);
    d.control.SetFont(d.font);
    // Given before the caption, so a button's accessible name ends up as its caption, while
    // entries and shapes keep the hint as theirs.
    if (d.hint) d.control.SetHint(d.hint);
    d.control.SetTabOrder(d.tabOrder);
    if (auto* button = dynamic_cast<tk::TBitBtn*>(&d.control)) {
      button->SetCaption(d.caption);
      button->SetGlyph(Img(d.glyph()));
    } else if (auto* label = dynamic_cast<tk::TLabel*>(&d.control)) {
      label->SetCaption(d.caption);
    }
  }
  // Buttons start disabled by themselves; an entry does not.
  Edit1.SetEnabled(false);
  Edit2.SetMaxLength(15);
  Shape1.UseActiveCaptionColor();
  Label3.CenterHorizontally();

  // The chain of attachments that keeps the layout when fonts or density change the heights.
  Label1.AnchorTop(nullptr, TSide::Top, 10);
  // With a Label1 68 high this is 10 + 68 + 10 = 88. A taller label pushes down this row and,
  // through the chain, everything below it.
  BitBtn1.AnchorTop(&Label1, TSide::Bottom, 10);
  BitBtn2.AnchorTop(&Label1, TSide::Bottom, 10);
  BitBtn2.AnchorLeft(&BitBtn1, TSide::Right, 10);
  Label5.AnchorTop(&BitBtn1, TSide::Bottom, 10);
  Edit1.AnchorTop(&Label5, TSide::Bottom, 5);
  BitBtn5.AnchorTop(&Label5, TSide::Bottom, 5);
  Label6.AnchorTop(&Edit1, TSide::Bottom, 10);
  Shape2.AnchorTop(&Edit1, TSide::Bottom, 10);
  // At the design widths this is 16 + 111 + 15 = 142. Shape3 gets 20 + 108 + 14 = 142, so the
  // differing gaps put both status shapes in one column.
  Shape2.AnchorLeft(&Label6, TSide::Right, 15);
  Shape1.AnchorTop(&Label6, TSide::Bottom, 10);
  // Measured from the line's top, so the gap of 10 includes the line's own 3 pixels: 237 + 10 =
  // 247.
  Label2.AnchorTop(&Shape1, TSide::Top, 10);
  Label4.AnchorTop(&Label2, TSide::Bottom, 10);
  Edit2.AnchorTop(&Label4, TSide::Bottom, 3);
  BitBtn3.AnchorTop(&Edit2, TSide::Bottom, 10);
  BitBtn4.AnchorTop(&Edit2, TSide::Bottom, 10);
  BitBtn4.AnchorLeft(&BitBtn3, TSide::Right, 9);
  Label7.AnchorTop(&BitBtn3, TSide::Bottom, 10);
  Shape3.AnchorTop(&BitBtn3, TSide::Bottom, 10);
  Shape3.AnchorLeft(&Label7, TSide::Right, 14);
  Label3.AnchorTop(&Label7, TSide::Bottom, 10);

  OnCreate = [this] { FormCreate(); };
  BitBtn1.OnClick = [this] { BitBtn1Click(); };
  BitBtn2.OnClick = [this] { BitBtn2Click(); };
  BitBtn3.OnClick = [this] { BitBtn3Click(); };
  BitBtn4.OnClick = [this] { BitBtn4Click(); };
  BitBtn5.OnClick = [this] { BitBtn5Click(); };
  Edit1.OnChange = [this] { Edit1Change(); };
  Edit2.OnChange = [this] { Edit2Change(); };
  MenuItem1.OnClick = [this] { MenuItem1Click(); };
  MenuItem2.OnClick = [this] { MenuItem2Click(); };
  MenuItem3.OnClick = [this] { MenuItem3Click(); };
  MenuItem4.OnClick = [this] { MenuItem4Click(); };
}

void TForm1::FormCreate() {
  if (!zorvan::AstraLinux()) {
    tk::ShowMessage(text::kNotAstra);
    tk::Application::Terminate();
    return;
  }
  DEL_USER.clear();
  IP_ADDR.clear();

  SetWidth(330);
  SetHeight(530);
  SetTop(85);
  // 165 is half the design width of 330; a monitor 1920 wide gives 960 - 165 = 795.
  SetLeft(tk::Application::FirstMonitorWidth() / 2 - 165);

  if (zorvan::ServerInstalled()) {
    Shape2.SetBrushColor(tk::clGreen);
    Edit1.SetEnabled(true);
    BitBtn2.SetEnabled(true);
  } else {
    Shape2.SetBrushColor(tk::clRed);
    BitBtn1.SetEnabled(true);
  }
  Shape3.SetBrushColor(zorvan::ClientInstalled() ? tk::clGreen : tk::clRed);
  Edit1.Clear();
  Edit2.Clear();

  // The server takes precedence: with both parts installed the client branch is skipped and
  // BitBtn4 stays disabled.
  if (zorvan::ServerInstalled()) {
    Edit2.SetEnabled(false);
  } else if (zorvan::ClientInstalled()) {
    Edit1.SetEnabled(false);
    Edit2.SetEnabled(false);
    BitBtn4.SetEnabled(true);
    BitBtn3.SetEnabled(false);
    // Takes back the enabling above: with the client installed, the server installation cannot be
    // started until the client is removed.
    BitBtn1.SetEnabled(false);
    IP_ADDR = zorvan::ReadAddress(IP);
    // Fires Edit2Change, which returns at once because the client is installed, so BitBtn3 stays
    // disabled although the entry holds an address.
    Edit2.SetText(IP_ADDR);
  }
}

// Runs for changes made by code too, so an Edit1.Clear that removes a name also disables BitBtn5.
void TForm1::Edit1Change() { BitBtn5.SetEnabled(!Edit1.Text().empty()); }

// The teacher's address goes into /etc/hosts as it is typed: only a dotted IPv4 address, which
// also keeps it within 7 to 15 bytes.
void TForm1::Edit2Change() {
  if (zorvan::ClientInstalled()) return;
  BitBtn3.SetEnabled(zorvan::IsDottedQuad(Edit2.Text()));
}

void TForm1::BitBtn1Click() {
  const zorvan::Outcome outcome = Blocking([] { return zorvan::actions::InstallServer(zorvan::actions::Window(&APROCESS)); });
  if (Busy(outcome)) return;
  if (outcome) {
    BitBtn1.SetEnabled(false);
    BitBtn2.SetEnabled(true);
    Edit2.SetEnabled(false);
    Edit1.Clear();
    Edit1.SetEnabled(true);
    Shape2.SetBrushColor(tk::clGreen);
    // Needs the entry enabled first: an insensitive widget does not take the focus.
    Edit1.SetFocus();
    // The box is modal and holds the handler, so the controls are switched before it opens.
    tk::ShowMessage(text::kServerInstalled);
  } else {
    // On failure the buttons keep their state, so the installation can be started again.
    Edit1.Clear();
    tk::ShowMessage(WithReason(text::kServerNotInstalled, outcome));
  }
}

void TForm1::BitBtn2Click() {
  const zorvan::Outcome outcome = Blocking([] { return zorvan::actions::RemoveServer(zorvan::actions::Window(&APROCESS), &DEL_USER); });
  if (Busy(outcome)) return;
  if (outcome) {
    Edit2.SetEnabled(true);
    // Also disables BitBtn5 through Edit1Change, which nothing else in this branch does.
    Edit1.Clear();
    Shape2.SetBrushColor(tk::clRed);
    BitBtn2.SetEnabled(false);
    BitBtn1.SetEnabled(true);
    Edit1.SetEnabled(false);
    tk::ShowMessage(text::kServerRemoved);
  } else {
    Edit1.Clear();
    tk::ShowMessage(WithReason(text::kServerNotRemoved, outcome));
  }
}

void TForm1::BitBtn3Click() {
  const std::string address = Edit2.Text();
  const zorvan::Outcome outcome =
      Blocking([&address] { return zorvan::actions::InstallClient(address, zorvan::actions::Window(&APROCESS)); });
  if (Busy(outcome)) return;
  if (outcome) {
    BitBtn1.SetEnabled(false);
    Edit1.SetEnabled(false);
    Shape3.SetBrushColor(tk::clGreen);
    BitBtn3.SetEnabled(false);
    BitBtn4.SetEnabled(true);
    Edit2.SetEnabled(false);
    tk::ShowMessage(WithReason(text::kClientInstalled, outcome));
  } else {
    // Through Edit2Change this disables BitBtn3 until a new address is complete, unless the client
    // turns out to be installed after all.
    Edit2.Clear();
    // Another address can be tried at once, also when Клиент was pressed in server mode.
    if (!zorvan::ClientInstalled()) Edit2.SetEnabled(true);
    tk::ShowMessage(WithReason(text::kClientNotInstalled, outcome));
  }
}

void TForm1::BitBtn4Click() {
  const zorvan::Outcome outcome = Blocking([] { return zorvan::actions::RemoveClient(zorvan::actions::Window(&APROCESS), &IP_ADDR); });
  if (Busy(outcome)) return;
  if (outcome) {
    // Reopens both choices, the address entry here and the server button below. BitBtn3 stays
    // disabled until an address is typed.
    Edit2.SetEnabled(true);
    Edit1.SetEnabled(false);
    BitBtn4.SetEnabled(false);
    Shape3.SetBrushColor(tk::clRed);
    BitBtn1.SetEnabled(true);
    Edit2.Clear();
    tk::ShowMessage(WithReason(text::kClientRemoved, outcome));
  } else {
    Edit2.Clear();
    tk::ShowMessage(WithReason(text::kClientNotRemoved, outcome));
  }
}

void TForm1::BitBtn5Click() {
  const std::string name = Edit1.Text();
  // The name is recorded before adduser runs, so a removal takes it out even if the program is
  // stopped; a name adduser did not add is taken off the list again.
  const zorvan::Outcome added = Blocking([&name] { return zorvan::actions::AddAccount(name, zorvan::actions::Window(&APROCESS)); });
  // The typed name stays in the entry here, ready for another try.
  if (Busy(added)) return;
  if (added)
    tk::ShowMessage(text::AccountAdded(name));
  else
    tk::ShowMessage(WithReason(text::AccountNotAdded(name), added));
  // Clearing disables BitBtn5 again after success and failure alike; the focus goes back for the
  // next name.
  Edit1.Clear();
  Edit1.SetFocus();
}

void TForm1::MenuItem1Click() { tk::ShowMessage(kDescriptionText); }

void TForm1::MenuItem2Click() { tk::ShowMessage(kGuideText); }

void TForm1::MenuItem3Click() { tk::ShowMessage(kCommandsText); }

// What `zorvan diagnose` says, read the same way. It may wait a few seconds on the network (the
// teacher's port, its certificate): the notifier shows the work as during an operation, and
// the controls stay as they are, since it changes nothing.
void TForm1::MenuItem4Click() {
  const std::string text = Blocking([] {
    const pid_t notifier = zorvan::StartNotifier();
    // Holds the notifier's id while the diagnosis runs; the local copy is the one that gets
    // stopped.
    APROCESS = notifier;
    const std::string found = zorvan::diagnosis::Text(zorvan::diagnosis::Diagnose());
    zorvan::StopNotifier(notifier);
    APROCESS = 0;
    return found;
  });
  // Shown after the notifier is stopped and the queued input dropped, so a key pressed during the
  // wait does not close the box.
  tk::ShowMessage(text);
}
