// Proves the reason of a failed operation as read from its part of the log: a table of real apt
// and dpkg outputs (fixtures/tools/, each taken from a run in a sandbox computer: sources out of
// reach, a full disk, a package whose dependency cannot be installed, a failing maintainer script,
// an interrupted dpkg, a server installation after a cut that left a package half-installed),
// each giving its cause in Russian and the log's name; output without errors gives none.
#include <gtest/gtest.h>

#include <string>

#include "machinery/tool_reasons.h"
#include "machinery_support.h"

namespace zorvan {
namespace {

std::string Fixture(const std::string& name) {
  const auto text = machinery_testing::ReadFile(std::string(ZORVAN_SOURCE_DIR) + "/tests/unit/fixtures/tools/" + name);
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

const char* const kLog = "/var/log/zorvan.log";

TEST(ToolsReason, RealOutputsGiveTheirCause) {
  const struct {
    const char* fixture;
    std::string reason;
  } cases[] = {
      {"apt-sources-unreachable.txt",
       "Источник пакетов deb.debian.org недоступен: нужные пакеты не загружены. Источники пакетов этого компьютера "
       "должны быть доступны."},
      // dpkg -i's dependency complaint first, but the sources are why apt could not mend it.
      {"dpkg-i-then-apt-f-sources-unreachable.txt",
       "Источник пакетов deb.debian.org недоступен: нужные пакеты не загружены. Источники пакетов этого компьютера "
       "должны быть доступны."},
      {"apt-no-space-in-cache.txt",
       "Не хватает места на диске в /var/cache/apt/archives/: освободите место и повторите действие."},
      {"dpkg-no-space-unpacking.txt",
       "Не хватает места на диске в /usr/share/fixture-unmet: освободите место и повторите действие."},
      {"apt-unmet-dependency.txt",
       "Пакет fixture-unmet нельзя установить вместе с его зависимостями: не устанавливается "
       "zorvan-missing-dependency."},
      {"dpkg-i-unmet-dependency.txt",
       "Пакет fixture-unmet нельзя установить вместе с его зависимостями: не устанавливается "
       "zorvan-missing-dependency."},
      {"dpkg-configure-postinst-fails.txt",
       "dpkg не смог обработать пакет fixture-failing: «installed fixture-failing package post-installation script "
       "subprocess returned error exit status 1»."},
      // dpkg -i always leaves the dependencies to apt -f: apt's own error is the cause.
      {"after-a-cut-dpkg-i-then-apt-f.txt",
       "Пакет fixture-slow остался недоустановленным после прерванной установки, а его архива нет в источниках "
       "пакетов: установите его заново (apt: «The package fixture-slow needs to be reinstalled, but I can't find an "
       "archive for it.»)."},
      {"apt-dpkg-interrupted.txt",
       "Прерванная ранее работа dpkg не завершена (apt: «dpkg was interrupted, you must manually run 'dpkg "
       "--configure -a' to correct the problem.»)."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.reason + " Подробности: /var/log/zorvan.log", ToolsReason(Fixture(c.fixture), kLog)) << c.fixture;
  }
}

TEST(ToolsReason, NoErrorLinesNoReason) {
  for (const char* text : {"", "Unpacking /opt/zorvan/deb/epoptes-server.deb (stand-in) ...\n",
                           "W: Some warning\nN: a notice\nE:no blank after the colon\n"}) {
    EXPECT_EQ("", ToolsReason(text, kLog)) << text;
  }
}

// adduser's own words: a name with no account behind it, or any other complaint of it.
TEST(ToolsReason, AddusersCause) {
  EXPECT_EQ("Учётной записи nosuch нет на этом компьютере (adduser: «The user `nosuch' does not exist.»). "
            "Подробности: /var/log/zorvan.log",
            ToolsReason("adduser: The user `nosuch' does not exist.\n", kLog));
  EXPECT_EQ("Ошибка adduser: «The group `epoptes' does not exist.». Подробности: /var/log/zorvan.log",
            ToolsReason("adduser: The group `epoptes' does not exist.\n", kLog));
  EXPECT_EQ("", ToolsReason("Adding user `ivanov' to group `epoptes' ...\nDone.\n", kLog));
}

// Two hosts out of reach are both named; a third is left to the log.
TEST(ToolsReason, SourcesByTheirHosts) {
  const std::string text = Fixture("apt-sources-unreachable.txt") +
                           "E: Failed to fetch http://security.example.org/pool/a.deb  Could not connect\n"
                           "E: Failed to fetch cdrom://[Astra Linux 1.7 disc]/pool/main/b.deb  Please use apt-cdrom\n";
  EXPECT_EQ("Источники пакетов deb.debian.org, security.example.org недоступны: нужные пакеты не загружены. "
            "Источники пакетов этого компьютера должны быть доступны. Подробности: /var/log/zorvan.log",
            ToolsReason(text, kLog));
  EXPECT_EQ(0u, ToolsReason("E: Failed to fetch cdrom://[Astra Linux 1.7 disc]/pool/main/b.deb  x\n", kLog)
                    .find("Источник пакетов [Astra Linux 1.7 disc] недоступен"));
}

}  // namespace
}  // namespace zorvan
