// Proves the probes over real fixture files in a temporary folder: a table of dpkg status files
// read for a package's state, that state crossed with every kind of proof path for both probes,
// the client's certificate (absent, empty, a folder, a link, fetched) crossed with the package's
// state, and a table of group files for the membership test. dpkg's journal: a table of database
// folders (status file and updates/ entries, one of them as a killed dpkg really left it) read
// for a package's state and for whether dpkg has unfinished work.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "files/dpkg_database.h"
#include "files/group.h"
#include "machinery/computer.h"
#include "machinery/parts.h"
#include "machinery_support.h"

namespace zorvan {
namespace {

using machinery_testing::TempDir;
using machinery_testing::WriteFile;

// Each paragraph ends in exactly one line end. Joining two with "\n" therefore gives the blank
// line that separates dpkg paragraphs, while text appended directly, such as a "Depends:" line,
// still belongs to the same paragraph.
std::string Paragraph(const std::string& package, const std::string& status,
                      const std::string& arch = "all") {
  // The argument fills the third word of Status, the one that carries the package's state; the
  // first two stay "install ok". The description's continuation line starts with a space, as dpkg
  // writes it.
  return "Package: " + package + "\nStatus: install ok " + status +
         "\nPriority: optional\nSection: admin\nArchitecture: " + arch +
         "\nVersion: 23.01-1\nDescription: something\n long text\n";
}

// A neighbour chosen to catch loose name matching: "epoptes-clientx" begins with both "epoptes"
// and "epoptes-client" and is half-configured. A prefix comparison would turn the "absent" row
// from Absent into Unfinished.
const std::string kOther =
    Paragraph("adduser", "installed") +
    "\n" + Paragraph("epoptes-clientx", "half-configured");

struct StateCase {
  const char* what;
  std::string status;  // file contents; "<none>" for no file at all
  const char* package;
  PackageState expected;
};

// Several rules meet in this table. Pending or awaited triggers still count as Installed,
// config-files counts as Absent, and one unfinished instance of a multiarch package makes the
// whole package Unfinished, whichever instance comes first. Field order inside a paragraph does
// not matter, indented lines are not fields, and a Status is never borrowed from the next
// paragraph.
TEST(DpkgPackageState, ReadsThePackagesOwnParagraphs) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const StateCase cases[] = {
      {"installed", kOther + "\n" + Paragraph("epoptes", "installed"), "epoptes",
       PackageState::Installed},
      {"unpacked", kOther + "\n" + Paragraph("epoptes", "unpacked"), "epoptes",
       PackageState::Unfinished},
      {"half-installed", Paragraph("epoptes", "half-installed"), "epoptes", PackageState::Unfinished},
      {"half-configured", Paragraph("epoptes", "half-configured") + "\n" + kOther, "epoptes",
       PackageState::Unfinished},
      {"triggers-pending", Paragraph("epoptes", "triggers-pending"), "epoptes",
       PackageState::Installed},
      {"triggers-awaited", Paragraph("epoptes", "triggers-awaited"), "epoptes",
       PackageState::Installed},
      {"config-files", Paragraph("epoptes", "config-files"), "epoptes", PackageState::Absent},
      {"not-installed", Paragraph("epoptes", "not-installed"), "epoptes", PackageState::Absent},
      {"absent", kOther, "epoptes", PackageState::Absent},
      {"only the client, broken", Paragraph("epoptes-client", "unpacked"), "epoptes",
       PackageState::Absent},
      {"client broken, server fine",
       Paragraph("epoptes-client", "unpacked") + "\n" + Paragraph("epoptes", "installed"),
       "epoptes", PackageState::Installed},
      {"client asked, server broken",
       Paragraph("epoptes", "unpacked") + "\n" + Paragraph("epoptes-client", "installed"),
       "epoptes-client", PackageState::Installed},
      {"multiarch, one instance broken",
       Paragraph("epoptes", "installed", "amd64") + "\n" +
           Paragraph("epoptes", "half-configured", "i386"),
       "epoptes", PackageState::Unfinished},
      {"multiarch, broken one first",
       Paragraph("epoptes", "unpacked", "i386") + "\n" + Paragraph("epoptes", "installed", "amd64"),
       "epoptes", PackageState::Unfinished},
      {"last paragraph without line end",
       kOther + "\nPackage: epoptes\nStatus: install ok unpacked", "epoptes",
       PackageState::Unfinished},
      {"Status before Package", kOther + "\nStatus: install ok unpacked\nPackage: epoptes\n",
       "epoptes", PackageState::Unfinished},
      {"name only inside another description",
       "Package: tool\nStatus: install ok installed\nDescription: x\n Package: epoptes\n"
       " Status: install ok unpacked\n",
       "epoptes", PackageState::Absent},
      {"next paragraph's status is not ours",
       "Package: epoptes\nVersion: 1\n\nPackage: other\nStatus: install ok unpacked\n", "epoptes",
       PackageState::Absent},
      {"empty file", "", "epoptes", PackageState::Absent},
      {"no file", "<none>", "epoptes", PackageState::Absent},
  };
  // The rows share one folder, so the counter gives each a file name of its own. The "no file" row
  // is the twentieth and asks for status19, which nothing has created; with a fixed name it would
  // read the file of the row before it.
  int n = 0;
  for (const StateCase& c : cases) {
    const std::string path = dir / ("status" + std::to_string(n++));
    if (c.status != "<none>") {
      ASSERT_TRUE(WriteFile(path, c.status));
    }
    // EXPECT lets the remaining rows run after a mismatch, and the row's label tells which one
    // failed. There is no updates/ folder here, so the status file alone decides.
    EXPECT_EQ(c.expected, DpkgPackageState(path, c.package)) << c.what;
  }
}

// What a dpkg killed while unpacking a new package left in updates/ (the entry and its temporary
// file), copied from a real run.
const char* const kKilledEntry = "Package: epoptes-client\nStatus: install reinstreq half-installed\nArchitecture: all\nVersion: 23.01-1\n";

// A database folder with two separate expectations, because one package can be settled while the
// database as a whole is not.
struct JournalCase {
  const char* what;
  std::string status;
  // Listed in the order of writing, which need not be the order of replay: one row writes 0001
  // before 0000.
  std::vector<std::pair<std::string, std::string>> entries;  // updates/ file name, contents
  PackageState client;
  // Concerns the whole database, not just the client. In "journal finishes what status left" the
  // client is Installed, yet this is true because an entry is still waiting in updates/.
  bool unfinished;
};

// The journal is replayed over the status file, entry by entry, and a later word about a package
// instance replaces the earlier one. An entry for amd64 leaves the i386 instance as it was, so
// with i386 still unpacked the package stays Unfinished.
TEST(DpkgJournal, NewestEntryOfAPackageWins) {
  const std::string installed = Paragraph("epoptes-client", "installed");
  const std::string unpacked = Paragraph("epoptes-client", "unpacked");
  const std::string others = Paragraph("adduser", "installed");
  // The row with entries 10 and 9 tells the two sort orders apart. As text "10" comes before "9",
  // so the installed word of 9 would win; as numbers 10 is the later one, so its unpacked word
  // wins and the client is Unfinished.
  const JournalCase cases[] = {
      {"status only", others + "\n" + installed, {}, PackageState::Installed, false},
      {"status only, unpacked", others + "\n" + unpacked, {}, PackageState::Unfinished, true},
      {"journal entry newer than status", installed, {{"0000", kKilledEntry}}, PackageState::Unfinished, true},
      {"journal finishes what status left", unpacked, {{"0000", installed}}, PackageState::Installed, true},
      {"several entries in order", installed,
       {{"0001", installed}, {"0000", unpacked}, {"0002", Paragraph("adduser", "installed")}},
       PackageState::Installed, true},
      {"numeric order, not the names'", installed, {{"10", unpacked}, {"9", installed}}, PackageState::Unfinished, true},
      {"tmp.* ignored", installed, {{"tmp.i", unpacked}, {"tmp.ci", unpacked}}, PackageState::Installed, false},
      {"only in the journal", others, {{"0000", kKilledEntry}, {"tmp.i", "#padding\n"}}, PackageState::Unfinished, true},
      {"removed in the journal", installed, {{"0000", Paragraph("epoptes-client", "not-installed")}},
       PackageState::Absent, true},
      {"an entry of other packages", installed, {{"0000", others + "\n" + Paragraph("epoptes", "unpacked")}},
       PackageState::Installed, true},
      {"multiarch: the entry replaces its own instance only",
       Paragraph("epoptes-client", "installed", "amd64") + "\n" + Paragraph("epoptes-client", "unpacked", "i386"),
       {{"0000", Paragraph("epoptes-client", "installed", "amd64")}}, PackageState::Unfinished, true},
      {"another package awaits triggers", installed + "\n" + Paragraph("man-db", "triggers-awaited"), {},
       PackageState::Installed, true},
      {"another package has triggers pending", Paragraph("man-db", "triggers-pending") + "\n" + installed, {},
       PackageState::Installed, true},
      {"another package half-configured", others + "\n" + Paragraph("x11vnc", "half-configured") + "\n" + installed,
       {}, PackageState::Installed, true},
      {"config-files is finished", installed + "\n" + Paragraph("old", "config-files"), {}, PackageState::Installed,
       false},
  };
  // Each row needs a fresh folder: entries left in updates/ by one row would be replayed over the
  // status file of the next.
  for (const JournalCase& c : cases) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(0, mkdir((dir / "updates").c_str(), 0755));
    ASSERT_TRUE(WriteFile(dir / "status", c.status));
    for (const auto& entry : c.entries) ASSERT_TRUE(WriteFile(dir / ("updates/" + entry.first), entry.second));
    // The path of the status file is the one argument that leads to the journal, so updates/ has
    // to stand beside it.
    EXPECT_EQ(c.client, DpkgPackageState(dir / "status", "epoptes-client")) << c.what;
    // A numbered entry is enough for true, even if it names other packages or says installed.
    // Without entries, an unpacked or half-configured package or one with triggers outstanding
    // gives true, while config-files does not. Files named tmp.* are not counted as entries.
    EXPECT_EQ(c.unfinished, DpkgUnfinished(dir / "status")) << c.what;
  }
}

