// The outcome of a command, and how it is shown: text for people, JSON for scripts, both made
// from the same report.
#pragma once

#include <optional>
#include <string>

#include "actions/state.h"
#include "diagnosis/diagnosis.h"

namespace zorvan::cli {

struct Report {
  bool ok = false;
  bool changed = false;
  bool busy = false;  // another copy was at work: nothing was done
  std::string message;                // lines joined by CR, as a message box shows them
  std::optional<std::string> reason;  // the reason line of a failure, where one is known
  std::optional<actions::State> status;
};

// `zorvan status --json`: the state as one JSON object.
std::string StatusJson(const actions::State& state);
// The state as lines for a terminal.
std::string StatusText(const actions::State& state);
// `zorvan diagnose --json`: {"command": "diagnose", "role", "connected" (pupil) or "serving"
// (teacher), "cause", "reason", ...}; the pupil's "teacher" and "port", the teacher's "port" and
// "connected" (the pupils' addresses) with where that list came from ("pupils_from").
std::string DiagnosisJson(const diagnosis::Finding& finding);
// The text the window's Проверка shows (diagnosis/text.h), its lines ended by LF.
std::string DiagnosisText(const diagnosis::Finding& finding);
// Any other command with --json: {"ok", "changed", "message", "reason", "status"}.
std::string ReportJson(const Report& report);
// The message and its reason, one line per CR, each ended by LF.
std::string ReportText(const Report& report);

}  // namespace zorvan::cli
