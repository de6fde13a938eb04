#include "actions/actions.h"

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <optional>

#include "files/dpkg_database.h"
#include "files/epoptes_defaults.h"
#include "files/fd_io.h"
#include "files/hosts.h"
#include "files/os_release.h"
#include "files/paths.h"
#include "files/records.h"
#include "files/safe_write.h"
#include "files/script.h"
#include "machinery/certificate.h"
#include "machinery/computer.h"
#include "machinery/epoptes.h"
#include "machinery/frame.h"
#include "machinery/log.h"
#include "machinery/parts.h"
#include "machinery/room_key.h"
#include "machinery/run.h"
#include "machinery/tool_reasons.h"

namespace zorvan::actions {

namespace {

const std::string kDpkgInstall = "dpkg -i ";
const std::string kCompleteDependencies = "apt -y install -f";

// The check's lock: taken as the operation would take it, but without creating the lock file;
// where there is none, no other copy holds it.
Outcome CheckLock() { return access(paths::kLock, F_OK) == 0 ? LockFor(paths::kLock) : Outcome(); }

// A Refusal from `needed` (asked once the lock is held) comes before anything is written, run or
// logged: the operation is refused and changed nothing. The check stops once `needed` has spoken.
Outcome Run(Operation op, const char* name, const Front& front) {
  if (!front.onlyWhenNeeded) op.needed = nullptr;
  op.process = front.process;
  op.name = name;
  op.front = front.name;
  try {
    if (front.check) {
      Outcome outcome = CheckLock();
      if (outcome.busy) return outcome;
      outcome.changed = !op.needed || op.needed();
      outcome.ok = true;
      return outcome;
    }
    Places places;
    if (front.notifier) places.notifier = paths::kNotifier;
    return RunOperation(op, places);
  } catch (const Refusal& refusal) {
    Outcome outcome;
    outcome.refused = true;
    outcome.reason = refusal.what();
    return outcome;
  }
}

void Begin(bool* begun) {
  if (begun) *begun = true;
}

// A whole script is run next: from there on the computer changes. Writing it changes nothing
// else, so a Failure while it is written (a list that cannot be read) leaves the outcome unchanged.
bool Written(bool whole, bool* begun) {
  if (whole) Begin(begun);
  return whole;
}

// The fingerprints of what a certificate file holds, for a message.
std::string FingerprintsOf(const std::string& path) {
  std::optional<std::vector<std::string>> all;
  if (const std::optional<std::string> text = io::ReadWholeFile(path)) all = PemCertificates(*text);
  if (!all || all->empty()) return "не сертификат";
  std::string out;
  for (const std::string& der : *all) {
    const std::string fingerprint = Sha256Fingerprint(der);
    out += (out.empty() ? "" : ", ") + (fingerprint.empty() ? std::string("неизвестен") : fingerprint);
  }
  return out;
}

// epoptes-client asks whatever address the resolver gives for SERVER: the first line of /etc/hosts
// naming it, which need not be our entry on line 3.
std::string ServerNamedElsewhere(const std::string& address, const HostLine& line) {
  return std::string("Сертификат запрошен не по адресу ") + address + ": имя " + epoptes::kServerHost +
         " указывает на адрес " + line.address + " (строка " + std::to_string(line.number) + " файла " +
         paths::kHosts + ": «" + line.line + "»). Исправьте или удалите эту строку.";
}

// What install-client finds to change besides the package, read before anything is written.
struct ClientPoint {
  HostsPlan hosts;
  std::string settingsText;
  ClientSettings settings;
};

// Whether `name` is this computer's own (its host name, or that name's first label).
bool OwnName(const std::string& name) {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return false;
  const std::string own(host);
  return strcasecmp(own.c_str(), name.c_str()) == 0 || strcasecmp(own.substr(0, own.find('.')).c_str(), name.c_str()) == 0;
}

// Refused where the files cannot be put right safely: nothing has been written yet.
ClientPoint ReadPoint(const std::string& address, const std::string& earlier) {
  ClientPoint point;
  point.hosts = PlanHostEntry(paths::kHosts, address, earlier, epoptes::kServerHost);
  if (point.hosts.error != 0) throw Refusal(HostsNotWritten(point.hosts.error));
  for (const HostLineMend& mend : point.hosts.mends) {
    if (OwnName(epoptes::kServerHost)) throw Refusal(ServerIsThisComputer(mend, address));
  }
  // epoptes-client sources it only where it is a file.
  SettingsFile file = ReadSettingsFile(paths::kClientSettings);
  if (file.error != 0) throw Refusal(SettingsNotRead(file.error));
  point.settingsText = std::move(file.text);
  point.settings = std::move(file.settings);
  if (point.settings.unclear) throw Refusal(SettingUnclear(*point.settings.unclear));
  return point;
}

std::string HostsRefused(const HostsPlan& hosts, int err) {
  return hosts.mends.empty() ? HostsNotWritten(err) : HostLineNotMended(hosts.mends.front(), err);
}

void AddLine(std::string& note, const std::string& line) { note += (note.empty() ? "" : "\r") + line; }

std::string Notes(const ClientPoint& point, const std::string& address, bool done) {
  std::string note;
  for (const SettingLine& line : point.settings.pointing) AddLine(note, SettingNote(line, done));
  for (const HostLineMend& mend : point.hosts.mends) AddLine(note, HostLineNote(mend, address, done));
  return note;
}


// ---- the room's packages on a pupil ------------------------------------------------------------

std::string RoomUrl(const std::string& address) {
  return "http://" + address + ":" + std::to_string(epoptes::kRoomPort) + "/";
}

// A new file, whole or not at all: written beside, synced, renamed over.
int PutFile(const std::string& path, std::string_view content) {
  const std::string temporary = path + ".zorvan-new";
  unlink(temporary.c_str());
  io::Fd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd.valid()) return errno;
  if (fchmod(fd.get(), 0644) != 0 || !io::WriteAll(fd.get(), content) || fsync(fd.get()) != 0) {
    const int err = errno;
    unlink(temporary.c_str());
    return err != 0 ? err : EIO;
  }
  if (!fd.Close() || rename(temporary.c_str(), path.c_str()) != 0) {
    const int err = errno;
    unlink(temporary.c_str());
    return err;
  }
  return 0;
}

int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) { return remove(path) == 0 ? 0 : -1; }

