/*
 * Turns an argument list into one command, carries it out without a window and answers in text or
 * JSON with an exit status. Parse only examines the arguments and yields either an invocation or
 * an error text; Main then reads the certificate, answers the commands that only report, and
 * checks for root and Astra Linux before Perform calls the actions. Their outcomes become a
 * Report, which Main writes out. Redirect has to run before Perform, because the answer goes to
 * saved copies of the output descriptors while descriptors 1 and 2 are left to the tools.
 */
#include "cli/command_line.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string_view>

#include "actions/actions.h"
#include "actions/messages.h"
#include "actions/state.h"
#include "cli/output.h"
#include "diagnosis/diagnosis.h"
#include "files/failure.h"
#include "files/fd_io.h"
#include "files/hosts.h"
#include "files/paths.h"
#include "machinery/certificate.h"
#include "machinery/computer.h"
#include "machinery/parts.h"
#include "machinery/room_key.h"

namespace zorvan::cli {
namespace {

namespace text = actions::text;
using actions::kCommandLine;

// Plain text, not built from kCommands or from the flags in Parse: a new command, option or exit
// status has to be added here by hand as well.
const char* const kHelp =
    "Использование: zorvan [КОМАНДА [АРГУМЕНТ...]] [--json] [--quiet] [--check]\n"
    "\n"
    "Без команды открывает окно программы. Команда делает то же без окна и без дисплея:\n"
    "  status                 состояние компьютера: Astra Linux, СЕРВЕРНАЯ и КЛИЕНТСКАЯ ЧАСТИ,\n"
    "                         записанный адрес учителя, добавленные пользователи и, на компьютере\n"
    "                         учителя, подключённые сейчас компьютеры обучающихся\n"
    "  diagnose               почему компьютер обучающегося не подключён к компьютеру учителя\n"
    "                         (или что он подключён), на компьютере учителя — работает ли\n"
    "                         СЕРВЕРНАЯ ЧАСТЬ и кто подключён; первая причина одним кодом и\n"
    "                         фразой о том, как её устранить; ничего не меняет\n"
    "  install-server         установить СЕРВЕРНУЮ ЧАСТЬ (кнопка «Сервер»)\n"
    "  add-user ИМЯ...        добавить пользователей в группу epoptes (кнопка «Добавить»)\n"
    "  remove-server          удалить СЕРВЕРНУЮ ЧАСТЬ (верхняя кнопка «Удаление»)\n"
    "  install-client [--certificate ФАЙЛ] АДРЕС\n"
    "                         установить КЛИЕНТСКУЮ ЧАСТЬ и направить её к компьютеру учителя\n"
    "                         с этим IP-адресом (кнопка «Клиент»); не там, где установлена\n"
    "                         СЕРВЕРНАЯ ЧАСТЬ. Другие строки /etc/hosts с именем SERVER\n"
    "                         и строки SERVER= и PORT= в /etc/default/epoptes-client\n"
    "                         исправляются, и клиент перезапускается (systemd). Пакеты берутся\n"
    "                         из репозитория компьютера учителя (порт 8789), если он отвечает\n"
    "  remove-client          удалить КЛИЕНТСКУЮ ЧАСТЬ (нижняя кнопка «Удаление»)\n"
    "\n"
    "Параметры:\n"
    "  --json      вывести результат одним объектом JSON\n"
    "  --quiet     не показывать вывод dpkg, apt, adduser и epoptes-client\n"
    "  --check     только проверить: сказать, что команда сделала бы (\"changed\"),\n"
    "              ничего не записывая и не запуская\n"
    "  --certificate ФАЙЛ\n"
    "              (install-client) сертификат компьютера учителя в PEM, «-» — со стандартного\n"
    "              ввода: КЛИЕНТСКАЯ ЧАСТЬ должна хранить именно его; полученный по АДРЕСУ\n"
    "              другой сертификат убирается, и команда завершается с кодом 1. Файл может\n"
    "              содержать и ключ репозитория пакетов компьютера учителя (PGP PUBLIC KEY\n"
    "              BLOCK): тогда принимается только репозиторий с этим ключом\n"
    "  --help      эта справка\n"
    "  --version   версия программы\n"
    "\n"
    "Команды, кроме status и diagnose, требуют прав root. Если всё уже сделано, команда ничего не меняет.\n"
    "Коды завершения: 0 выполнено или делать нечего; 1 не удалось; 2 неверный вызов;\n"
    "3 работает другая копия программы; 4 нужны права root; 5 не Astra Linux;\n"
    "у diagnose: 0 подключён (работает), 1 названа причина.\n";

// The operand limits count the words after the command name, and SIZE_MAX means no upper limit.
// operandName is used only in the message about a missing operand, so it may be null where
// minOperands is 0. needsRoot also decides whether --check is accepted.
struct Spec {
  const char* name;
  Command command;
  size_t minOperands;
  size_t maxOperands;
  bool needsRoot;
  const char* operandName;
};

// The one table of commands.
const Spec kCommands[] = {
    {"status", Command::Status, 0, 0, false, nullptr},
    {"diagnose", Command::Diagnose, 0, 0, false, nullptr},
    {"install-server", Command::InstallServer, 0, 0, true, nullptr},
    {"add-user", Command::AddUser, 1, SIZE_MAX, true, "ИМЯ"},
    {"remove-server", Command::RemoveServer, 0, 0, true, nullptr},
    {"install-client", Command::InstallClient, 1, 1, true, "АДРЕС"},
    {"remove-client", Command::RemoveClient, 0, 0, true, nullptr},
};

// Takes the result by value and keeps its json flag, so Main can still give the error in the form
// asked for. The emptied invocation is how Main recognises a usage error.
Parsed Usage(Parsed parsed, const std::string& error) {
  parsed.invocation.reset();
  parsed.error = error;
  return parsed;
}

// The same input rules as the window's entry fields.
std::string OperandError(Command command, const std::string& operand) {
  // An empty result means the operand is accepted. Parse asks for every operand before anything
  // runs, so one bad name in add-user refuses the whole call and no earlier name gets added.
  if (command == Command::InstallClient && !IsDottedQuad(operand)) {
    return "«" + operand + "» — не IP-адрес: нужны четыре числа от 0 до 255 через точку, например 192.0.2.1";
  }
  if (command == Command::AddUser && (operand.empty() || !actions::AccountNameAccepted(operand))) {
    // Tells the causes apart for the message: an empty name, then a line break; whatever else was
    // refused gets the text about the leading dash.
    if (operand.empty()) return "пустое имя пользователя";
    if (operand.find_first_of("\r\n") != std::string::npos) {
      return "имя пользователя с переводом строки не принимается: в списке пользователей оно стало бы несколькими именами";
    }
    return "имя пользователя «" + operand + "» не принимается: оно не может начинаться с «-»";
  }
  return {};
}

// Where the command's own output goes: the original standard output and error, kept aside
// while the tools' output goes to standard error (or nowhere with --quiet).
struct Streams {
  // The defaults mean "not redirected": answers given before Redirect has run pass a plain
  // Streams() and reach the ordinary descriptors.
  int out = 1;
  int err = 2;
};

Streams Redirect(bool quiet) {
  Streams kept;
  // The lowest number allowed is 3, so a copy cannot land on a standard descriptor that happens to
  // be closed. Close-on-exec keeps the copies out of the tools that are started, which then cannot
  // write into the answer.
  const int out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  const int err = fcntl(2, F_DUPFD_CLOEXEC, 3);
  if (out < 0 || err < 0) return kept;  // a closed stream: leave them as they are
  kept.out = out;
  kept.err = err;
  if (quiet) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
      close(null);
    }
  } else {
    // Sends the tools' standard output to standard error, so the caller's standard output carries
    // only the command's own answer and --json stays one parsable object.
    dup2(2, 1);
  }
  return kept;
}

