// JSON by nlohmann/json: account names may hold quotes, backslashes, control bytes and bytes
// that are not UTF-8; those last are replaced (U+FFFD) rather than failing the whole answer.
#include "cli/output.h"

#include <nlohmann/json.hpp>

#include "diagnosis/text.h"

namespace zorvan::cli {
namespace {

using nlohmann::json;

// StatusJson and ReportJson both build their state here, so a change of keys reaches both answers.
// The address starts as null and is replaced when known, which keeps the key present either way.
// "connected" is null when the list could not be learned and an empty array when it was learned
// and nobody is connected; scripts need that difference.
json StatusObject(const actions::State& s) {
  json address = nullptr;
  if (s.address) address = *s.address;
  return json{
      {"astra", s.astra},
      {"server",
       {{"installed", s.serverInstalled},
        {"accounts", s.accounts},
        {"connected", s.connectedKnown ? json(s.connected) : json(nullptr)}}},
      {"client",
       {{"installed", s.clientInstalled}, {"package", s.clientPackage}, {"certificate", s.certificate}, {"address", address}}},
      {"version", ZORVAN_VERSION},
  };
}

std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; }

std::string Lines(const std::string& text) {
  std::string out;
  // One CR becomes one LF, so "a\rb" gives two lines, while a CR LF pair would give an empty line
  // between them.
  for (char c : text) out += c == '\r' ? '\n' : c;
  return out;
}

const char* YesNo(bool value) { return value ? "да" : "нет"; }

std::string List(const std::vector<std::string>& items) {
  if (items.empty()) return "нет";
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

}  // namespace

std::string StatusJson(const actions::State& state) { return Dump(StatusObject(state)); }

std::string StatusText(const actions::State& s) {
  std::string out;
  out += std::string("Astra Linux: ") + YesNo(s.astra) + "\n";
  out += std::string("СЕРВЕРНАЯ ЧАСТЬ: ") + (s.serverInstalled ? "установлена" : "не установлена") + "\n";
  // Accounts still in the group are shown even when the server part is gone; with the server
  // installed, an empty list prints as "нет".
  if (s.serverInstalled || !s.accounts.empty()) out += "Пользователи, добавленные в группу epoptes: " + List(s.accounts) + "\n";
  if (s.serverInstalled) {
    out += "Подключённые компьютеры обучающихся: " +
           (s.connectedKnown ? List(s.connected)
                             : std::string("неизвестно (службу epoptes спросить нельзя, а ядро не сообщило, какие "
                                           "соединения несли данные)")) +
           "\n";
  }
  out += std::string("КЛИЕНТСКАЯ ЧАСТЬ: ") + (s.clientInstalled ? "установлена" : "не установлена") + " (пакет: " +
         YesNo(s.clientPackage) + ", сертификат: " + YesNo(s.certificate) + ")\n";
  if (s.address) out += "IP-адрес компьютера учителя: " + *s.address + "\n";
  out += "Версия: " ZORVAN_VERSION "\n";
  return out;
}

std::string DiagnosisJson(const diagnosis::Finding& f) {
  json cause = nullptr;
  if (!f.cause.empty()) cause = f.cause;
  // "role" tells a script how to read "connected": for the teacher it is a list of addresses, for
  // the pupil a boolean.
  json object{{"command", "diagnose"}, {"role", f.teacher ? "teacher" : "pupil"}};
  if (f.teacher) {
    object["serving"] = f.ok;
    object["cause"] = cause;
    object["reason"] = f.reason;
    object["connected"] = f.pupils;
    // Null on failure, because DiagnoseTeacher returns at the failed check before it asks for
    // pupils. Otherwise an unknown list is tested first, since its source would then mean nothing.
    object["pupils_from"] =
        f.ok ? json(!f.pupilsKnown ? "unknown" : f.pupilsFromDaemon ? "daemon" : "connections") : json(nullptr);
    object["port"] = f.port;
  } else {
    json teacher = nullptr;
    if (f.teacherAddress) teacher = *f.teacherAddress;
    object["connected"] = f.ok;
    object["cause"] = cause;
    object["reason"] = f.reason;
    object["teacher"] = teacher;
    object["port"] = f.port;
  }
  object["version"] = ZORVAN_VERSION;
  return Dump(object);
}

std::string DiagnosisText(const diagnosis::Finding& f) { return Lines(diagnosis::Text(f)) + "\n"; }

std::string ReportJson(const Report& r) {
  json reason = nullptr;
  if (r.reason) reason = *r.reason;
  json status = nullptr;
  // A report without a state gives "status": null, so the five keys are present in the answer of
  // every command reported this way.
  if (r.status) status = StatusObject(*r.status);
  return Dump(json{{"ok", r.ok}, {"changed", r.changed}, {"message", Lines(r.message)}, {"reason", reason}, {"status", status}});
}

std::string ReportText(const Report& r) {
  std::string out = Lines(r.message) + "\n";
  if (r.reason) out += Lines(*r.reason) + "\n";
  return out;
}

}  // namespace zorvan::cli