// Whether `path` is gone afterwards (a folder with all it holds).
bool RemoveTree(const char* path) {
  if (access(path, F_OK) != 0) return errno == ENOENT;
  nftw(path, RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
  return access(path, F_OK) != 0;
}

// What the field `name` of a Release file says, empty where it says nothing.
std::string ReleaseField(const std::string& text, const std::string& name) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.compare(0, name.size() + 1, name + ":") == 0) {
      std::string value = line.substr(name.size() + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.pop_back();
      return value;
    }
  }
  return {};
}

// This computer's release as the teacher's repository names its own.
std::string OwnCodename() { return ReleaseCodename(paths::kOsRelease); }

std::string OwnArchitecture() { return Architecture(); }

// The key kept for the teacher at `address`: the source must name that address.
std::optional<std::string> KeptKey(const std::string& address) {
  if (!RoomSourceNames(address)) return std::nullopt;
  return ReadKeyFile(paths::kRoomKey);
}

// apt-helper's words stay out of the log: a teacher's repository that does not answer is said in
// the note, and must not become the cause of a failure that comes later.
std::string Fetched(const std::string& url, const std::string& path, const ChildIo&) {
  unlink(path.c_str());
  io::Fd null(open("/dev/null", O_WRONLY | O_CLOEXEC));
  ChildIo io;
  io.noInput = true;
  io.output = null.get();
  // Bounded: a teacher that does not answer costs the pupil a few seconds, not apt's minutes.
  const int status = RunProgram(paths::kAptHelper, {"-o", "Acquire::http::Timeout=3", "-o", "Acquire::Retries=0",
                                                    "download-file", url, path}, io);
  std::string bytes = status == 0 ? ReadKeyFile(path).value_or("") : "";
  unlink(path.c_str());
  return bytes;
}

bool RoomSourceLeft() {
  return access(paths::kRoomSource, F_OK) == 0 || access(paths::kRoomKey, F_OK) == 0 ||
         access(paths::kRoomLists, F_OK) == 0;
}

// Whatever is left of it: the source, the key, the lists, the folder.
void RemoveRoomSource() {
  unlink(paths::kRoomSource);
  unlink(paths::kRoomKey);
  RemoveTree(paths::kRoomLists);
  rmdir(paths::kPupilRoom);
}

}  // namespace