void Write(int fd, std::string_view data) {
  // One write may take only part of the data, so the loop goes on with the rest. An interrupted
  // write is repeated; on another error the remaining text is dropped without a report.
  while (!data.empty()) {
    const ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.remove_prefix(static_cast<size_t>(n));
  }
}

// Picks one of the texts by outcome: busy comes before ok, and ok is split by changed. For
// example, ok with changed false gives `unchanged`. Under --check the callers pass the "would"
// wording as `done`, so this function needs no knowledge of the check.
Report FromOutcome(const Outcome& outcome, const std::string& done, const std::string& unchanged,
                   const std::string& failed) {
  Report report;
  report.ok = outcome.ok;
  report.changed = outcome.changed;
  report.busy = outcome.busy;
  if (outcome.busy) {
    report.message = text::kBusy;
  } else if (outcome.ok) {
    report.message = outcome.changed ? done : unchanged;
  } else {
    report.message = failed;
  }
  // A busy outcome keeps the bare busy text; the note is added to the other results, failures
  // included.
  if (!outcome.busy) report.message = text::WithNote(report.message, outcome);
  if (!outcome.reason.empty()) report.reason = outcome.reason;
  return report;
}

// Runs one command (with --check: only decides); the report's busy and ok decide the status.
// `teacher`: the certificate given to install-client, DER.
Report Perform(const Invocation& call, const actions::Front& front, const std::optional<std::string>& teacher,
               const std::optional<std::string>& roomKey) {
  // The actions get the flag through front as well. For most commands it only selects the wording
  // here; in add-user it also affects how a busy copy is reported.
  const bool check = front.check;
  switch (call.command) {
    case Command::InstallServer:
      return FromOutcome(actions::InstallServer(front), check ? text::kServerWouldInstall : text::kServerInstalled,
                         text::kServerAlreadyInstalled, text::kServerNotInstalled);
    case Command::RemoveServer:
      return FromOutcome(actions::RemoveServer(front, nullptr), check ? text::kServerWouldRemove : text::kServerRemoved,
                         text::kServerAbsent, text::kServerNotRemoved);
    case Command::InstallClient: {
      const std::string& address = call.operands[0];
      // Both optionals are empty when --certificate was not given; roomKey is also empty when the
      // file held no key.
      return FromOutcome(actions::InstallClient(address, front, teacher, roomKey),
                         check ? text::ClientWouldPoint(address) : std::string(text::kClientInstalled),
                         text::ClientAlreadyPointed(address), text::kClientNotInstalled);
    }
    case Command::RemoveClient:
      return FromOutcome(actions::RemoveClient(front, nullptr), check ? text::kClientWouldRemove : text::kClientRemoved,
                         text::kClientAbsent, text::kClientNotRemoved);
    case Command::AddUser: {
      Report report;
      if (!ServerInstalled()) {
        report.message = text::kNoServerForAccounts;
        return report;
      }
      // Starts true because the loop combines results with &=. One failed name makes the whole
      // command fail, yet the names after it are still tried.
      report.ok = true;
      for (const std::string& name : call.operands) {
        const Outcome o = actions::AddAccount(name, front);
        // The busy status is kept for a call that has added nobody. With "add-user a b", if a was
        // added and b meets the other copy, busy is false and Main returns kFailed; if a already
        // meets it, Main returns kBusy.
        if (o.busy) {
          // Those added before stay added; the rest wait for the other copy.
          report.busy = !report.changed || check;
          report.ok = false;
          report.message += (report.message.empty() ? "" : "\r") + std::string(text::kBusy);
          return report;
        }
        report.changed |= o.changed;
        report.ok &= o.ok;
        const std::string line = !o.ok       ? text::AccountNotAdded(name)
                                 : !o.changed ? text::AccountAlreadyMember(name)
                                 : check      ? text::AccountWouldBeAdded(name)
                                              : text::AccountAdded(name);
        // Names share one message, one line each, joined by "\r". Reasons are gathered the same
        // way, and the optional stays empty when no name gave one.
        report.message += (report.message.empty() ? "" : "\r") + line;
        if (!o.reason.empty()) report.reason = (report.reason ? *report.reason + "\r" : std::string()) + o.reason;
      }
      return report;
    }
    // Main answers these before it calls Perform. Listing them in place of a default lets the
    // compiler warn when a new command has no case.
    case Command::Status:
    case Command::Diagnose:
    case Command::Help:
    case Command::Version:
      break;
  }
  return {};
}

