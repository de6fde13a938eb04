// The account list and the address record read and written through real files in a temporary
// folder: the reader's line rules by a table, exact bytes after appends and replacements, and a
// Russian zorvan::Failure for files that are missing or cannot be read, and for anything but a
// regular file in a record's place (a FIFO must not block the caller: an alarm would end the test).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "files/failure.h"
#include "files/records.h"
#include "files_support.h"

namespace zorvan {
namespace {

using testing::Exists;
using testing::ReadBytes;
using testing::TempDir;
using testing::WriteBytes;

struct AccountsCase {
  const char* label;
  std::string bytes;
  std::vector<std::string> names;
};

TEST(AccountList, ReaderLineRules) {
  const std::vector<AccountsCase> cases = {
      {"empty file", "", {}},
      {"one name with LF", "alice\n", {"alice"}},
      {"last line without terminator", "alice\nbob", {"alice", "bob"}},
      {"only a name, no terminator", "alice", {"alice"}},
      {"LF", "alice\nbob\n", {"alice", "bob"}},
      {"CR LF", "alice\r\nbob\r\n", {"alice", "bob"}},
      {"CR alone", "alice\rbob\r", {"alice", "bob"}},
      {"mixed endings", "a\rb\r\nc\nd", {"a", "b", "c", "d"}},
      {"empty line in between", "alice\n\nbob\n", {"alice", "", "bob"}},
      {"lone LF", "\n", {""}},
      {"lone CR LF", "\r\n", {""}},
      {"CR then CR LF", "\r\r\n", {"", ""}},
      {"LF then CR", "a\n\r", {"a", ""}},
      {"blanks and quotes stay", " it's a  name \n", {" it's a  name "}},
      {"UTF-8 name", "Иван\n", {"Иван"}},
      {"duplicates stay", "bob\nbob\n", {"bob", "bob"}},
  };
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const AccountsCase& c : cases) {
    const std::string path = dir / "users.txt";
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    EXPECT_EQ(ReadAccounts(path), c.names) << c.label;
  }
}

TEST(AccountList, AppendsEachNameAsOneLine) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "users.txt";
  ASSERT_TRUE(WriteBytes(path, ""));
  AppendAccount(path, "alice");
  AppendAccount(path, "bob");
  EXPECT_EQ(ReadBytes(path), "alice\nbob\n");
  AppendAccount(path, "o'brien; rm -rf /");
  EXPECT_EQ(ReadAccounts(path), (std::vector<std::string>{"alice", "bob", "o'brien; rm -rf /"}));
}

struct AddressCase {
  const char* label;
  std::string bytes;
  std::string address;
};

// A name adduser did not add is taken back: only the line appended at the length noted before.
TEST(AccountList, TakesBackOnlyTheNameJustAppended) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "users.txt";
  ASSERT_TRUE(WriteBytes(path, "ivanov\nnosuch\n"));
  const off_t before = RecordLength(path);
  AppendAccount(path, "nosuch");
  EXPECT_FALSE(TakeBackAccount(path, "other", before));
  EXPECT_FALSE(TakeBackAccount(path, "nosuch", before + 1));
  EXPECT_TRUE(TakeBackAccount(path, "nosuch", before));
  EXPECT_EQ("ivanov\nnosuch\n", ReadBytes(path));
  EXPECT_FALSE(TakeBackAccount(dir / "none.txt", "nosuch", 0));
}

TEST(AddressRecord, ReaderTakesTheFirstLine) {
  const std::vector<AddressCase> cases = {
      {"empty file", "", ""},
      {"no terminator", "10.0.0.5", "10.0.0.5"},
      {"LF", "10.0.0.5\n", "10.0.0.5"},
      {"CR LF and more", "10.0.0.5\r\n10.0.0.7\n", "10.0.0.5"},
      {"CR", "10.0.0.5\r10.0.0.7", "10.0.0.5"},
      {"empty first line", "\n10.0.0.5", ""},
      {"blanks kept", " 10.0.0.5 \n", " 10.0.0.5 "},
  };
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const AddressCase& c : cases) {
    const std::string path = dir / "ip.txt";
    ASSERT_TRUE(WriteBytes(path, c.bytes));
    EXPECT_EQ(ReadAddress(path), c.address) << c.label;
  }
}

// A retry after a failed installation must not glue two addresses together.
TEST(AddressRecord, WriterReplacesWithoutTerminator) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string path = dir / "ip.txt";
  ASSERT_TRUE(WriteBytes(path, ""));
  WriteAddress(path, "10.0.0.5");
  EXPECT_EQ(ReadBytes(path), "10.0.0.5");
  WriteAddress(path, "10.0.0.7");
  EXPECT_EQ(ReadBytes(path), "10.0.0.7");
  EXPECT_EQ(ReadAddress(path), "10.0.0.7");
  WriteAddress(path, "");
  EXPECT_EQ(ReadBytes(path), "");
}

TEST(RecordFiles, MissingOrUnreadableFileIsARussianFailure) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string missing = dir / "users.txt";
  const std::string folder = dir.path();  // opens, but cannot be read or written as a file
  const std::string fifo = dir / "ip.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  const std::string device = dir / "device";
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);  // would never end
  const std::vector<std::pair<const char*, std::function<void()>>> calls = {
      {"AppendAccount missing", [&] { AppendAccount(missing, "alice"); }},
      {"ReadAccounts missing", [&] { ReadAccounts(missing); }},
      {"WriteAddress missing", [&] { WriteAddress(missing, "10.0.0.5"); }},
      {"ReadAddress missing", [&] { ReadAddress(missing); }},
      {"ReadAccounts folder", [&] { ReadAccounts(folder); }},
      {"ReadAddress folder", [&] { ReadAddress(folder); }},
      {"AppendAccount folder", [&] { AppendAccount(folder, "alice"); }},
      {"ReadAddress FIFO", [&] { ReadAddress(fifo); }},
      {"ReadAccounts FIFO", [&] { ReadAccounts(fifo); }},
      {"WriteAddress FIFO", [&] { WriteAddress(fifo, "10.0.0.5"); }},
      {"AppendAccount FIFO", [&] { AppendAccount(fifo, "alice"); }},
      {"ReadAddress device", [&] { ReadAddress(device); }},
      {"AppendAccount device", [&] { AppendAccount(device, "alice"); }},
  };
  ::alarm(20);
  for (const auto& [label, call] : calls) {
    try {
      call();
      ADD_FAILURE() << label << ": no failure";
    } catch (const Failure& failure) {
      const std::string message = failure.what();
      EXPECT_NE(message.find("Не удалось"), std::string::npos) << label << ": " << message;
      EXPECT_NE(message.find(dir.path()), std::string::npos) << label << ": " << message;
    }
  }
  ::alarm(0);
  // The program never creates a record file: the installation provides it.
  EXPECT_FALSE(Exists(missing));
}

}  // namespace
}  // namespace zorvan