std::string HostLineNote(const HostLineMend& mend, const std::string& address, bool done) {
  return "Строка " + std::to_string(mend.before.number) + " файла " + paths::kHosts + " «" + mend.before.line + "» " +
         (done ? "заменена" : "будет заменена") + " на «" + mend.after + "»: имя " + epoptes::kServerHost +
         " в ней " + (done ? "указывало" : "указывает") + " на адрес " + mend.before.address +
         ", а не на компьютер учителя " + address + ".";
}

std::string HostLineNotMended(const HostLineMend& mend, int err) {
  return std::string("Не удалось убрать имя ") + epoptes::kServerHost + " из строки " +
         std::to_string(mend.before.number) + " файла " + paths::kHosts + " («" + mend.before.line +
         "»), где оно указывает на адрес " + mend.before.address + ": " + io::ErrorText(err);
}

std::string ServerIsThisComputer(const HostLineMend& mend, const std::string& address) {
  return std::string("Имя ") + epoptes::kServerHost + " в строке " + std::to_string(mend.before.number) + " файла " +
         paths::kHosts + " («" + mend.before.line + "») указывает на адрес " + mend.before.address +
         ", а не на компьютер учителя " + address +
         ", но так называется сам этот компьютер: убрать имя из строки нельзя. Ничего не изменено. Переименуйте "
         "компьютер и повторите.";
}

std::string SettingNote(const SettingLine& line, bool done) {
  return "Строка " + std::to_string(line.number) + " файла " + paths::kClientSettings + " «" + line.line + "» " +
         (done ? "закомментирована: epoptes-client снова подключается" : "будет закомментирована: epoptes-client будет подключаться") +
         " к " + epoptes::kServerHost + ", порт " + std::to_string(epoptes::kServerPort) + ".";
}

std::string SettingNotMended(const SettingLine& line, int err) {
  return "Не удалось закомментировать строку " + std::to_string(line.number) + " файла " + paths::kClientSettings +
         " («" + line.line + "»): " + io::ErrorText(err) + ". Ничего не изменено.";
}

std::string SettingUnclear(const SettingLine& line) {
  return UnclearSetting(paths::kClientSettings, line) + " Ничего не изменено.";
}

std::string SettingsNotRead(int err) {
  return std::string("Не удалось прочитать файл ") + paths::kClientSettings + ": " + io::ErrorText(err) +
         ". Ничего не изменено.";
}

std::vector<std::string> InstallServerBody() {
  return {kDpkgInstall + paths::kServerDeb, kCompleteDependencies, std::string(paths::kRoomRepositoryTool) + " make"};
}

std::string RoomPackagesMissing(const std::vector<std::string>& names) {
  // A window's message, not a list: a teacher with a thin disc can lack hundreds.
  constexpr size_t kNamed = 10;
  std::string list;
  for (size_t i = 0; i < names.size() && i < kNamed; ++i) list += (i == 0 ? "" : ", ") + names[i];
  if (names.size() > kNamed) {
    list += " и ещё " + std::to_string(names.size() - kNamed) + " (весь список: " + paths::kRoomMissing + ")";
  }
  return "Из источников пакетов этого компьютера не удалось получить для компьютеров обучающихся: " + list +
         ". Остальные пакеты раздаются; компьютеры обучающихся, которым они нужны, возьмут их из своих источников.";
}

// apt on the file, not dpkg -i and apt -f: only so do the Recommends come along (the session
// client needs Python's cairo and GTK for thumbnails, x11vnc for watching), and with the sources
// unreachable it unpacks nothing.
std::vector<std::string> InstallClientBody() {
  return {std::string("apt -y install --install-recommends ") + paths::kClientDeb, "epoptes-client -c"};
}


std::string RoomSourceLine(const std::string& address) {
  return std::string("deb [signed-by=") + paths::kRoomKey + "] " + RoomUrl(address) + " ./\n";
}

bool RoomSourceNames(const std::string& address) {
  io::Fd fd(io::OpenRegular(paths::kRoomSource, O_RDONLY | O_CLOEXEC));
  std::string text;
  return fd.valid() && io::ReadAll(fd.get(), text) && text == RoomSourceLine(address) && access(paths::kRoomKey, F_OK) == 0;
}

