// The script writer. Every line is written at once, so a script whose writing stops early holds
// the lines written so far. Write failures are not reported: the run then fails and the outcome
// probe decides the message. The file is truncated in place, so it keeps its permissions.
#pragma once

#include <string>
#include <vector>

namespace zorvan {

void BeginScript(const std::string& path);                            // "#!/bin/bash"
void AppendScriptLine(const std::string& path, const std::string& line);
void FinishScript(const std::string& path);                           // "exit"
void WriteScript(const std::string& path, const std::vector<std::string>& body);

// `word` as one shell word: in single quotes, each ' written as '\''.
std::string ShellQuote(const std::string& word);

}  // namespace zorvan