// The window's start-up and `status` take the same probes: an entry left by a cut is seen there.
TEST(DpkgJournal, ProbesSeeThePackageTheJournalLeftUnpacked) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(0, mkdir((dir / "updates").c_str(), 0755));
  ASSERT_EQ(0, mkdir((dir / "proof").c_str(), 0755));
  // The client package is not mentioned in the status file. The first probe still succeeds, since
  // an absent package does not overrule the proof path; an unfinished one does.
  ASSERT_TRUE(WriteFile(dir / "status", Paragraph("adduser", "installed")));
  ASSERT_TRUE(WriteFile(dir / "server.crt", "certificate\n"));
  EXPECT_TRUE(ClientInstalledAt(dir / "proof", dir / "status", dir / "server.crt"));
  // This entry is the one change between the probes before and after it, so the change of answer
  // can come from nothing but the journal.
  ASSERT_TRUE(WriteFile(dir / "updates/0000", kKilledEntry));
  EXPECT_FALSE(ClientInstalledAt(dir / "proof", dir / "status", dir / "server.crt"));
  // The package probe takes no certificate, which shows that the refusal comes from the package's
  // state.
  EXPECT_FALSE(ClientPackageInstalledAt(dir / "proof", dir / "status"));
}

// Neither a status file nor updates/ exists at first, then an empty status file is added. Both
// count as nothing to finish rather than as an error.
TEST(DpkgJournal, NoDatabaseIsNoUnfinishedWork) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  EXPECT_FALSE(DpkgUnfinished(dir / "status"));
  ASSERT_TRUE(WriteFile(dir / "status", ""));
  EXPECT_FALSE(DpkgUnfinished(dir / "status"));
}