std::string RoomNotAnswering(const std::string& address) {
  return "Репозиторий пакетов компьютера учителя " + RoomUrl(address) +
         " не ответил: пакеты КЛИЕНТСКОЙ ЧАСТИ взяты из источников пакетов этого компьютера.";
}

std::string RoomOtherRelease(const std::string& address, const std::string& codename, const std::string& architectures,
                             const std::string& own, const std::string& arch) {
  return "Репозиторий пакетов компьютера учителя " + RoomUrl(address) + " содержит пакеты другого выпуска (" +
         (codename.empty() ? std::string("не указан") : codename) + ", архитектуры " +
         (architectures.empty() ? std::string("не указаны") : architectures) + "), а этот компьютер — " + own + ", " +
         arch + ": пакеты КЛИЕНТСКОЙ ЧАСТИ взяты из источников пакетов этого компьютера.";
}

std::string AnotherKey(const std::string& address, const std::string& teacherFingerprint,
                       const std::string& shownFingerprint) {
  return "Компьютер, отвечающий по адресу " + RoomUrl(address) +
         ", показал другой ключ репозитория пакетов, а не ключ компьютера учителя (отпечаток показанного: " +
         ShownFingerprint(shownFingerprint) + "; ключа учителя: " + ShownFingerprint(teacherFingerprint) +
         "). Ключ не принят, источник пакетов не добавлен.";
}

std::string RoomSourceWouldBeAdded(const std::string& address) {
  return std::string("Будет добавлен источник пакетов ") + paths::kRoomSource + " (" + RoomUrl(address) +
         ") с ключом " + paths::kRoomKey + ", если репозиторий компьютера учителя ответит; иначе пакеты возьмутся из "
         "источников пакетов этого компьютера.";
}

std::string RoomSourceWouldBeRemoved() {
  return std::string("Будут удалены источник пакетов ") + paths::kRoomSource + " и ключ " + paths::kRoomKey + ".";
}

std::string RoomSourceNotWritten(const std::string& path, int err) {
  return "Не удалось записать " + path + ": " + io::ErrorText(err);
}

std::vector<std::string> InstallClientFromTeacherBody() {
  const std::string apt = std::string(" -o Dir::Etc::SourceList=") + paths::kRoomSource +
                          " -o Dir::Etc::SourceParts=" + paths::kRoomNoParts + " -o Dir::State::Lists=" +
                          paths::kRoomLists;
  return {std::string("mkdir -p ") + paths::kRoomNoParts, "apt-get" + apt + " update",
          "apt" + apt + " -y install --install-recommends " + paths::kClientDeb, "epoptes-client -c"};
}

std::string HostsNotWritten(int err) {
  return std::string("Не удалось записать адрес в ") + paths::kHosts + ": " + io::ErrorText(err);
}

std::string HostsEntryKept(int err) {
  return std::string("Запись ") + epoptes::kServerHost + " не удалена из " + paths::kHosts + ": " + io::ErrorText(err);
}

std::string CertificateKept(int err) {
  return std::string("Не удалось убрать прежний сертификат ") + epoptes::kCertificate + ": " + io::ErrorText(err);
}

std::string ClientOnServer() {
  return std::string("На этом компьютере установлена СЕРВЕРНАЯ ЧАСТЬ: КЛИЕНТСКАЯ ЧАСТЬ здесь не устанавливается, "
                     "иначе epoptes-client -c перезапишет сертификат компьютера учителя ") +
         epoptes::kCertificate + ". Ничего не изменено.";
}

std::string AnotherCertificate(const std::string& address, const std::string& teacherFingerprint,
                               const std::string& shownFingerprint, int moveError) {
  return "Компьютер, отвечающий по адресу " + address +
         ", показал другой сертификат, а не сертификат компьютера учителя (отпечаток SHA-256 показанного: " +
         shownFingerprint + "; сертификата учителя: " +
         (teacherFingerprint.empty() ? std::string("неизвестен") : teacherFingerprint) + "). " +
         (moveError == 0 ? "Показанный сертификат перемещён в " + RefusedCertificatePath() + "."
                         : std::string("Не удалось убрать показанный сертификат ") + epoptes::kCertificate + ": " +
                               io::ErrorText(moveError) + ".");
}

