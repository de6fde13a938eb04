// Our small form framework over the GTK 2 C API: a form with absolutely placed controls whose
// edges are attached to one another, scaled once to the screen's density, plus the message box,
// the unhandled failure box and the event dispatch that turns an escaping exception into that box.
// GTK types stay opaque here: only toolkit/ includes GTK headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace tk {

struct TColor {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const TColor& o) const { return r == o.r && g == o.g && b == o.b; }
  bool operator!=(const TColor& o) const { return !(*this == o); }
};

inline constexpr TColor clBlack{0, 0, 0};
inline constexpr TColor clWhite{255, 255, 255};
inline constexpr TColor clRed{255, 0, 0};
inline constexpr TColor clGreen{0, 128, 0};
inline constexpr TColor clGray{128, 128, 128};

// Family "PT Astra Fact", then PT Sans, then sans; height is the character height in design pixels.
struct TFont {
  int height = 13;
  bool bold = false;
  std::optional<TColor> color;
};

// A PNG held in memory.
struct TImage {
  const unsigned char* png = nullptr;
  std::size_t size = 0;
};

enum class TSide { Top, Bottom, Left, Right };

class TForm;

class TControl {
 public:
  TControl(const TControl&) = delete;
  TControl& operator=(const TControl&) = delete;
  virtual ~TControl();

  const std::string& Name() const { return name_; }

  // Design time, in 96-dpi pixels.
  void SetBounds(int left, int top, int width, int height);
  // Attaches the top edge to `side` of `to` (nullptr: the top of the client area) with `gap`.
  void AnchorTop(const TControl* to, TSide side, int gap);
  void AnchorLeft(const TControl* to, TSide side, int gap);
  void CenterHorizontally();
  void SetHint(const std::string& hint);
  const std::string& Hint() const { return hint_; }
  virtual void SetFont(const TFont& font);
  const TFont& Font() const { return font_; }
  void SetTabOrder(int order) { tabOrder_ = order; }
  int TabOrder() const { return tabOrder_; }

  bool Enabled() const;
  void SetEnabled(bool enabled);
  void SetFocus();
  bool Focused() const;

  // Where the control stands after layout, in screen pixels, relative to the client area.
  int Left() const { return left_; }
  int Top() const { return top_; }
  int Width() const { return width_; }
  int Height() const { return height_; }

  GtkWidget* Widget() const { return widget_; }

 protected:
  TControl(TForm& owner, std::string name, GtkWidget* widget);
  // Labels take the size of their text; everything else keeps its design size.
  virtual bool AutoSize() const { return false; }
  virtual void ApplyFont();
  GtkWidget* fontTarget_ = nullptr;  // the widget whose font and colour are set

 private:
  friend class TForm;
  struct Anchor {
    bool set = false;
    const TControl* to = nullptr;
    TSide side = TSide::Top;
    int gap = 0;
  };

  TForm& owner_;
  std::string name_;
  GtkWidget* widget_;
  std::string hint_;
  TFont font_;
  int designLeft_ = 0, designTop_ = 0, designWidth_ = 0, designHeight_ = 0;
  Anchor top_anchor_, left_anchor_;
  bool centered_ = false;
  int tabOrder_ = -1;
  int left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  bool placed_ = false;
};

class TBitBtn : public TControl {
 public:
  TBitBtn(TForm& owner, std::string name);
  void SetCaption(const std::string& caption);
  const std::string& Caption() const { return caption_; }
  void SetGlyph(const TImage& image);
  // Presses the button as a click would, through the event dispatch (a disabled button ignores it).
  void Click();
  std::function<void()> OnClick;

 private:
  GtkWidget* image_;
  std::string caption_;
};

class TLabel : public TControl {
 public:
  TLabel(TForm& owner, std::string name);
  void SetCaption(const std::string& caption);
  const std::string& Caption() const { return caption_; }

 protected:
  bool AutoSize() const override { return true; }

 private:
  std::string caption_;
};

// Single-line entry. OnChange fires on every change of the text, typed or set by code, also while
// disabled; setting the text it already has fires nothing.
class TEdit : public TControl {
 public:
  TEdit(TForm& owner, std::string name);
  std::string Text() const;
  void SetText(const std::string& text);
  void Clear() { SetText(""); }
  void SetMaxLength(int characters);
  std::function<void()> OnChange;

 private:
  friend struct EditSignals;
  void TextChanged();
  std::string lastText_;
  bool settingText_ = false;
};

enum class TShapeType { Rectangle, Ellipse, Circle };