// What a removal would take away, over a table of computers: the part's package where dpkg holds
// it installed or half installed (with dpkg's word), its proof path where no package explains
// it, and for the client x11vnc and tigervnc-viewer only with evidence of the client part or
// apt's mark that it brought them.
TEST(PartsLeft, ThePartsPackagesAndTheCompanionsOnlyWithEvidence) {
  // One apt paragraph marking x11vnc as brought in automatically. It ends in a single line end, so
  // a row can add "\n" and a second paragraph for tigervnc-viewer.
  const std::string byApt = "Package: x11vnc\nArchitecture: amd64\nAuto-Installed: 1\n";
  // The last two rows keep a companion off the client's list when an installed package still asks
  // for it. The relation is recognised through an ":any" suffix, alternatives split by "|" and a
  // version in brackets. With school-help recommending x11vnc:any, tigervnc-viewer alone remains.
  const struct {
    const char* what;
    std::string status;
    std::string marks;  // apt's extended_states
    bool proof;         // both proof paths
    // Passed in as the program's own knowledge of the client part. It is evidence by itself:
    // x11vnc installed by hand is listed when this is true and left out when it is false.
    bool recorded;
    // Expected from ClientPartEvident. A client package in config-files counts as evidence, one in
    // not-installed does not. Apt's mark is not evidence of the client part either, though it can
    // put x11vnc on the list without it.
    bool evident;
    // Compared element by element, so the order counts: tigervnc-viewer comes before x11vnc.
    std::vector<std::string> client, server;  // "package word" or the proof path
  } cases[] = {
      {"nothing", kOther, "", false, false, false, {}, {}},
      {"both installed", Paragraph("epoptes-client", "installed") + "\n" + Paragraph("epoptes", "installed"), "",
       true, false, true, {"epoptes-client installed"}, {"epoptes installed"}},
      {"half-installed by a cut", Paragraph("epoptes-client", "half-installed") + "\n" +
       Paragraph("epoptes", "half-installed"), "", false, false, true,
       {"epoptes-client half-installed"}, {"epoptes half-installed"}},
      {"removed, config-files kept", Paragraph("epoptes-client", "config-files") + "\n" +
       Paragraph("epoptes", "config-files"), "", false, false, true, {}, {}},
      {"proof paths without packages", kOther, "", true, false, true, {"proof"}, {"proof"}},
      {"x11vnc by hand", Paragraph("x11vnc", "installed"), "", false, false, false, {}, {}},
      {"x11vnc by hand, epoptes-client purged", Paragraph("epoptes-client", "not-installed") + "\n" +
       Paragraph("x11vnc", "installed"), "", false, false, false, {}, {}},
      {"x11vnc brought by apt", Paragraph("x11vnc", "installed"), byApt, false, false, false, {"x11vnc installed"}, {}},
      {"x11vnc and the record", Paragraph("x11vnc", "installed"), "", false, true, true, {"x11vnc installed"}, {}},
      {"companions after epoptes-client went", Paragraph("epoptes-client", "config-files") + "\n" +
       Paragraph("tigervnc-viewer", "unpacked") + "\n" + Paragraph("x11vnc", "half-configured"), "", false, false,
       true, {"tigervnc-viewer unpacked", "x11vnc half-configured"}, {}},
      {"another package unfinished", Paragraph("fixture-waiting", "unpacked"), "", false, false, false, {}, {}},
      // The teacher: apt brought x11vnc for epoptes, whose removal it would be.
      {"the server part needs x11vnc", Paragraph("epoptes", "installed") +
       "Depends: python3:any, x11vnc, xvnc4viewer | tigervnc-viewer (>= 1.0) | ssvnc\n\n" +
       Paragraph("x11vnc", "installed") + "\n" + Paragraph("tigervnc-viewer", "installed"),
       byApt + "\nPackage: tigervnc-viewer\nArchitecture: amd64\nAuto-Installed: 1\n", false, false, false, {},
       {"epoptes installed"}},
      {"the client part was here, another package recommends x11vnc",
       Paragraph("epoptes-client", "config-files") + "\n" + Paragraph("school-help", "installed") +
       "Recommends: x11vnc:any\n\n" + Paragraph("x11vnc", "installed") + "\n" +
       Paragraph("tigervnc-viewer", "installed"), "", false, false, true, {"tigervnc-viewer installed"}, {}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(0, mkdir((dir / "updates").c_str(), 0755));
    ASSERT_TRUE(WriteFile(dir / "status", c.status));
    ASSERT_TRUE(WriteFile(dir / "extended_states", c.marks));
    if (c.proof) {
      ASSERT_EQ(0, mkdir((dir / "proof").c_str(), 0755));
    }
    Places places;
    // Both parts share one proof path, so a row with a proof and no packages expects it on both
    // lists. Once dpkg holds the package installed, the package is listed and the path is not.
    places.serverProof = places.clientProof = dir / "proof";
    places.dpkgStatus = dir / "status";
    places.extendedStates = dir / "extended_states";
    auto words = [&dir](const std::vector<Left>& left) {
      std::vector<std::string> out;
      // An entry without a package carries its path in state. Cutting the folder's length plus one
      // for the slash makes it comparable: with the folder /tmp/x, seven characters go and
      // /tmp/x/proof becomes "proof". A state shorter than the folder's path would make substr
      // throw.
      for (const Left& l : left) out.push_back(l.package.empty() ? l.state.substr(dir.path().size() + 1) : l.package + " " + l.state);
      return out;
    };
    // The computed value, not the expected one, is handed on to ClientPartLeft, so the two
    // functions are tested in the sequence they depend on.
    const bool evident = ClientPartEvident(c.recorded, places);
    EXPECT_EQ(c.evident, evident) << c.what;
    EXPECT_EQ(c.client, words(ClientPartLeft(evident, places))) << c.what;
    EXPECT_EQ(c.server, words(ServerPartLeft(places))) << c.what;
  }
}

// Triggers pending or awaited, in the status file or the journal (the newest word winning); a
// package left unpacked is not that.
TEST(PartsLeft, TriggersUnfinished) {
  const struct {
    const char* what;
    // An empty journal means that no entry is written, not an entry without text.
    std::string status, journal;
    bool unfinished;
  } cases[] = {
      {"none", kOther, "", false},
      {"pending", Paragraph("man-db", "triggers-pending"), "", true},
      {"awaited", kOther + "\n" + Paragraph("x11vnc", "triggers-awaited"), "", true},
      {"in the journal", kOther, Paragraph("man-db", "triggers-pending"), true},
      {"finished in the journal", Paragraph("man-db", "triggers-pending"), Paragraph("man-db", "installed"), false},
      {"a package unpacked", Paragraph("fixture-waiting", "unpacked"), "", false},
  };
  // Each row gets its own folder so that no journal entry carries over to the next.
  for (const auto& c : cases) {
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    ASSERT_EQ(0, mkdir((dir / "updates").c_str(), 0755));
    ASSERT_TRUE(WriteFile(dir / "status", c.status));
    if (!c.journal.empty()) {
      ASSERT_TRUE(WriteFile(dir / "updates/0000", c.journal));
    }
    // Narrower than DpkgUnfinished: an unpacked package gives false here, and so does an entry
    // that settles the triggers, although DpkgUnfinished counts both as unfinished work.
    EXPECT_EQ(c.unfinished, DpkgTriggersUnfinished(dir / "status")) << c.what;
  }
}

TEST(PartsLeft, AptsMarksAreReadPerPackage) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // x11vncx is marked 1 and stands before x11vnc, which is marked 0. A prefix match, or a search
  // for a 1 anywhere in the file, would wrongly report x11vnc as automatic.
  ASSERT_TRUE(WriteFile(dir / "extended_states",
                        "Package: x11vncx\nArchitecture: amd64\nAuto-Installed: 1\n\n"
                        "Package: x11vnc\nArchitecture: amd64\nAuto-Installed: 0\n\n"
                        "Package: tigervnc-viewer\nArchitecture: amd64\nAuto-Installed: 1\n"));
  EXPECT_FALSE(AptAutoInstalled(dir / "extended_states", "x11vnc"));
  EXPECT_TRUE(AptAutoInstalled(dir / "extended_states", "tigervnc-viewer"));
  // A missing file means no mark, so the package is taken as installed by hand.
  EXPECT_FALSE(AptAutoInstalled(dir / "none", "tigervnc-viewer"));
  // Two instances of one package with different words: the unfinished one is reported, although
  // the installed one comes first.
  ASSERT_TRUE(WriteFile(dir / "status", Paragraph("x11vnc", "installed", "amd64") + "\n" +
                                            Paragraph("x11vnc", "half-installed", "i386")));
  EXPECT_EQ("half-installed", DpkgStatusWord(dir / "status", "x11vnc"));
  // An empty word stands for a package that the database does not mention.
  EXPECT_EQ("", DpkgStatusWord(dir / "status", "epoptes"));
}

