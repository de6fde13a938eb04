// The reason of a failed operation, read from what its tools wrote into the log: apt's "E:" lines
// and dpkg's "dpkg: error" lines (with the lines apt and dpkg print to explain unmet
// dependencies), shortened to one Russian sentence or two, the most telling cause first: no space
// left (where), the package database held by another program, package sources out of reach
// (which host), a package that cannot be installed with its dependencies (which), what dpkg
// could not do with a package, any other error of apt, what adduser could not do. Empty when the
// tools reported no error.
#pragma once

#include <string>

namespace zorvan {

// `text`: this operation's part of the log; `logPath` is named for the details, or, where the log
// could not be written (`logError`, its errno), said to be so.
std::string ToolsReason(const std::string& text, const std::string& logPath, int logError = 0);

// Whether dpkg's only errors in `text` are packages left unconfigured for want of their
// dependencies (a cut while apt brought them): what the operation's own apt then brings.
bool OnlyMissingDependencies(const std::string& text);

// The details' sentence: "Подробности: PATH", or that the log at PATH could not be written.
std::string Details(const std::string& logPath, int logError = 0);

}  // namespace zorvan