std::string NoCertificate(const std::string& address) {
  return "Компьютер учителя по адресу " + address +
         " не выдал свой сертификат. Проверьте адрес, включён ли компьютер учителя и установлена ли на нём "
         "СЕРВЕРНАЯ ЧАСТЬ.";
}

std::vector<std::string> RemoveClientBody(const std::vector<std::string>& companions) {
  std::vector<std::string> body = {std::string("apt -y remove ") + epoptes::kClientPackage};
  for (const std::string& companion : companions) body.push_back("apt -y remove " + companion);
  body.push_back("apt -y autoremove");
  return body;
}

std::vector<std::string> RemoveClientBody() {
  return RemoveClientBody(std::vector<std::string>(std::begin(epoptes::kClientCompanions),
                                                   std::end(epoptes::kClientCompanions)));
}

std::string PartLeft(const std::vector<Left>& left) {
  std::string list;
  for (const Left& item : left) {
    list += (list.empty() ? "" : ", ") +
            (item.package.empty() ? item.state : "пакет " + item.package + " (состояние dpkg: " + item.state + ")");
  }
  return (left.size() == 1 ? "Не удалено: " : "Не удалены: ") + list + ".";
}

std::string DeluserLine(const std::string& name) {
  return std::string("deluser ") + ShellQuote(name) + " " + epoptes::kGroup;
}

bool AccountNameAccepted(const std::string& name) {
  return (name.empty() || name[0] != '-') && name.find_first_of(std::string("\0\n\r", 3)) == std::string::npos;
}

bool WriteRemoveServerScript(const std::string& scriptPath, const std::string& usersPath, std::string* lastName) {
  // The room's packages first: their server runs on what the server part brought.
  if (!BeginScript(scriptPath) || !AppendScriptLine(scriptPath, std::string(paths::kRoomRepositoryTool) + " remove") ||
      !AppendScriptLine(scriptPath, "apt -y remove epoptes") ||
      !AppendScriptLine(scriptPath, "apt -y autoremove")) {
    return false;
  }
  for (const std::string& name : ReadAccounts(usersPath)) {
    if (lastName) *lastName = name;
    // Whatever put it in the list, such a name would reach deluser as an option ("--group"). The
    // reader ends a name at CR or LF, so it never holds a line break.
    if (!AccountNameAccepted(name)) continue;
    if (!AppendScriptLine(scriptPath, DeluserLine(name))) return false;
  }
  return FinishScript(scriptPath);
}

std::string SetAsideCertificatePath() { return std::string(epoptes::kCertificate) + ".old"; }

std::string RefusedCertificatePath() { return std::string(epoptes::kCertificate) + ".refused"; }

Outcome InstallServer(const Front& front) {
  Operation op;
  // Nothing to do only where the room's packages are served and as the teacher's sources have
  // them now.
  op.needed = [] { return !ServerInstalled() || !RoomServed(); };
  op.scriptPath = paths::kInstallServerScript;
  op.writeScript = [begun = front.begun] {
    return Written(WriteScript(paths::kInstallServerScript, InstallServerBody()), begun);
  };
  op.probe = [] { return ServerInstalled() && RoomServed(); };
  op.expected = true;
  Outcome outcome = Run(op, "install-server", front);
  if (outcome.changed && !front.check) {
    const std::vector<std::string> missing = RoomMissing();
    if (!missing.empty()) outcome.note = RoomPackagesMissing(missing);
  }
  return outcome;
}

namespace {

// A removal fails naming what of the part is left, then the tools' cause.
void NameWhatIsLeft(Outcome& outcome, const std::vector<Left>& left) {
  if (outcome.ok || outcome.busy || outcome.refused || left.empty()) return;
  outcome.reason = PartLeft(left) + (outcome.reason.empty() ? "" : " " + outcome.reason);
}

}  // namespace

