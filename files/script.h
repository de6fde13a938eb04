// The script writer. Every line is written at once, so a script whose writing stops early holds
// the lines written so far. Each call says whether its line is in the file whole (errno tells why
// not): a script cut short, say by a full disk, may end in half a command, and must not be run.
// The file is truncated in place, so it keeps its permissions.
#pragma once

#include <string>
#include <vector>

namespace zorvan {

bool BeginScript(const std::string& path);                            // "#!/bin/bash"
bool AppendScriptLine(const std::string& path, const std::string& line);
bool FinishScript(const std::string& path);                           // "exit"
// Stops at the first line that could not be written.
bool WriteScript(const std::string& path, const std::vector<std::string>& body);

// `word` as one shell word: in single quotes, each ' written as '\''.
std::string ShellQuote(const std::string& word);

}  // namespace zorvan
