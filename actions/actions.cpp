#include "actions/actions.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <strings.h>
#include <unistd.h>

#include <iterator>
#include <memory>
#include <optional>

#include "files/client_settings.h"
#include "files/fd_io.h"
#include "files/hosts.h"
#include "files/paths.h"
#include "files/records.h"
#include "files/safe_write.h"
#include "files/script.h"
#include "machinery/certificate.h"
#include "machinery/epoptes.h"
#include "machinery/frame.h"
#include "machinery/log.h"
#include "machinery/probes.h"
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
    return RunOperation(op, SystemPlaces(front.notifier ? paths::kNotifier : ""));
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
  io::Fd fd(io::OpenRegular(path, O_RDONLY | O_CLOEXEC));
  std::string text;
  std::optional<std::vector<std::string>> all;
  if (fd.valid() && io::ReadAll(fd.get(), text)) all = PemCertificates(text);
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
  io::Fd fd(io::OpenRegular(paths::kClientSettings, O_RDONLY | O_CLOEXEC));
  if (!fd.valid() && errno != ENOENT && errno != EISDIR && errno != EINVAL) throw Refusal(SettingsNotRead(errno));
  if (fd.valid() && !io::ReadAll(fd.get(), point.settingsText)) throw Refusal(SettingsNotRead(errno));
  point.settings = ReadClientSettings(point.settingsText);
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
  return "Строка " + std::to_string(line.number) + " файла " + paths::kClientSettings + " («" + line.line +
         "») задаёт SERVER или PORT так, что её нельзя безопасно закомментировать. Исправьте файл вручную, чтобы "
         "epoptes-client подключался к " + epoptes::kServerHost + ", порт " + std::to_string(epoptes::kServerPort) +
         ". Ничего не изменено.";
}

std::string SettingsNotRead(int err) {
  return std::string("Не удалось прочитать файл ") + paths::kClientSettings + ": " + io::ErrorText(err) +
         ". Ничего не изменено.";
}

std::vector<std::string> InstallServerBody() {
  return {kDpkgInstall + paths::kServerDeb, kCompleteDependencies};
}

// apt on the file, not dpkg -i and apt -f: only so do the Recommends come along (the session
// client needs Python's cairo and GTK for thumbnails, x11vnc for watching), and with the sources
// unreachable it unpacks nothing.
std::vector<std::string> InstallClientBody() {
  return {std::string("apt -y install --install-recommends ") + paths::kClientDeb, "epoptes-client -c"};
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
  if (!BeginScript(scriptPath) || !AppendScriptLine(scriptPath, "apt -y remove epoptes") ||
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
  op.needed = [] { return !ServerInstalled(); };
  op.scriptPath = paths::kInstallServerScript;
  op.writeScript = [begun = front.begun] {
    return Written(WriteScript(paths::kInstallServerScript, InstallServerBody()), begun);
  };
  op.probe = ServerInstalled;
  op.expected = true;
  return Run(op, "install-server", front);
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
    return !ServerPartLeft().empty() || (ServerPartEvident() && DpkgTriggersUnfinished(paths::kDpkgStatus));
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

Outcome InstallClient(const std::string& address, const Front& front, const std::optional<std::string>& teacher) {
  Operation op;
  auto wouldNote = std::make_shared<std::string>();
  auto doneNote = std::make_shared<std::string>();
  op.needed = [address, teacher, wouldNote] {
    // The teacher's own certificate is what epoptes-client -c would overwrite.
    if (ServerInstalled()) throw Refusal(ClientOnServer());
    const std::string earlier = ReadAddress(paths::kIp);
    const ClientPoint point = ReadPoint(address, earlier);
    *wouldNote = Notes(point, address, false);
    // Nothing to do only where the client really connects to the teacher's address.
    return !(ClientInstalled() && earlier == address && !point.hosts.rewrite && point.settings.pointing.empty() &&
             (!teacher || HoldsCertificateAt(epoptes::kCertificate, *teacher)));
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
  op.package = epoptes::kClientPackage;
  op.scriptPath = paths::kInstallClientScript;
  op.writeScript = [] { return WriteScript(paths::kInstallClientScript, InstallClientBody()); };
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
    return !ReadAddress(paths::kIp).empty() || !ClientPartLeft(evident()).empty() ||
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
    return !left.empty();
  };
  op.expected = false;
  Outcome outcome = Run(op, "remove-client", front);
  NameWhatIsLeft(outcome, left);
  // A missing file holds no entry: nothing was left behind. A failed removal's own reason first.
  if (hostsError != 0 && hostsError != ENOENT) {
    outcome.reason = outcome.reason.empty() ? HostsEntryKept(hostsError) : outcome.reason + " " + HostsEntryKept(hostsError);
  }
  return outcome;
}

}  // namespace zorvan::actions