Outcome RemoveServer(const Front& front, std::string* lastName) {
  Operation op;
  // Other packages' unfinished work is not the part: a computer without it has nothing to remove.
  // A removal cut after the package went leaves only triggers pending: the next run finishes them.
  op.needed = [] {
    return !ServerPartLeft().empty() || RoomLeft() ||
           (ServerPartEvident() && DpkgTriggersUnfinished(paths::kDpkgStatus));
  };
  op.parts = [] { return std::vector<std::string>{epoptes::kServerPackage}; };
  op.scriptPath = paths::kRemoveServerScript;
  op.writeScript = [lastName, begun = front.begun] {
    return Written(WriteRemoveServerScript(paths::kRemoveServerScript, paths::kUsers, lastName), begun);
  };
  // The accounts are out of the group (or the removal failed): either way the list starts afresh.
  // Not reached when the script could not be written whole: then no deluser ran, the list stays.
  // Emptied in place: a list that is missing for a moment could stay missing for good.
  op.afterStop = [] { EmptyRecord(paths::kUsers); };
  // Removed only when nothing of it is left: apt may end well while dpkg kept the package.
  std::vector<Left> left;
  op.probe = [&left] {
    left = ServerPartLeft();
    if (RoomLeft()) left.push_back(Left{"", std::string("пакеты для компьютеров обучающихся ") + paths::kRoom});
    return !left.empty();
  };
  op.expected = false;
  Outcome outcome = Run(op, "remove-server", front);
  NameWhatIsLeft(outcome, left);
  return outcome;
}

Outcome AddAccount(const std::string& name, const Front& front) {
  Outcome outcome = front.check ? CheckLock() : LockFor(paths::kLock);
  if (outcome.busy) return outcome;
  // Refused before anything is recorded or run: adduser would read it as an option.
  if (!AccountNameAccepted(name)) return outcome;
  if (front.onlyWhenNeeded && AccountInGroup(name, epoptes::kGroup)) {
    outcome.ok = true;
    return outcome;
  }
  outcome.changed = true;
  if (front.check) {
    outcome.ok = true;
    return outcome;
  }
  Begin(front.begun);
  const off_t listed = RecordLength(paths::kUsers);
  AppendAccount(paths::kUsers, name);
  OperationLog log(paths::kLog, "add-user", front.name);
  RunProgram("adduser", {name, epoptes::kGroup}, log.Io());
  outcome.ok = AccountInGroup(name, epoptes::kGroup);
  if (!outcome.ok) {
    outcome.reason = ToolsReason(log.Text(), log.path(), log.error());
    // Not in the group: nothing for a removal to undo, and the list must not call it added.
    TakeBackAccount(paths::kUsers, name, listed);
  }
  return outcome;
}

