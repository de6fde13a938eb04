// The entry fields: the toolkit's text-changed event (every change, typed or set by code, also while
// disabled; never for the same text, never on showing), Edit2's 15-character limit, and the two
// rules that tie BitBtn3 to a dotted IPv4 address in Edit2 (7 to 15 bytes by its form) and BitBtn5
// to a non-empty Edit1. Keys are sent to the real window.
#include <gdk/gdkkeysyms.h>

#include <tuple>

#include <gtest/gtest.h>

#include "files/paths.h"
#include "tests/gui/support.h"

using namespace guitest;

namespace {

// Types ASCII through key events; other characters arrive as an input method commits them.
void Type(tk::TEdit& edit, const std::string& text) {
  GtkWidget* w = edit.Widget();
  gtk_widget_grab_focus(w);
  for (const char* p = text.c_str(); *p;) {
    gunichar ch = g_utf8_get_char(p);
    const char* next = g_utf8_next_char(p);
    if (ch < 0x80 && ch != '\n') {
      ASSERT_TRUE(gtk_test_widget_send_key(w, gdk_unicode_to_keyval(ch), GdkModifierType(0)));
    } else {
      gint pos = gtk_editable_get_position(GTK_EDITABLE(w));
      gtk_editable_insert_text(GTK_EDITABLE(w), p, static_cast<gint>(next - p), &pos);
      gtk_editable_set_position(GTK_EDITABLE(w), pos);
    }
    Pump();
    p = next;
  }
}

void Backspace(tk::TEdit& edit) {
  ASSERT_TRUE(gtk_test_widget_send_key(edit.Widget(), GDK_BackSpace, GdkModifierType(0)));
  Pump();
}

TEST(ChangeEvent, FiresOnEveryChangeAndNeverForTheSameText) {
  tk::TForm form;
  form.SetDesignClientSize(200, 100);
  tk::TEdit edit(form, "Edit");
  edit.SetBounds(10, 10, 150, 30);
  int fired = 0;
  edit.OnChange = [&] { ++fired; };
  form.Show();
  Pump(30);
  EXPECT_EQ(fired, 0) << "showing the window fires nothing";
  Type(edit, "ab");
  EXPECT_EQ(fired, 2);
  edit.SetText("ab");
  EXPECT_EQ(fired, 2) << "the same text fires nothing";
  edit.SetText("xyz");
  EXPECT_EQ(fired, 3) << "a replacement set by code is one change";
  edit.SetEnabled(false);
  edit.Clear();
  EXPECT_EQ(fired, 4) << "clearing a disabled entry is a change";
  edit.Clear();
  EXPECT_EQ(fired, 4);
}

class Entries : public testing::Test {
 protected:
  void SetUp() override {
    FreshComputer();
  }
};

struct LengthCase {
  const char* text;
  bool enabled;
};

class AddressLength : public Entries, public testing::WithParamInterface<LengthCase> {};

TEST_P(AddressLength, BitBtn3FollowsTheAddressRule) {
  auto form = NewForm();
  Type(form->Edit2, GetParam().text);
  EXPECT_EQ(form->Edit2.Text(), GetParam().text);
  EXPECT_EQ(form->BitBtn3.Enabled(), GetParam().enabled) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(Bytes, AddressLength,
                         testing::Values(LengthCase{"10.0.0.1", true},          // 8 bytes
                                         LengthCase{"10.0.1", false},           // 6
                                         LengthCase{"10.0.0.1a", false},        // 9 bytes, but no address
                                         LengthCase{"1234567", false},          // 7 bytes, no address
                                         LengthCase{"1.2.3.4", true},           // 7, the shortest address
                                         LengthCase{"192.168.100.200", true},   // 15
                                         LengthCase{"абвг", false},             // 4 letters, 8 bytes
                                         LengthCase{"абвгдеж", false},          // 7 letters, 14 bytes
                                         LengthCase{"абв", false},              // 6 bytes
                                         LengthCase{"абвгдежз", false}));       // 8 letters, 16 bytes

TEST_F(Entries, SixteenthCharacterIsNotTaken) {
  auto form = NewForm();
  Type(form->Edit2, "192.168.100.2005");
  EXPECT_EQ(form->Edit2.Text(), "192.168.100.200");
  EXPECT_TRUE(form->BitBtn3.Enabled());
}

TEST_F(Entries, PastedLineBreakKeepsTheFirstLineOnly) {
  SetServerProof(Proof::File);  // both fields take input only in their own modes
  auto form = NewForm();
  form->Edit2.SetEnabled(true);
  for (auto [edit, pasted, kept] : {std::tuple{&form->Edit2, "10.0.0.9\n1.2.3.4 x", "10.0.0.9"},
                                    std::tuple{&form->Edit1, "ivanov\nroot", "ivanov"}}) {
    gtk_clipboard_set_text(gtk_widget_get_clipboard(edit->Widget(), GDK_SELECTION_CLIPBOARD), pasted, -1);
    edit->SetFocus();
    g_signal_emit_by_name(edit->Widget(), "paste-clipboard");
    Pump(50);
    EXPECT_EQ(edit->Text(), kept) << edit->Name();
  }
}

TEST_F(Entries, DeletingBelowSevenBytesDisablesAgain) {
  auto form = NewForm();
  Type(form->Edit2, "10.0.0.1");
  ASSERT_TRUE(form->BitBtn3.Enabled());
  Backspace(form->Edit2);
  Backspace(form->Edit2);
  EXPECT_EQ(form->Edit2.Text(), "10.0.0");
  EXPECT_FALSE(form->BitBtn3.Enabled());
}

TEST_F(Entries, AddressRuleDoesNothingWhileTheClientIsInstalled) {
  auto form = NewForm();
  Type(form->Edit2, "10.0.0.1");
  ASSERT_TRUE(form->BitBtn3.Enabled());
  // The package without a fetched certificate is not an installed client: the rule still applies.
  SetClientProof(Proof::Directory);
  form->Edit2.SetText("1");
  EXPECT_FALSE(form->BitBtn3.Enabled());
  form->Edit2.SetText("10.0.0.1");
  ASSERT_TRUE(form->BitBtn3.Enabled());
  SetCertificate(true);
  form->Edit2.SetText("1");
  EXPECT_TRUE(form->BitBtn3.Enabled());
}

TEST_F(Entries, OneCharacterInTheAccountFieldEnablesAdd) {
  SetServerProof(Proof::File);
  auto form = NewForm();
  ASSERT_TRUE(form->Edit1.Enabled());
  EXPECT_FALSE(form->BitBtn5.Enabled());
  Type(form->Edit1, "i");
  EXPECT_TRUE(form->BitBtn5.Enabled());
  Backspace(form->Edit1);
  EXPECT_FALSE(form->BitBtn5.Enabled());
}

}  // namespace