// The certificate of --certificate: the DER bytes of its one certificate, or a usage error; the
// room's key where the file also holds one (armoured), in `key`.
std::optional<std::string> ReadTeacherCertificate(const std::string& file, std::string* error,
                                                  std::optional<std::string>* key) {
  const bool standardInput = file == "-";
  std::string pem;
  bool read = false;
  if (standardInput) {
    // Reads through a duplicate so that descriptor 0 itself is not handed over to the Fd object.
    io::Fd fd(fcntl(0, F_DUPFD_CLOEXEC, 3));
    read = fd.valid() && io::ReadAll(fd.get(), pem);
  } else if (std::optional<std::string> text = io::ReadWholeFile(file)) {
    pem = std::move(*text);
    read = true;
  }
  if (!read) {
    *error = (standardInput ? std::string("не удалось прочитать сертификат со стандартного ввода")
                            : "не удалось прочитать файл сертификата «" + file + "»") +
             ": " + io::ErrorText(errno);
    return std::nullopt;
  }
  *key = ArmouredKey(pem);
  // The key is optional, but one that is present and yields no fingerprint is refused, so the
  // installation does not quietly go on without the key the user supplied.
  if (*key && KeyFingerprint(**key).empty()) {
    *error = (standardInput ? std::string("ключ со стандартного ввода") : "ключ в файле «" + file + "»") +
             " не годится как ключ репозитория пакетов компьютера учителя: это не открытый ключ OpenPGP";
    return std::nullopt;
  }
  std::string problem;
  std::optional<std::string> der = OnlyCertificate(pem, &problem);
  if (!der) {
    *error = (standardInput ? std::string("сертификат со стандартного ввода") : "файл «" + file + "»") +
             " не годится как сертификат компьютера учителя: " + problem;
  }
  // Empty when the certificate was refused, with the cause in *error. *key may already be set by
  // then; Main stops on the empty result and uses neither.
  return der;
}