// The failure labels print these as numbers, from 0 for RegularFile to 4 for Missing, so
// reordering them changes what a label means.
enum class Proof { RegularFile, Directory, LinkToDirectory, DanglingLink, Missing };

// Returns void because the ASSERT macros need it. A failed one leaves this helper but not the
// calling test, which goes on with an incomplete proof.
void MakeProof(const TempDir& dir, const std::string& path, Proof kind) {
  switch (kind) {
    // Left empty on purpose: the server's probe asks whether the entry exists, not what it holds.
    case Proof::RegularFile: ASSERT_TRUE(WriteFile(path, "")); break;
    case Proof::Directory: ASSERT_EQ(0, mkdir(path.c_str(), 0755)); break;
    case Proof::LinkToDirectory:
      // The target is made under another name, so the proof path itself is a link and passes as a
      // directory only when links are followed.
      ASSERT_EQ(0, mkdir((dir / "real-dir").c_str(), 0755));
      ASSERT_EQ(0, symlink((dir / "real-dir").c_str(), path.c_str()));
      break;
    // The target is never created. The link is still an entry in the folder, which is enough for
    // the server, but following it leads to no directory, so the client's probe refuses it.
    case Proof::DanglingLink: ASSERT_EQ(0, symlink((dir / "nowhere").c_str(), path.c_str())); break;
    case Proof::Missing: break;
  }
}

