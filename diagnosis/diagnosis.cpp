// The two tables of checks and their sentences. A check returns the sentence of its cause, or
// nothing when it passes; what it learns (the address socat would use) it leaves in the facts for
// the checks after it.
#include "diagnosis/diagnosis.h"

#include <arpa/inet.h>

#include <cstring>

#include "files/paths.h"
#include "machinery/certificate.h"
#include "machinery/epoptes.h"

namespace zorvan::diagnosis {
namespace {

using Sentence = std::optional<std::string>;

// Also prints other small numbers in the sentences, such as seconds waited.
std::string Port(unsigned port) { return std::to_string(port); }

// Where a setting came from, for the sentences.
std::string SetAt(const std::optional<SettingLine>& set) {
  // The setting must be present: the optional is dereferenced unchecked, so callers test it first
  // or know that the file set it. A CR left by a CR LF file is cut, because the command line's
  // text output turns CR into a line break and would split the quoted line.
  std::string text = set->line;
  if (!text.empty() && text.back() == '\r') text.pop_back();
  return "строке " + std::to_string(set->number) + " файла " + paths::kClientSettings + ": «" + text + "»";
}

std::string ServerOrigin(const Target& t) {
  if (t.server.set) return "задано в " + SetAt(t.server.set);
  return std::string("по умолчанию: ") + paths::kClientSettings + " не задаёт SERVER";
}

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

bool SameHost(const std::string& a, const std::string& b) {
  unsigned char x[16], y[16];
  if (inet_pton(AF_INET, a.c_str(), x) == 1 && inet_pton(AF_INET, b.c_str(), y) == 1) return std::memcmp(x, y, 4) == 0;
  if (inet_pton(AF_INET6, a.c_str(), x) == 1 && inet_pton(AF_INET6, b.c_str(), y) == 1) return std::memcmp(x, y, 16) == 0;
  return a == b;
}

std::string HostPort(const std::string& address, unsigned port) {
  // A colon marks IPv6, which needs brackets to keep the port apart: "fe80::1" with port 789 gives
  // "[fe80::1]:789".
  return (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":" + Port(port);
}

// What the pupil's checks learn on the way.
struct PupilFacts {
  // The probes are held by reference and must outlive the facts.
  explicit PupilFacts(const PupilProbes& p) : probes(p) {}
  const PupilProbes& probes;
  PackageState package = PackageState::Absent;
  Target target;
  // Holds the default until Start or ServerNameMissing finds a usable number in the settings.
  unsigned port = epoptes::kServerPort;
  std::optional<std::string> recorded;
  Resolution resolution;               // the name looked up, once
  // Filled by ServerNameMissing. The rows after NameServerUnanswered dereference it without a
  // test, because that row stops the table while it is empty.
  std::optional<std::string> address;  // where socat connects
  Connect reached;  // the teacher's port asked once; the next check reads the verdict too
  std::vector<ClientProcess> processes;
  // A separate flag, since an empty process list is a valid answer and must not cause a second
  // reading.
  bool processesRead = false;
  std::optional<std::string> roomRelease;  // the teacher's repository's InRelease, where it answered
};

// Reads the process list on first use and keeps it, so the early connection test, ClientNotRunning
// and ClientNotConnected judge the same processes even if one starts or exits meanwhile.
const std::vector<ClientProcess>& Processes(PupilFacts& f) {
  if (!f.processesRead) {
    f.processes = f.probes.clientProcesses();
    f.processesRead = true;
  }
  return f.processes;
}

std::string RoomUrl(const std::string& address) {
  return "http://" + address + ":" + Port(epoptes::kRoomPort) + "/";
}

// Returns the value of the first line that starts with the name and a colon, trimmed of blanks and
// a trailing CR: "Codename: abc\r\n" gives "abc". The match is case-sensitive. A missing field and
// an empty one both give an empty string, which RoomOtherRelease words as not given.
std::string ReleaseField(const std::string& text, const std::string& name) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    // Moves on before the test below, so a skipped line cannot be read again. After a last line
    // without LF this passes the end of the text and stops the loop.
    at = end + 1;
    if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
    line.erase(0, name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.erase(0, 1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
    return line;
  }
  return {};
}

// The client part is missing where its packages could not be had: from the teacher's repository
// first, which must answer and hold this computer's release.
Sentence RoomNotAnswering(PupilFacts& f) {
  // Asked when the package is absent, a teacher is recorded and the caller supplied this probe;
  // otherwise the row passes and leaves roomRelease empty, which makes the next row pass too.
  if (f.package != PackageState::Absent || !f.recorded || !f.probes.roomRelease) return std::nullopt;
  f.roomRelease = f.probes.roomRelease(*f.recorded);
  if (f.roomRelease) return std::nullopt;
  return "КЛИЕНТСКАЯ ЧАСТЬ не установлена, а репозиторий пакетов компьютера учителя " + RoomUrl(*f.recorded) +
         " не отвечает: без него пакеты берутся из источников пакетов этого компьютера. На компьютере учителя "
         "выполните zorvan install-server (он раздаёт пакеты на порту TCP " + Port(epoptes::kRoomPort) +
         ") и проверьте, что этот порт открыт; затем zorvan install-client " + *f.recorded + ".";
}

Sentence RoomOtherRelease(PupilFacts& f) {
  // A roomRelease exists only if the row above asked the recorded teacher, so f.recorded may be
  // dereferenced below.
  if (!f.roomRelease || !f.probes.ownRelease) return std::nullopt;
  const auto [codename, arch] = f.probes.ownRelease();
  const std::string theirs = ReleaseField(*f.roomRelease, "Codename");
  const std::string architectures = ReleaseField(*f.roomRelease, "Architectures");
  // The spaces around both sides make this a whole-word search: "arm64" is found in "amd64 arm64",
  // but "arm" is not. The codename must match exactly as well.
  if (theirs == codename && (" " + architectures + " ").find(" " + arch + " ") != std::string::npos) return std::nullopt;
  return "КЛИЕНТСКАЯ ЧАСТЬ не установлена, а репозиторий пакетов компьютера учителя " + RoomUrl(*f.recorded) +
         " содержит пакеты другого выпуска (" + (theirs.empty() ? std::string("не указан") : theirs) + ", архитектуры " +
         (architectures.empty() ? std::string("не указаны") : architectures) + "), а этот компьютер — " + codename +
         ", " + arch + ": его пакеты берутся из источников пакетов этого компьютера. Установите на компьютер учителя "
         "тот же выпуск, что и на компьютерах обучающихся, или дайте этому компьютеру источник пакетов его выпуска; "
         "затем zorvan install-client " + *f.recorded + ".";
}

// Stands after the two repository rows, so a known reason why the packages could not be had is
// named before the bare fact that they are missing. An unfinished package passes here and is
// caught by PackagesUnfinished; the certificate is looked for only when the package is fully
// installed.
Sentence ClientNotInstalled(PupilFacts& f) {
  if (f.package == PackageState::Absent) {
    return std::string("КЛИЕНТСКАЯ ЧАСТЬ (пакет epoptes-client) не установлена. Установите её и направьте к компьютеру "
                       "учителя: zorvan install-client ") +
           f.recorded.value_or("АДРЕС_УЧИТЕЛЯ") + ".";
  }
  if (f.package == PackageState::Installed && !f.probes.certificateHeld()) {
    return std::string("Пакет epoptes-client установлен, но сертификата компьютера учителя нет (") + epoptes::kCertificate +
           " отсутствует или пуст): без него epoptes-client не запускается. Получите его: zorvan install-client " +
           f.recorded.value_or("АДРЕС_УЧИТЕЛЯ") + ".";
  }
  return std::nullopt;
}

Sentence PackagesUnfinished(PupilFacts& f) {
  if (f.package != PackageState::Unfinished) return std::nullopt;
  return "dpkg оставил работу незавершённой (установка или удаление пакетов была прервана, пакет epoptes-client "
         "установлен не до конца). Завершите её: dpkg --configure -a (это делает и любая команда установки zorvan, "
         "например zorvan install-client " +
         f.recorded.value_or("АДРЕС_УЧИТЕЛЯ") + ").";
}

// What only running the file would tell is not guessed: the line is named, as install-client names
// it (it comments out a plain line, and refuses to touch an unclear one).
Sentence SettingsUnclear(PupilFacts& f) {
  const Target& t = f.target;
  // An unclear line is reported before the two settings are looked at one by one.
  if (t.unclear) {
    return UnclearSetting(paths::kClientSettings, *t.unclear) + " Затем направьте компьютер к учителю: zorvan "
                                                                 "install-client " +
           f.recorded.value_or("АДРЕС_УЧИТЕЛЯ") + ".";
  }
  // The server is tested before the port, so if both are unknown the server's line is named.
  // Comparing the pointer with &t.server picks the noun and the matching gender of the Russian
  // participle.
  for (const Setting* s : {&t.server, &t.port}) {
    if (s->known) continue;
    return std::string(s == &t.server ? "Имя сервера" : "Порт") + ", к которому подключается epoptes-client, " +
           (s == &t.server ? "задано" : "задан") + " в " + SetAt(s->set) +
           " так, что узнать его можно только запустив файл (подстановка команды или переменная окружения). "
           "Закомментируйте эту строку, чтобы epoptes-client подключался к SERVER, порт " + Port(epoptes::kServerPort) +
           ": zorvan install-client " +
           f.recorded.value_or("АДРЕС_УЧИТЕЛЯ") + ".";
  }
  return std::nullopt;
}

// Checks the name, then the port, then looks the name up. It also fills port, resolution and
// address for the rows below, so it has to run before them.
Sentence ServerNameMissing(PupilFacts& f) {
  const Target& t = f.target;
  // The advice to comment out a line makes sense only if the file has such a line; with the
  // default name just the command is given.
  const std::string mend = t.server.set ? "закомментируйте эту строку, чтобы epoptes-client подключался к SERVER, и "
                                         "направьте компьютер к учителю: zorvan install-client "
                                       : "направьте компьютер к учителю: zorvan install-client ";
  if (t.server.value.empty()) {
    return "Имя сервера, к которому подключается epoptes-client, пусто (" + ServerOrigin(t) + "): " + mend +
           f.recorded.value_or("АДРЕС_УЧИТЕЛЯ") + ".";
  }
  // Start quietly keeps the default port when the value is not a number; this is where such a
  // value becomes the reported cause.
  const std::optional<unsigned> port = PortNumber(t.port.value);
  if (!port) {
    return "Порт, к которому подключается epoptes-client, «" + t.port.value + "» — не номер порта TCP (" +
           (t.port.set ? "задан в " + SetAt(t.port.set) : std::string("по умолчанию")) +
           "). Закомментируйте эту строку: СЕРВЕРНАЯ ЧАСТЬ принимает подключения на порту 789.";
  }
  f.port = *port;
  f.resolution = f.probes.resolve(t.server.value);
  const Resolution& r = f.resolution;
  f.address = FirstAddress(r);
  // No address has two meanings. If the resolver answered, the name is truly missing and is
  // reported here; if it did not answer, nothing is known about the name and NameServerUnanswered
  // takes over.
  if (f.address || r.unanswered) return std::nullopt;  // not known to be missing: the next row
  return "Имя «" + t.server.value + "», к которому подключается epoptes-client (" + ServerOrigin(t) +
         "), не находится ни в " + paths::kHosts + ", ни через DNS" + (r.error.empty() ? "" : " (" + r.error + ")") +
         ". Добавьте в " + paths::kHosts + " строку «АДРЕС_УЧИТЕЛЯ SERVER»: zorvan install-client " +
         f.recorded.value_or("АДРЕС_УЧИТЕЛЯ") + (t.server.set ? "; строку SERVER= в " + std::string(paths::kClientSettings) + " закомментируйте" : "") +
         ".";
}

Sentence NameServerUnanswered(PupilFacts& f) {
  // With no address at this point the lookup must have gone unanswered, because ServerNameMissing
  // has already stopped on the other case.
  if (f.address) return std::nullopt;
  const Target& t = f.target;
  const Resolution& r = f.resolution;
  return "Имя «" + t.server.value + "», к которому подключается epoptes-client (" + ServerOrigin(t) + "), не находится в " +
         paths::kHosts + ", а сервер имён (DNS) не ответил" +
         (r.waitedMs > 0 ? " за " + Port(r.waitedMs / 1000) + " с" : " (" + r.error + ")") + ". Добавьте в " +
         paths::kHosts + " строку «АДРЕС_УЧИТЕЛЯ SERVER»: zorvan install-client " +
         f.recorded.value_or("АДРЕС_УЧИТЕЛЯ") +
         (t.server.set ? "; строку SERVER= в " + std::string(paths::kClientSettings) + " закомментируйте" : "") +
         " (или проверьте сервер имён, указанный в /etc/resolv.conf).";
}

Sentence ServerNameElsewhere(PupilFacts& f) {
  // With no recorded teacher there is nothing to compare with, so the row passes. Otherwise the
  // two addresses are compared by SameHost, so different spellings of one IPv6 address are not a
  // fault.
  if (!f.recorded || SameHost(*f.address, *f.recorded)) return std::nullopt;
  const Target& t = f.target;
  const Resolution& r = f.resolution;
  // Finds the hosts line that gave this address, if there is one. If not, the sentence leaves it
  // out and the advice below turns to DNS.
  const std::optional<HostLine> line = f.probes.hostsLine(t.server.value, *f.address);
  std::string where;
  if (line) where = std::to_string(line->number) + ": «" + line->line + "»";
  std::string sentence = "Имя «" + t.server.value + "», к которому подключается epoptes-client (" + ServerOrigin(t) +
                         "), указывает на " + *f.address;
  if (!where.empty()) sentence += " (строка " + where + " файла " + paths::kHosts + ")";
  if (r.addresses.size() > 1) sentence += "; найдено адресов: " + Joined(r.addresses) + ", socat берёт первый адрес IPv4";
  sentence += ", а не на записанный адрес компьютера учителя " + *f.recorded + ". ";
  // The advice follows the setting that decides: a SERVER= line first, because it chose the name;
  // then the hosts line that maps the name; and last the DNS record, which a hosts line can
  // override.
  if (t.server.set) {
    sentence += "Закомментируйте строку SERVER= в " + std::string(paths::kClientSettings);
  } else if (!where.empty()) {
    sentence += "Исправьте или удалите эту строку";
  } else {
    sentence += "Исправьте запись DNS этого имени или добавьте в " + std::string(paths::kHosts) + " строку «" +
                *f.recorded + " SERVER» выше других";
  }
  return sentence + " (zorvan install-client " + *f.recorded + "), затем перезапустите КЛИЕНТСКУЮ ЧАСТЬ: "
                    "systemctl restart epoptes-client.";
}

Sentence TeacherUnreachable(PupilFacts& f) {
  // Connects once and keeps the verdict. A refusal passes this row, since it proves that the
  // computer is up, and TeacherRefused reads it from f.reached without connecting again.
  f.reached = f.probes.connect(*f.address, f.port);
  const std::string at = HostPort(*f.address, f.port);
  if (f.reached.reach == Reach::NoRoute) {
    return "До компьютера учителя " + at + " нет маршрута (" + std::strerror(f.reached.error) +
           "): компьютер выключен, не в этой сети или его адрес другой. Проверьте кабель, сеть и адрес компьютера "
           "учителя.";
  }
  if (f.reached.reach == Reach::Unanswered) {
    return "Компьютер учителя " + at + " не ответил за " + Port(kConnectWaitMs / 1000) +
           " с: он выключен, нет маршрута или брандмауэр отбрасывает порт TCP " + Port(f.port) +
           ". Проверьте, что компьютер учителя включён и в сети и что его брандмауэр пропускает порт TCP " +
           Port(f.port) + ".";
  }
  return std::nullopt;
}

Sentence TeacherRefused(PupilFacts& f) {
  if (f.reached.reach != Reach::Refused) return std::nullopt;
  std::string sentence = "Компьютер " + *f.address + " отвечает, но порт TCP " + Port(f.port) +
                         " на нём закрыт (" + std::strerror(f.reached.error) + ")";
  // A port set to something other than the default is the likelier fault, so the setting is
  // blamed. With the default port, the daemon on the teacher's computer is named instead.
  if (f.target.port.set && f.port != epoptes::kServerPort) {
    return sentence + ": порт задан в " + SetAt(f.target.port.set) +
           ", а СЕРВЕРНАЯ ЧАСТЬ принимает подключения на порту 789. Закомментируйте эту строку (zorvan "
           "install-client " + f.recorded.value_or(*f.address) + ").";
  }
  return sentence + ": служба epoptes на компьютере учителя не запущена. Запустите её там: systemctl start epoptes "
                    "(zorvan diagnose на компьютере учителя назовёт причину).";
}

// Runs after the port has accepted a connection. It asks for the certificate shown there first,
// because without TLS the port belongs to another service and the stored file is not at fault.
Sentence CertificateMismatch(PupilFacts& f) {
  const std::string at = HostPort(*f.address, f.port);
  const std::optional<std::string> shown = f.probes.shownCertificate(*f.address, f.port);
  if (!shown) {
    return "Компьютер " + at + " принимает подключение, но не показывает сертификат по TLS: на этом порту работает "
           "не служба epoptes. Проверьте адрес компьютера учителя.";
  }
  const std::optional<std::string> held = f.probes.heldCertificate();
  // Equal certificates pass. Below, an unreadable stored file and a different certificate get
  // separate sentences, since the second may mean that the teacher's server part was reinstalled.
  if (held && *held == *shown) return std::nullopt;
  const std::string shownPrint = f.probes.fingerprint(*shown);
  if (!held) {
    return std::string("Сертификат в ") + epoptes::kCertificate + " не читается как сертификат PEM, а компьютер " + at +
           " показывает сертификат SHA-256 " + shownPrint + ". Получите сертификат заново: zorvan install-client " +
           f.recorded.value_or(*f.address) + ".";
  }
  return "Компьютер " + at + " показывает сертификат SHA-256 " + shownPrint + ", а КЛИЕНТСКАЯ ЧАСТЬ хранит другой (" +
         epoptes::kCertificate + ", SHA-256 " + f.probes.fingerprint(*held) +
         "): epoptes-client отвергает такое соединение. Если СЕРВЕРНАЯ ЧАСТЬ на компьютере учителя переустановлена, "
         "получите её новый сертификат: zorvan install-client " + f.recorded.value_or(*f.address) +
         " (с --certificate ФАЙЛ, чтобы принять только сертификат учителя).";
}

// The row above has shown that the stored certificate is the one the teacher presents, so the
// dates read from the file hold for both.
Sentence CertificateNotValid(PupilFacts& f) {
  const std::optional<std::string> held = f.probes.heldCertificate();
  const std::optional<Validity> v = held ? CertificateValidity(*held) : std::nullopt;
  if (!v) return std::nullopt;  // not dated: OpenSSL would refuse it as the mismatch above
  const long long now = f.probes.now();
  const std::string dates = "действует с " + DateText(v->notBefore) + " по " + DateText(v->notAfter) +
                            ", а часы этого компьютера показывают " + DateText(now);
  // Both limits are inclusive: a clock exactly at notBefore or notAfter passes. A clock that is
  // too early points to this computer's time; one that is too late may also mean a truly expired
  // certificate, so that sentence gives both remedies.
  if (now < v->notBefore) {
    return std::string("Сертификат компьютера учителя (") + epoptes::kCertificate + ") ещё не действителен: он " +
           dates + ". Установите на этом компьютере верные дату и время (timedatectl set-time или NTP).";
  }
  if (now > v->notAfter) {
    return std::string("Сертификат компьютера учителя (") + epoptes::kCertificate + ") уже не действителен: он " + dates +
           ". Если часы верны, переустановите СЕРВЕРНУЮ ЧАСТЬ (новый сертификат) и направьте компьютеры к ней "
           "заново: zorvan install-client " + f.recorded.value_or(*f.address) + "; иначе исправьте дату и время.";
  }
  return std::nullopt;
}

Sentence ClientNotRunning(PupilFacts& f) {
  if (!Processes(f).empty()) return std::nullopt;
  return "epoptes-client не запущен: нет его процесса от имени root (служба epoptes-client). Запустите его: "
         "systemctl restart epoptes-client.";
}

Sentence ClientNotConnected(PupilFacts& f) {
  // Tests the address the name resolves to, while the early test used the recorded one. So a
  // client can still prove connected here when no teacher is recorded.
  if (f.probes.liveConnection(*f.address, f.port, Processes(f))) return std::nullopt;
  std::string pids;
  // The list is not empty here, because ClientNotRunning would have stopped the table. Processes
  // 412 and 415 read "412, 415".
  for (const ClientProcess& p : Processes(f)) pids += (pids.empty() ? "" : ", ") + std::to_string(p.pid);
  return "epoptes-client запущен (процесс " + pids + "), компьютер учителя " + HostPort(*f.address, f.port) +
         " доступен, но соединения с ним нет: socat повторяет попытку раз в 60 с и не ищет имя «" + f.target.server.value +
         "» заново. Перезапустите КЛИЕНТСКУЮ ЧАСТЬ: systemctl restart epoptes-client.";
}

// Makes the sentence for success. The overload below, which takes the facts and a finding, does
// the test and calls this one.
std::string Connected(const std::string& address, unsigned port) {
  return "Компьютер подключён к компьютеру учителя " + HostPort(address, port) +
         ": epoptes-client держит с ним живое соединение.";
}

// What the teacher's checks learn on the way.
struct TeacherFacts {
  explicit TeacherFacts(const TeacherProbes& p) : probes(p) {}
  const TeacherProbes& probes;
  unsigned port = epoptes::kServerPort;
  // Stays empty for the default port. Otherwise it begins with a space, because DaemonNotRunning
  // puts it directly after the number.
  std::string portOrigin;
};

Sentence ServerNotInstalled(TeacherFacts& f) {
  if (f.probes.serverProof()) return std::nullopt;
  return std::string("СЕРВЕРНАЯ ЧАСТЬ (пакет epoptes) не установлена: нет ") + epoptes::kServerProof +
         ". Установите её: zorvan install-server.";
}

Sentence TeacherPackagesUnfinished(TeacherFacts& f) {
  if (!f.probes.partUnfinished()) return std::nullopt;
  return "dpkg оставил работу незавершённой (установка или удаление пакетов была прервана, пакет epoptes "
         "установлен не до конца). Завершите её: dpkg --configure -a (это делает и zorvan install-server).";
}

Sentence DaemonNotRunning(TeacherFacts& f) {
  if (f.probes.listening(f.port)) return std::nullopt;
  return "Служба epoptes не принимает подключения: порт TCP " + Port(f.port) + f.portOrigin +
         " никто не слушает, компьютеры обучающихся подключиться не могут. Запустите её: systemctl restart epoptes "
         "(почему она остановилась, покажет journalctl -u epoptes).";
}

// The last row: the daemon already listens and pupils can connect, but with an empty group nobody
// could open the window.
Sentence NoTeacherAccount(TeacherFacts& f) {
  if (!f.probes.teacherAccounts().empty()) return std::nullopt;
  return std::string("В группе ") + epoptes::kGroup +
         " нет ни одного пользователя: окно Epoptes не может открыть никто. Добавьте учителя: zorvan add-user ИМЯ, "
         "затем войдите в систему заново.";
}

template <class Facts>
struct Row {
  // The code ends up in Finding::cause and from there in the JSON "cause", so scripts may depend
  // on its spelling. The check returns nothing to pass the turn to the next row.
  const char* code;
  Sentence (*check)(Facts&);
};

}  // namespace

std::optional<std::string> FirstAddress(const Resolution& r) {
  for (const std::string& a : r.addresses) {
    if (a.find(':') == std::string::npos) return a;
  }
  if (!r.addresses.empty()) return r.addresses.front();
  return std::nullopt;
}

Target ReadTarget(const std::string& settingsPath) {
  SettingsFile file = ReadSettingsFile(settingsPath);
  // A file that cannot be read counts as an empty one, so the caller gets the defaults and not an
  // error.
  if (file.error != 0) return ReadClientSettings("");
  // The move is spelled out because a member of a local is not moved implicitly on return.
  return std::move(file.settings);
}

namespace {

// What the pupil's checks start from: its settings and its recorded teacher.
PupilFacts Start(const PupilProbes& probes, Finding& finding) {
  PupilFacts f(probes);
  f.target = probes.target();
  f.recorded = probes.recordedTeacher();
  finding.teacherAddress = f.recorded;
  // A value that is no port number leaves the default in place without a word, so the early
  // connection test still has a port to look for.
  if (const std::optional<unsigned> port = PortNumber(f.target.port.value)) f.port = *port;
  finding.port = f.port;
  return f;
}

// Connected: root's client holds a live connection to the recorded teacher. Nothing else is
// asked then, not even the resolver.
bool Connected(PupilFacts& f, Finding& finding) {
  // The recorded teacher is tested first, so without one the process list is not read yet. Once
  // read, it stays in the facts for the full table.
  if (!f.recorded || !f.probes.liveConnection(*f.recorded, f.port, Processes(f))) return false;
  finding.ok = true;
  finding.reason = Connected(*f.recorded, f.port);
  // The sources probe is optional and may be an empty function, which would throw if called.
  if (f.probes.sources) finding.sources = f.probes.sources(*f.recorded, f.port, Processes(f));
  return true;
}

}  // namespace

// The quick test alone. Nothing returned means that no live connection was found, not which fault
// there is; DiagnosePupil finds that.
std::optional<Finding> ConnectedPupil(const PupilProbes& probes) {
  Finding finding;
  PupilFacts f = Start(probes, finding);
  if (Connected(f, finding)) return finding;
  return std::nullopt;
}

Finding DiagnosePupil(const PupilProbes& probes) {
  Finding finding;
  PupilFacts f = Start(probes, finding);
  if (Connected(f, finding)) return finding;
  // Asked after the quick test, so a connected computer does not pay for the package query.
  f.package = probes.clientPackage();
  // The one table, in the order a connection depends on it.
  using R = Row<PupilFacts>;
  // The order also carries data: later rows use what earlier ones left in the facts. Were
  // ServerNameElsewhere put before NameServerUnanswered, it would dereference an empty address
  // when DNS is silent; TeacherRefused needs the verdict of TeacherUnreachable.
  const R rows[] = {
      {"room-not-answering", RoomNotAnswering},
      {"room-other-release", RoomOtherRelease},
      {"client-not-installed", ClientNotInstalled},
      {"packages-unfinished", PackagesUnfinished},
      {"settings-unclear", SettingsUnclear},
      {"server-name-missing", ServerNameMissing},
      {"name-server-unanswered", NameServerUnanswered},
      {"server-name-elsewhere", ServerNameElsewhere},
      {"teacher-unreachable", TeacherUnreachable},
      {"teacher-refused", TeacherRefused},
      {"certificate-mismatch", CertificateMismatch},
      {"certificate-not-valid", CertificateNotValid},
      {"client-not-running", ClientNotRunning},
      {"client-not-connected", ClientNotConnected},
  };
  for (const R& row : rows) {
    // The first sentence ends the diagnosis, so the probes of later rows are not called; with an
    // unresolved name, for example, no connection is tried.
    if (Sentence sentence = row.check(f)) {
      finding.cause = row.code;
      finding.reason = *sentence;
      // Copied again, because ServerNameMissing may have set the port after Start filled the
      // finding.
      finding.port = f.port;
      return finding;
    }
  }
  finding.ok = true;
  finding.port = f.port;
  // Every row has passed, so the address is known and ClientNotConnected has seen a live
  // connection to it.
  finding.reason = Connected(*f.address, f.port);
  if (probes.sources) finding.sources = probes.sources(*f.address, f.port, Processes(f));
  return finding;
}

// Works like DiagnosePupil, with a shorter table and without an early exit: the connected pupils
// are the last thing asked, once the server part has passed its checks.
Finding DiagnoseTeacher(const TeacherProbes& probes) {
  TeacherFacts f(probes);
  Finding finding;
  finding.teacher = true;
  const Target settings = probes.settings();
  if (settings.port.set) {
    if (const std::optional<unsigned> port = PortNumber(settings.port.value)) f.port = *port;
    f.portOrigin = std::string(" (задан в строке ") + std::to_string(settings.port.set->number) + " файла " +
                   paths::kServerSettings + ")";
  }
  finding.port = f.port;
  using R = Row<TeacherFacts>;
  const R rows[] = {
      {"server-not-installed", ServerNotInstalled},
      {"packages-unfinished", TeacherPackagesUnfinished},
      {"daemon-not-running", DaemonNotRunning},
      {"no-teacher-account", NoTeacherAccount},
  };
  for (const R& row : rows) {
    if (Sentence sentence = row.check(f)) {
      finding.cause = row.code;
      finding.reason = *sentence;
      return finding;
    }
  }
  // Asked only now, so a failed diagnosis carries no list of pupils.
  const Pupils pupils = probes.pupils(f.port);
  finding.ok = true;
  finding.pupils = pupils.addresses;
  finding.pupilsFromDaemon = pupils.fromDaemon;
  finding.pupilsKnown = pupils.known;
  // An unknown list is still a success, since the port is listening and accounts exist. The
  // sentence says so instead of giving a count of 0.
  if (!pupils.known) {
    finding.reason = "СЕРВЕРНАЯ ЧАСТЬ работает и принимает компьютеры обучающихся на порту TCP " + Port(f.port) +
                     "; какие подключены сейчас, неизвестно: службу epoptes спросить нельзя (её сокет открыт только "
                     "root и группе epoptes), а ядро не сообщило, какие соединения несли данные.";
    return finding;
  }
  finding.reason = "СЕРВЕРНАЯ ЧАСТЬ работает и принимает компьютеры обучающихся на порту TCP " + Port(f.port) +
                   "; подключено сейчас: " + std::to_string(pupils.addresses.size()) +
                   (pupils.addresses.empty() ? "" : " (" + Joined(pupils.addresses) + ")") +
                   (pupils.fromDaemon ? ", по списку службы epoptes."
                                       : ", по соединениям, которые несут данные Epoptes и на которые они отвечают.");
  return finding;
}

}  // namespace zorvan::diagnosis