Outcome InstallClient(const std::string& address, const Front& front, const std::optional<std::string>& teacher,
                      const std::optional<std::string>& roomKey) {
  Operation op;
  auto wouldNote = std::make_shared<std::string>();
  auto doneNote = std::make_shared<std::string>();
  auto fromTeacher = std::make_shared<bool>(false);
  op.needed = [address, teacher, roomKey, wouldNote] {
    // The teacher's own certificate is what epoptes-client -c would overwrite.
    if (ServerInstalled()) throw Refusal(ClientOnServer());
    const std::string earlier = ReadAddress(paths::kIp);
    const ClientPoint point = ReadPoint(address, earlier);
    *wouldNote = Notes(point, address, false);
    // The role's key must be the one kept; without one, any key kept for this address will do.
    const std::optional<std::string> kept = KeptKey(address);
    const bool keyHeld = !roomKey || (kept && KeyFingerprint(*kept) == KeyFingerprint(*roomKey));
    // Nothing to do only where the client really connects to the teacher's address.
    const bool needed = !(ClientInstalled() && earlier == address && !point.hosts.rewrite &&
                          point.settings.pointing.empty() &&
                          (!teacher || HoldsCertificateAt(epoptes::kCertificate, *teacher)) && keyHeld);
    if (needed && !kept) AddLine(*wouldNote, RoomSourceWouldBeAdded(address));
    return needed;
  };
  op.before = [address, doneNote, begun = front.begun] {
    const std::string earlier = ReadAddress(paths::kIp);
    const ClientPoint point = ReadPoint(address, earlier);
    const std::vector<SettingLine>& pointing = point.settings.pointing;
    // Nothing is moved aside or recorded before both files are known to take their edits.
    if (point.hosts.rewrite) {
      if (const int err = CanRewrite(paths::kHosts)) throw Refusal(HostsRefused(point.hosts, err));
    }
    if (!pointing.empty()) {
      if (const int err = CanRewrite(paths::kClientSettings)) throw Refusal(SettingNotMended(pointing.front(), err));
      Begin(begun);
      if (const int err = RewriteFile(paths::kClientSettings, CommentedOut(point.settingsText, pointing))) {
        throw Refusal(SettingNotMended(pointing.front(), err));
      }
      for (const SettingLine& line : pointing) AddLine(*doneNote, SettingNote(line, true));
    }
    // Pointed at another teacher: the old certificate must not pass for the new one's.
    const bool repointing = ClientInstalled();
    bool setAside = false;
    if (repointing) {
      Begin(begun);
      if (rename(epoptes::kCertificate, SetAsideCertificatePath().c_str()) == 0) {
        setAside = true;
      } else if (errno != ENOENT) {
        throw Refusal(CertificateKept(errno));
      }
    }
    // The record is written before the entry, so an entry never exists without the record that
    // removes it; an earlier attempt's entry goes in the same rewrite, so retries leave one entry.
    Begin(begun);
    if (earlier != address) WriteAddress(paths::kIp, address);
    if (point.hosts.rewrite) {
      if (const int err = RewriteFile(paths::kHosts, point.hosts.text)) {
        // The file is as it was: so are the record and the certificate that go with it.
        if (earlier != address) WriteAddress(paths::kIp, earlier);
        const bool back = !setAside || rename(SetAsideCertificatePath().c_str(), epoptes::kCertificate) == 0;
        if (back && pointing.empty() && begun) *begun = false;
        throw Refusal(HostsRefused(point.hosts, err));
      }
      for (const HostLineMend& mend : point.hosts.mends) AddLine(*doneNote, HostLineNote(mend, address, true));
    }
  };
  // The teacher's repository, where it answers with the pinned key (the role's, or the one kept
  // for this address; the first one shown otherwise) and this computer's release: its packages
  // then come from there alone, whatever this computer's own sources hold.
  op.prepare = [address, roomKey, doneNote, fromTeacher, begun = front.begun](const ChildIo& io) {
    Begin(begun);
    mkdir(paths::kPupilRoom, 0755);
    const std::string shown = Fetched(RoomUrl(address) + epoptes::kRoomKeyName, paths::kRoomKeyFetched, io);
    const std::string shownFingerprint = KeyFingerprint(shown);
    if (shownFingerprint.empty()) {
      // A teacher switched off keeps its source; one of another teacher goes.
      if (!RoomSourceNames(address)) RemoveRoomSource();
      AddLine(*doneNote, RoomNotAnswering(address));
      return;
    }
    const std::optional<std::string> pinned = roomKey ? roomKey : KeptKey(address);
    if (pinned && KeyFingerprint(*pinned) != shownFingerprint) {
      throw Refusal(AnotherKey(address, KeyFingerprint(*pinned), shownFingerprint));
    }
    const std::string release = Fetched(RoomUrl(address) + "InRelease", paths::kRoomReleaseFetched, io);
    const std::string codename = ReleaseField(release, "Codename");
    const std::string architectures = ReleaseField(release, "Architectures");
    const std::string own = OwnCodename(), arch = OwnArchitecture();
    if (codename != own || (" " + architectures + " ").find(" " + arch + " ") == std::string::npos) {
      RemoveRoomSource();
      AddLine(*doneNote, RoomOtherRelease(address, codename, architectures, own, arch));
      return;
    }
    mkdir(paths::kKeyrings, 0755);
    if (const int err = PutFile(paths::kRoomKey, shown)) throw Refusal(RoomSourceNotWritten(paths::kRoomKey, err));
    if (const int err = PutFile(paths::kRoomSource, RoomSourceLine(address))) {
      throw Refusal(RoomSourceNotWritten(paths::kRoomSource, err));
    }
    *fromTeacher = true;
  };
  op.package = epoptes::kClientPackage;
  op.scriptPath = paths::kInstallClientScript;
  op.writeScript = [fromTeacher] {
    return WriteScript(paths::kInstallClientScript, *fromTeacher ? InstallClientFromTeacherBody() : InstallClientBody());
  };
  if (teacher) {
    // Whatever answers at the address is not trusted: only the teacher's certificate stays.
    op.after = [address, teacher] {
      if (!CertificateFetched() || HoldsCertificateAt(epoptes::kCertificate, *teacher)) return;
      const std::string shown = FingerprintsOf(epoptes::kCertificate);
      int moveError = 0;
      if (rename(epoptes::kCertificate, RefusedCertificatePath().c_str()) != 0 && unlink(epoptes::kCertificate) != 0) {
        moveError = errno;
      }
      throw Refusal(AnotherCertificate(address, Sha256Fingerprint(*teacher), shown, moveError));
    };
  }
  // socat looked SERVER up once and keeps that address on its retries: a client that runs goes on
  // asking the old teacher until it is restarted. Only once the certificate is the one to trust
  // (a refused one never reaches here), and as systemd stops it.
  op.settle = [](const ChildIo& io) {
    if (SystemdRuns() && ClientInstalled()) RunProgram("systemctl", {"restart", epoptes::kClientService}, io);
  };
  op.probe = ClientInstalled;
  op.expected = true;
  Outcome outcome = Run(op, "install-client", front);
  outcome.note = front.check ? *wouldNote : *doneNote;
  // The earlier teacher's certificate was set aside only for a failure.
  if (outcome && outcome.changed && !front.check) unlink(SetAsideCertificatePath().c_str());
  // The package is in place and the certificate is not: the fetch is what failed, whatever else
  // apt said on the way.
  if (!outcome && !outcome.busy && !outcome.refused && ClientPackageInstalled() && !CertificateFetched()) {
    const std::optional<HostLine> named = FindHostLine(paths::kHosts, epoptes::kServerHost);
    outcome.reason = named && !SameAddress(named->address, address) ? ServerNamedElsewhere(address, *named)
                                                                    : NoCertificate(address);
  }
  return outcome;
}