struct ProofCase {
  Proof kind;
  bool server;  // counts for the server (any entry)
  bool client;  // counts for the client (a directory, links followed)
};

struct DbCase {
  const char* what;
  const char* status;  // third word, or nullptr for a database without the packages
  // True where the state is unfinished. Pending triggers, config-files and an absent package are
  // not broken and leave the proof path to decide.
  bool broken;
};

// Five kinds of proof crossed with six databases give thirty combinations, each in its own folder.
TEST(InstallationProbes, PathTestAndDpkgStateTogether) {
  const ProofCase proofs[] = {
      {Proof::RegularFile, true, false},     {Proof::Directory, true, true},
      {Proof::LinkToDirectory, true, true},  {Proof::DanglingLink, true, false},
      {Proof::Missing, false, false},
  };
  const DbCase dbs[] = {
      {"installed", "installed", false},   {"unpacked", "unpacked", true},
      {"half-configured", "half-configured", true}, {"triggers-pending", "triggers-pending", false},
      {"config-files", "config-files", false}, {"absent", nullptr, false},
  };
  for (const DbCase& db : dbs) {
    for (const ProofCase& proof : proofs) {
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      const std::string status = dir / "status";
      // The half-configured epoptes-clientx is in each of these databases, so a probe that matched
      // names loosely would fail even in the "installed" rows.
      std::string text = kOther;
      // A null word must not reach Paragraph, since a std::string cannot be built from a null
      // pointer. Skipping the block leaves both packages out.
      if (db.status) {
        text += "\n" + Paragraph("epoptes", db.status) + "\n" + Paragraph("epoptes-client", db.status);
      }
      ASSERT_TRUE(WriteFile(status, text));
      MakeProof(dir, dir / "proof", proof.kind);
      const std::string label = std::string(db.what) + " / proof kind " +
                                std::to_string(static_cast<int>(proof.kind));
      // The path and dpkg must agree. A dangling link with an installed package counts for the
      // server; the same link with an unpacked one does not.
      EXPECT_EQ(proof.server && !db.broken, ServerInstalledAt(dir / "proof", status)) << label;
      EXPECT_EQ(proof.client && !db.broken, ClientPackageInstalledAt(dir / "proof", status)) << label;
    }
  }
}

