// Start-up: the four start states from the probes (a client counts only with its fetched
// certificate), the refusal on a foreign system, and the failure box when the address record is
// missing in client mode. The real window under Xvfb, inside a sandbox computer whose probe paths
// each case sets.
#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <gtest/gtest.h>

#include "files/paths.h"
#include "tests/gui/support.h"

using namespace guitest;

namespace {

struct StartCase {
  const char* name;
  Proof server;
  Proof client;
  std::vector<std::string> enabled;
  tk::TColor shape2, shape3;
  const char* edit2;
  bool certificate = true;  // /etc/epoptes/server.crt fetched
};

class StartState : public testing::TestWithParam<StartCase> {
 protected:
  void SetUp() override {
    FreshComputer();
  }
};

TEST_P(StartState, ProbesDecideModeColoursAndAddress) {
  const StartCase& c = GetParam();
  SetServerProof(c.server);
  SetClientProof(c.client);
  SetCertificate(c.certificate);
  WriteFile(zorvan::paths::kIp, "10.0.0.5");
  BoxAnswerer boxes;
  auto form = NewForm();
  EXPECT_TRUE(boxes.Seen().empty());
  EXPECT_EQ(EnabledControls(*form), c.enabled);
  EXPECT_EQ(form->Shape2.BrushColor(), c.shape2);
  EXPECT_EQ(form->Shape3.BrushColor(), c.shape3);
  EXPECT_EQ(form->Edit2.Text(), c.edit2);
  EXPECT_EQ(form->Edit1.Text(), "");
}

const tk::TColor G = tk::clGreen, R = tk::clRed;

INSTANTIATE_TEST_SUITE_P(
    Modes, StartState,
    testing::Values(
        // Both installed: server mode wins, the record is not read.
        StartCase{"ServerAndClient", Proof::File, Proof::Directory, {"BitBtn2", "Edit1"}, G, G, ""},
        StartCase{"ServerOnly", Proof::File, Proof::Absent, {"BitBtn2", "Edit1"}, G, R, ""},
        StartCase{"ClientOnly", Proof::Absent, Proof::Directory, {"BitBtn4"}, R, G, "10.0.0.5"},
        StartCase{"Fresh", Proof::Absent, Proof::Absent, {"BitBtn1", "Edit2"}, R, R, ""},
        // Any entry at the server path counts; the client path must be a directory (links followed).
        StartCase{"ServerProofIsDirectory", Proof::Directory, Proof::Absent, {"BitBtn2", "Edit1"}, G, R, ""},
        StartCase{"ClientProofIsFile", Proof::Absent, Proof::File, {"BitBtn1", "Edit2"}, R, R, ""},
        StartCase{"ClientProofIsLinkToDirectory", Proof::Absent, Proof::Symlink, {"BitBtn4"}, R, G, "10.0.0.5"},
        // A client part that never fetched its teacher's certificate does not count.
        StartCase{"ClientWithoutCertificate", Proof::Absent, Proof::Directory, {"BitBtn1", "Edit2"}, R, R, "", false}),
    [](const testing::TestParamInfo<StartCase>& i) { return i.param.name; });

class StartUp : public testing::Test {
 protected:
  void SetUp() override {
    FreshComputer();
  }
};

TEST_F(StartUp, RecordedAddressLongerThanTheFieldKeepsFifteenCharacters) {
  SetClientInstalled();
  WriteFile(zorvan::paths::kIp, "192.168.100.200xyz\nsecond line");
  auto form = NewForm();
  EXPECT_EQ(form->Edit2.Text(), "192.168.100.200");
  EXPECT_EQ(IP_ADDR, "192.168.100.200xyz");
}

TEST_F(StartUp, EmptyAddressRecordGivesEmptyField) {
  SetClientInstalled();
  auto form = NewForm();
  EXPECT_EQ(form->Edit2.Text(), "");
  EXPECT_EQ(EnabledControls(*form), (std::vector<std::string>{"BitBtn4"}));
}

TEST_F(StartUp, ForeignSystemIsRefused) {
  Remove(zorvan::paths::kAstraVersion);
  // In a child process: the termination request is for the whole program.
  EXPECT_EXIT(
      {
        BoxAnswerer boxes;
        auto form = NewForm();
        bool refused = boxes.Seen().size() == 1 && boxes.Seen()[0].text == "Необходима ОС Astra Linux!" &&
                       boxes.Seen()[0].type == GTK_MESSAGE_INFO && boxes.Seen()[0].title.empty();
        // Nothing of normal operation ran: no indicator coloured, nothing enabled, no window shown.
        bool untouched = form->Shape2.BrushColor() == tk::clWhite &&
                         EnabledControls(*form) == std::vector<std::string>{"Edit2"} &&
                         !gtk_widget_get_visible(form->Window());
        if (!refused) std::fprintf(stderr, "no refusal box\n");
        if (!untouched) std::fprintf(stderr, "window changed\n");
        std::_Exit(refused && untouched && tk::Application::Terminated() ? 7 : 1);
      },
      testing::ExitedWithCode(7), "");
}

TEST_F(StartUp, MissingAddressRecordInClientModeShowsFailureBoxAndGoesOn) {
  SetClientInstalled();
  Remove(zorvan::paths::kIp);
  BoxAnswerer boxes("Продолжить");
  auto form = NewForm();
  ASSERT_EQ(boxes.Seen().size(), 1u);
  const Box& box = boxes.Seen()[0];
  EXPECT_EQ(box.type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(box.title, tk::Application::Title());
  EXPECT_NE(box.text.find("/opt/zorvan/ip.txt"), std::string::npos) << box.text;
  EXPECT_EQ(box.text.back(), '.');
  std::vector<std::string> buttons = box.buttons;
  std::sort(buttons.begin(), buttons.end());
  EXPECT_EQ(buttons, (std::vector<std::string>{"Завершить", "Продолжить"}));
  // The window opens in the state reached so far and still works.
  EXPECT_EQ(EnabledControls(*form), (std::vector<std::string>{"BitBtn4"}));
  EXPECT_EQ(form->Edit2.Text(), "");
  BoxAnswerer menu;
  form->MenuItem1.Click();
  EXPECT_EQ(menu.Seen().size(), 1u);
}

TEST_F(StartUp, FailureBoxCanEndTheProgramWithStatusZero) {
  SetClientInstalled();
  Remove(zorvan::paths::kIp);
  EXPECT_EXIT(
      {
        BoxAnswerer boxes("Завершить");
        auto form = NewForm();
        std::_Exit(3);  // not reached when the box ended the program
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