std::string WithStop(std::string message) {
  if (message.empty() || message.back() != '.') message += '.';
  return message;
}

}  // namespace

// Works in two passes: the first only looks for --json, the second does the real parsing and
// returns at the first problem. Options may stand before or after the command, since words are
// collected apart from flags.
Parsed Parse(const std::vector<std::string>& args) {
  Parsed parsed;
  // Whatever error comes first, --json before "--" has the answer given in JSON.
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--") break;
    // Must skip the value just as the second pass does. In "--certificate --json" the second word
    // is a file name, so it does not turn on JSON.
    if (args[i] == "--certificate") ++i;  // its value, whatever it looks like
    else if (args[i] == "--json") parsed.json = true;
  }
  Invocation call;
  const Spec* spec = nullptr;
  bool help = false, version = false, optionsEnded = false;
  std::vector<std::string> words;
  constexpr std::string_view kCertificate = "--certificate";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" counts as a word, not an option. So does an empty argument, which lets
    // OperandError give an empty user name its own message.
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-") {
      words.push_back(arg);
      continue;
    }
    // Accepts both "--certificate FILE" and "--certificate=FILE". The name has 13 characters, so
    // in "--certificate=a.pem" the "=" is at index 13 and the value starts at 14. Something like
    // "--certificates" fails the second test and ends as an unknown option.
    if (arg.compare(0, kCertificate.size(), kCertificate) == 0 &&
        (arg.size() == kCertificate.size() || arg[kCertificate.size()] == '=')) {
      if (call.certificate) return Usage(parsed, "параметр «--certificate» указан дважды");
      std::string value;
      if (arg.size() > kCertificate.size()) {
        value = arg.substr(kCertificate.size() + 1);
      } else if (i + 1 < args.size()) {
        // Takes the next argument whatever it looks like, even "--". With nothing left, value
        // stays empty and is refused below.
        value = args[++i];
      }
      if (value.empty()) return Usage(parsed, "параметру «--certificate» нужен ФАЙЛ с сертификатом (или «-»)");
      call.certificate = value;
      continue;
    }
    // A pointer to the matching switch lets one test below catch any repeated flag. "--" also
    // gives nullptr, so it has to be tested before the unknown-option branch.
    bool* flag = arg == "--json" ? &call.json : arg == "--quiet" ? &call.quiet : arg == "--help" || arg == "-h" ? &help
                 : arg == "--version" ? &version : arg == "--check" ? &call.check : nullptr;
    if (arg == "--") {
      optionsEnded = true;
    } else if (!flag) {
      return Usage(parsed, "неизвестный параметр «" + arg + "»");
    } else if (*flag) {
      return Usage(parsed, "параметр «" + arg + "» указан дважды");
    } else {
      *flag = true;
    }
  }
  if (help || version) {
    // Help and version stand alone: even --json beside them is a usage error.
    if (!words.empty() || call.quiet || call.json || call.check || call.certificate || (help && version)) {
      return Usage(parsed, std::string("«") + (help ? "--help" : "--version") + "» указывается без других аргументов");
    }
    call.command = help ? Command::Help : Command::Version;
    parsed.invocation = call;
    return parsed;
  }
  if (words.empty()) return Usage(parsed, "не указана команда");
  for (const Spec& s : kCommands) {
    if (words[0] == s.name) spec = &s;
  }
  if (!spec) return Usage(parsed, "неизвестная команда «" + words[0] + "»");
  call.command = spec->command;
  call.needsRoot = spec->needsRoot;
  call.operands.assign(words.begin() + 1, words.end());
  // needsRoot serves here as the mark of a command that changes the computer; the others have
  // nothing to check in advance.
  if (call.check && !spec->needsRoot) {
    return Usage(parsed, std::string("параметр «--check» не относится к команде ") + spec->name +
                             ": он нужен командам установки и удаления");
  }
  if (call.certificate && call.command != Command::InstallClient) {
    return Usage(parsed, std::string("параметр «--certificate» допустим только с командой install-client, не с ") +
                             spec->name);
  }
  if (call.operands.size() < spec->minOperands) {
    return Usage(parsed, std::string("команде ") + spec->name + " нужен аргумент " + spec->operandName);
  }
  if (call.operands.size() > spec->maxOperands) {
    // Names the first surplus word: for "install-client A B" the maximum is 1, so operands[1], B,
    // is shown.
    return Usage(parsed, std::string("лишний аргумент «") + call.operands[spec->maxOperands] + "» команды " + spec->name);
  }
  for (const std::string& operand : call.operands) {
    const std::string error = OperandError(call.command, operand);
    if (!error.empty()) return Usage(parsed, error);
  }
  parsed.invocation = call;
  return parsed;
}