// With no readable status there is no unfinished package to object, so an existing proof path is
// enough for both probes.
TEST(InstallationProbes, UnreadableDatabaseLeavesThePathToDecide) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_EQ(0, mkdir((dir / "proof").c_str(), 0755));
  EXPECT_TRUE(ServerInstalledAt(dir / "proof", dir / "no-status"));
  EXPECT_TRUE(ClientPackageInstalledAt(dir / "proof", dir / "no-status"));
  EXPECT_TRUE(ServerInstalledAt(dir / "proof", dir.path()));  // a folder cannot be read as text
}

// Printed as numbers in the labels, from 0 for Missing to 4 for Fetched.
enum class Certificate { Missing, Empty, Folder, LinkToFetched, Fetched };

// `epoptes-client -c` empties the file before it fetches: only a non-empty file is a fetched one.
TEST(InstallationProbes, TheClientCountsOnlyWithAFetchedCertificate) {
  const struct {
    Certificate kind;
    bool fetched;
  } certificates[] = {{Certificate::Missing, false}, {Certificate::Empty, false}, {Certificate::Folder, false},
                      {Certificate::LinkToFetched, true}, {Certificate::Fetched, true}};
  for (const auto& c : certificates) {
    // One finished and one unfinished package state for each of the five kinds, ten combinations
    // in all, show that neither condition can stand in for the other.
    for (const char* state : {"installed", "unpacked"}) {
      TempDir dir;
      ASSERT_TRUE(dir.ok());
      const std::string status = dir / "status", crt = dir / "server.crt";
      ASSERT_TRUE(WriteFile(status, Paragraph("epoptes-client", state)));
      ASSERT_EQ(0, mkdir((dir / "proof").c_str(), 0755));
      // Shaped like a certificate but not a valid one. The content is not parsed; the journal test
      // above gets by with the plain text "certificate".
      const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
      switch (c.kind) {
        case Certificate::Missing: break;
        case Certificate::Empty: ASSERT_TRUE(WriteFile(crt, "")); break;
        // A folder can report a size above zero, so a test of size alone would take it for a
        // fetched file.
        case Certificate::Folder: ASSERT_EQ(0, mkdir(crt.c_str(), 0755)); break;
        case Certificate::LinkToFetched:
          // The content lies in another file, so the probe has to follow the link to find it
          // non-empty.
          ASSERT_TRUE(WriteFile(dir / "real.crt", pem));
          ASSERT_EQ(0, symlink((dir / "real.crt").c_str(), crt.c_str()));
          break;
        case Certificate::Fetched: ASSERT_TRUE(WriteFile(crt, pem)); break;
      }
      const std::string label = std::string(state) + " / certificate kind " + std::to_string(static_cast<int>(c.kind));
      // The three checks take the certificate alone, the package alone and then both. When the
      // combined probe fails, the first two show which half is to blame.
      EXPECT_EQ(c.fetched, CertificateFetchedAt(crt)) << label;
      const bool installed = std::string(state) == "installed";
      EXPECT_EQ(installed, ClientPackageInstalledAt(dir / "proof", status)) << label;
      EXPECT_EQ(c.fetched && installed, ClientInstalledAt(dir / "proof", status, crt)) << label;
    }
  }
}

