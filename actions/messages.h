// What the operations tell the user, the same words whichever front shows them: the window in
// its message boxes (CR starts a line), the command line on the terminal or in its JSON.
#pragma once

#include <string>

#include "machinery/frame.h"

namespace zorvan::actions::text {

inline constexpr const char* kNotAstra = "Необходима ОС Astra Linux!";
inline constexpr const char* kBusy =
    "Другая копия программы уже выполняет установку или удаление.\r"
    "Дождитесь её завершения и повторите действие.";

inline constexpr const char* kServerInstalled =
    "Установка СЕРВЕРНОЙ ЧАСТИ выполнена успешно!\r"
    "Добавьте необходимых пользователей в группу epoptes и перезагрузите компьютер!";
inline constexpr const char* kServerNotInstalled = "Установка СЕРВЕРНОЙ ЧАСТИ прервана!";
inline constexpr const char* kServerRemoved = "Удаление СЕРВЕРНОЙ ЧАСТИ выполнено успешно!";
inline constexpr const char* kServerNotRemoved = "Удаление СЕРВЕРНОЙ ЧАСТИ прервана!";
inline constexpr const char* kClientInstalled = "Установка КЛИЕНТСКОЙ ЧАСТИ выполнена успешно!\rПерезагрузите компьютер!";
inline constexpr const char* kClientNotInstalled = "Установка КЛИЕНТСКОЙ ЧАСТИ прервана!";
inline constexpr const char* kClientRemoved = "Удаление КЛИЕНТСКОЙ ЧАСТИ выполнено успешно!";
inline constexpr const char* kClientNotRemoved = "Удаление КЛИЕНТСКОЙ ЧАСТИ прервана!";

inline std::string AccountAdded(const std::string& name) { return "Пользователь " + name + " добавлен в группу epoptes!"; }
inline std::string AccountNotAdded(const std::string& name) {
  return "Не удалось добавить пользователя " + name + " в группу epoptes!";
}

// Nothing to do: the computer already is where the operation would bring it.
inline constexpr const char* kServerAlreadyInstalled = "СЕРВЕРНАЯ ЧАСТЬ уже установлена, ничего не изменено.";
inline constexpr const char* kServerAbsent = "СЕРВЕРНАЯ ЧАСТЬ не установлена, удалять нечего.";
inline constexpr const char* kClientAbsent = "КЛИЕНТСКАЯ ЧАСТЬ не установлена, удалять нечего.";
inline std::string ClientAlreadyPointed(const std::string& address) {
  return "КЛИЕНТСКАЯ ЧАСТЬ уже установлена и направлена к компьютеру учителя " + address + ", ничего не изменено.";
}
inline std::string AccountAlreadyMember(const std::string& name) {
  return "Пользователь " + name + " уже в группе epoptes, ничего не изменено.";
}
// The command line's check: what the operation would do; nothing was changed.
inline constexpr const char* kServerWouldInstall = "СЕРВЕРНАЯ ЧАСТЬ будет установлена (проверка: ничего не изменено).";
inline constexpr const char* kServerWouldRemove = "СЕРВЕРНАЯ ЧАСТЬ будет удалена (проверка: ничего не изменено).";
inline constexpr const char* kClientWouldRemove = "КЛИЕНТСКАЯ ЧАСТЬ будет удалена (проверка: ничего не изменено).";
inline std::string ClientWouldPoint(const std::string& address) {
  return "КЛИЕНТСКАЯ ЧАСТЬ будет установлена и направлена к компьютеру учителя " + address +
         " (проверка: ничего не изменено).";
}
inline std::string AccountWouldBeAdded(const std::string& name) {
  return "Пользователь " + name + " будет добавлен в группу epoptes (проверка: ничего не изменено).";
}

// Accounts are added on the teacher's computer only, as the window allows it only there.
inline constexpr const char* kNoServerForAccounts =
    "СЕРВЕРНАЯ ЧАСТЬ не установлена: пользователей добавляют в группу epoptes после её установки.";

// An operation's message, with what it mended on its way after it, as the command line says it.
inline std::string WithNote(const std::string& message, const Outcome& outcome) {
  return outcome.note.empty() ? message : message + "\r" + outcome.note;
}

// The same with the reason on a line of its own where one is known, as the window shows it.
inline std::string WithReason(const std::string& message, const Outcome& outcome) {
  const std::string noted = WithNote(message, outcome);
  return outcome.reason.empty() ? noted : noted + "\r" + outcome.reason;
}

}  // namespace zorvan::actions::text