Outcome RemoveClient(const Front& front, std::string* address) {
  Operation op;
  int hostsError = 0;
  // Decided once, before anything is removed, whichever step asks first: x11vnc and
  // tigervnc-viewer go with the client part only where it was here, or apt brought them for it.
  std::optional<bool> evidence;
  auto evident = [&evidence] {
    if (!evidence) evidence = ClientPartEvident(!ReadAddress(paths::kIp).empty());
    return *evidence;
  };
  // Other packages' unfinished work is not the part: a computer without it has nothing to remove.
  // A removal cut after the packages went leaves only triggers pending: the next run finishes them.
  op.needed = [evident] {
    return !ReadAddress(paths::kIp).empty() || !ClientPartLeft(evident()).empty() || RoomSourceLeft() ||
           (evident() && DpkgTriggersUnfinished(paths::kDpkgStatus));
  };
  op.parts = [evident] {
    std::vector<std::string> parts = ClientCompanionsTaken(evident());
    parts.insert(parts.begin(), epoptes::kClientPackage);
    return parts;
  };
  op.before = [address, &hostsError, evident, begun = front.begun] {
    evident();
    std::string recorded = ReadAddress(paths::kIp);
    if (address) *address = recorded;
    Begin(begun);
    // The removal goes on without it, as it always did; the message says so.
    hostsError = RemoveHostEntry(paths::kHosts, recorded, epoptes::kServerHost);
    RemoveRoomSource();
    // Emptied in place, never removed: a refused or killed removal still leaves a record that
    // the next start and the next operation can read.
    EmptyRecord(paths::kIp);
  };
  op.scriptPath = paths::kRemoveClientScript;
  op.writeScript = [evident] {
    return WriteScript(paths::kRemoveClientScript, RemoveClientBody(ClientCompanionsTaken(evident())));
  };
  // Removed only when nothing of it is left: apt may end well while dpkg kept the package.
  std::vector<Left> left;
  op.probe = [&left, evident] {
    left = ClientPartLeft(evident());
    for (const char* path : {paths::kRoomSource, paths::kRoomKey, paths::kRoomLists}) {
      if (access(path, F_OK) == 0) left.push_back(Left{"", path});
    }
    return !left.empty();
  };
  op.expected = false;
  const bool sourceLeft = RoomSourceLeft();
  Outcome outcome = Run(op, "remove-client", front);
  if (front.check && outcome.changed && sourceLeft) outcome.note = RoomSourceWouldBeRemoved();
  NameWhatIsLeft(outcome, left);
  // A missing file holds no entry: nothing was left behind. A failed removal's own reason first.
  if (hostsError != 0 && hostsError != ENOENT) {
    outcome.reason = outcome.reason.empty() ? HostsEntryKept(hostsError) : outcome.reason + " " + HostsEntryKept(hostsError);
  }
  return outcome;
}

}  // namespace zorvan::actions