TEST(AccountInGroup, MemberListOrPrimaryGroup) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string group = dir / "group";
  // The traps are a group whose name extends "epoptes", an account named like the group but listed
  // under staff, a member in non-ASCII letters, a group without members and a last line without a
  // line end.
  ASSERT_TRUE(WriteFile(group,
                        "root:x:0:\n"
                        "epoptesx:x:119:dave\n"
                        "epoptes:x:120:alice,bob,Пётр\n"
                        "staff:x:50:carol,epoptes\n"
                        "empty:x:121:\n"
                        "last:x:122:erin"));
  struct Case {
    const char* account;
    const char* group;
    // Without a value only the member list counts. With one, it is compared with the number of the
    // named group: 120 admits an account that epoptes does not list, 119 does not, since that
    // number belongs to epoptesx.
    std::optional<gid_t> primaryGid;
    bool expected;
  };
  // Names must match whole, so "ali" and "alicex" are both refused. The group must also be in the
  // file: "absent" gives false even with 120, a number that epoptes owns. An empty account name is
  // no member.
  const Case cases[] = {
      {"alice", "epoptes", std::nullopt, true},
      {"bob", "epoptes", std::nullopt, true},
      {"Пётр", "epoptes", std::nullopt, true},
      {"ali", "epoptes", std::nullopt, false},
      {"alicex", "epoptes", std::nullopt, false},
      {"carol", "epoptes", std::nullopt, false},
      {"dave", "epoptes", std::nullopt, false},
      {"epoptes", "epoptes", std::nullopt, false},
      {"frank", "epoptes", 120, true},
      {"frank", "epoptes", 119, false},
      {"frank", "empty", 121, true},
      {"frank", "empty", std::nullopt, false},
      {"erin", "last", std::nullopt, true},
      {"alice", "absent", 120, false},
      {"", "epoptes", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.expected, AccountInGroupAt(group, c.account, c.group, c.primaryGid))
        << c.account << " in " << c.group;
  }
  // Without a group file the primary number cannot be tied to a name, so even 120 gives false.
  EXPECT_FALSE(AccountInGroupAt(dir / "no-group", "alice", "epoptes", 120));
}

}  // namespace
}  // namespace zorvan