class TShape : public TControl {
 public:
  TShape(TForm& owner, std::string name, TShapeType type);
  void SetBrushColor(TColor color);
  TColor BrushColor() const { return brush_; }
  void SetPenColor(TColor color);
  TColor PenColor() const { return pen_; }
  // Brush and pen in the theme's colour of an active window's title bar.
  void UseActiveCaptionColor();

 private:
  friend struct ShapeSignals;
  TShapeType type_;
  TColor brush_ = clWhite;
  TColor pen_ = clBlack;
  bool captionColor_ = false;
};

// A top-level entry of the form's menu bar, without a sub-menu: one click chooses it, pressed
// and released at once or held, and so do F10, the arrows and Enter.
class TMenuItem {
 public:
  TMenuItem(TForm& owner, std::string name, const std::string& caption, const TImage& icon);
  TMenuItem(const TMenuItem&) = delete;
  TMenuItem& operator=(const TMenuItem&) = delete;
  const std::string& Name() const { return name_; }
  const std::string& Caption() const { return caption_; }
  void SetHint(const std::string& hint);
  const std::string& Hint() const { return hint_; }
  // Chooses the entry as a click would, through the event dispatch.
  void Click();
  std::function<void()> OnClick;
  GtkWidget* Widget() const { return widget_; }

 private:
  std::string name_;
  std::string caption_;
  std::string hint_;
  GtkWidget* widget_;
};

class TForm {
 public:
  TForm();
  TForm(const TForm&) = delete;
  TForm& operator=(const TForm&) = delete;
  virtual ~TForm();

  void SetCaption(const std::string& caption);
  std::string Caption() const;
  void SetIcon(const TImage& image);
  // Design-time client area (below the menu bar).
  void SetDesignClientSize(int width, int height);

  // Outer size including the menu bar, in design pixels until scaled; position in screen pixels.
  void SetWidth(int width);
  void SetHeight(int height);
  void SetLeft(int left);
  void SetTop(int top);
  int Width() const { return width_; }
  int Height() const { return height_; }
  int Left() const { return leftPos_; }
  int Top() const { return topPos_; }
  int ClientWidth() const { return width_; }

  std::function<void()> OnCreate;

  // Multiplies every design value by dpi / 96, once.
  void ScaleTo(int dpi);
  int ScaledBy() const { return dpi_; }
  // Places every control from its attachments; done on scaling and before showing.
  void Layout();
  void Show();
  void Hide();
  void Close();

  GtkWidget* Window() const { return window_; }
  GtkWidget* MenuBar() const { return menubar_; }
  const std::vector<TControl*>& Controls() const { return controls_; }
  const std::vector<TMenuItem*>& MenuItems() const { return menuItems_; }
  TControl* FindControl(const std::string& name) const;

  int Scaled(int designValue) const;

 private:
  friend class TControl;
  friend class TMenuItem;
  void Place(TControl& control);
  void FitMenuBar();
  int Edge(const TControl& c, TSide side);
  void ApplyGeometry();

  GtkWidget* window_;
  GtkWidget* box_;
  GtkWidget* menubar_;
  GtkWidget* fixed_;
  std::vector<TControl*> controls_;
  std::vector<TMenuItem*> menuItems_;
  int dpi_ = 96;
  int designWidth_ = 0, designHeight_ = 0;  // as set, unscaled
  int width_ = 0, height_ = 0;              // scaled
  int leftPos_ = 0, topPos_ = 0;
  bool positionSet_ = false;
};

namespace Application {

// Starts GTK; windows are scaled to the screen's density when they are created.
void Initialize(int* argc, char*** argv);
// Runs the form's OnCreate through the event dispatch, then scales the form once.
void CreateForm(TForm& form);
// Shows the form and runs the event loop until the form is closed or termination is requested.
void Run(TForm& form);
void Terminate();
bool Terminated();
// The running executable's file name without extension.
std::string Title();
// The density the desktop reports: the XSETTINGS resolution, else the screen's physical size.
int ScreenDpi();
int FirstMonitorWidth();

}  // namespace Application

// Modal information box, empty title, one OK button; each CR starts a new line; never markup.
void ShowMessage(const std::string& text);

// Modal error box titled with the application title: the message (with a full stop added when it
// does not end with one), and the choice to go on or to end the program at once with status 0.
void ShowFailureBox(const std::string& message);

// Runs an event handler; a failure escaping it ends the handler and shows the failure box.
void Dispatch(const std::function<void()>& handler);

// Drops the clicks and key presses that queued up while a handler blocked the event loop, so they
// are never replayed against the state the handler left behind. Other events are kept.
void DiscardPendingInput();

}  // namespace tk
