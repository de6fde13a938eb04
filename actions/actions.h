// The five operations, as functions over the frame. They know nothing of widgets: each returns
// whether it worked, and the window applies the control updates and message of that outcome.
#pragma once

#include <string>
#include <vector>

namespace zorvan::actions {

bool InstallServer();
// Takes every recorded account out of the group and empties the account list whatever the outcome.
bool RemoveServer();
// Records the name, runs adduser name epoptes, then checks the membership.
bool AddAccount(const std::string& name);
bool InstallClient(const std::string& address);
bool RemoveClient();

// The script bodies, for the window's tests and the benchmarks.
std::vector<std::string> InstallServerBody();
std::vector<std::string> InstallClientBody();
std::vector<std::string> RemoveClientBody();
std::string DeluserLine(const std::string& name);

}  // namespace zorvan::actions