int Main(const std::vector<std::string>& args) {
  const Parsed parsed = Parse(args);
  // With --json even a usage error goes to standard output as a report object, so a calling script
  // has one place to read; otherwise it goes to standard error with a pointer to the help.
  auto usage = [&parsed](const std::string& error) {
    if (parsed.json) {
      Report report;
      report.message = "zorvan: " + error;
      Write(1, ReportJson(report));
    } else {
      Write(2, "zorvan: " + error + "\nСправка: zorvan --help\n");
    }
    return kUsage;
  };
  if (!parsed.invocation) return usage(parsed.error);
  const Invocation& call = *parsed.invocation;
  // A certificate that is none is a wrong argument: refused before the rights are asked for.
  std::optional<std::string> teacher, roomKey;
  if (call.certificate) {
    std::string error;
    teacher = ReadTeacherCertificate(*call.certificate, &error, &roomKey);
    if (!teacher) return usage(error);
  }
  if (call.command == Command::Help) {
    Write(1, kHelp);
    return kDone;
  }
  if (call.command == Command::Version) {
    Write(1, "Zorvan " ZORVAN_VERSION "\n");
    return kDone;
  }

  // Answers with the computer's state as it is now; a record it cannot read leaves it out.
  auto finish = [&](Report report, int status, const Streams& to) {
    if (call.json) {
      try {
        report.status = actions::ReadState();
      } catch (const Failure&) {
      }
      Write(to.out, ReportJson(report));
    } else {
      // Plain text goes to standard output or standard error by success, whereas the JSON above
      // goes to standard output in both cases.
      Write(report.ok ? to.out : to.err, ReportText(report));
    }
    return status;
  };

  // Answered before the root and Astra checks, so it works for ordinary users and on other
  // systems. Nothing is redirected yet, hence descriptor 1 and the plain Streams().
  if (call.command == Command::Status) {
    try {
      const actions::State state = actions::ReadState();
      Write(1, call.json ? StatusJson(state) : StatusText(state));
      return kDone;
    } catch (const Failure& failure) {
      Report report;
      report.message = WithStop(failure.what());
      return finish(report, kFailed, Streams());
    }
  }
  if (call.command == Command::Diagnose) {
    const diagnosis::Finding finding = diagnosis::Diagnose();
    Write(1, call.json ? DiagnosisJson(finding) : DiagnosisText(finding));
    return finding.ok ? kDone : kFailed;
  }
  // Applies under --check too. It comes before the system check, so an ordinary user on another
  // system is told about the rights first.
  if (call.needsRoot && geteuid() != 0) {
    Report report;
    report.message = "Для этой команды нужны права root: запустите её через sudo или от имени root.";
    return finish(report, kNeedsRoot, Streams());
  }
  if (!AstraLinux()) {
    Report report;
    report.message = text::kNotAstra;
    return finish(report, kNotAstra, Streams());
  }

  // From here on descriptors 1 and 2 belong to the tools; the answer must go through `streams`.
  const Streams streams = Redirect(call.quiet);
  Report report;
  bool begun = false;
  // A copy of the shared front, so the pointer and flag set here stay with this call. begun is
  // declared outside the try block because it is read after Perform has thrown as well.
  actions::Front front = kCommandLine;
  front.begun = &begun;
  front.check = call.check;
  try {
    report = Perform(call, front, teacher, roomKey);
  } catch (const Failure& failure) {
    // The window would show its failure box: the steps before it stay done.
    report = Report();
    // The fresh report drops whatever was half filled in, but begun survives the exception and
    // still shows whether changes had started.
    report.message = WithStop(failure.what());
  }
  // Changed once it had begun to change something, even if it failed after; not for reading.
  // The check begins nothing: there its report says whether the command would run.
  if (!call.check) report.changed = begun;
  // busy is tested first: a busy report is not ok either and would otherwise come out as kFailed.
  return finish(report, report.busy ? kBusy : report.ok ? kDone : kFailed, streams);
}

}  // namespace zorvan::cli
