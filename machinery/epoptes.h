// What the program fixes about Epoptes; nothing else of it is relied on.
#pragma once

#include "files/paths.h"

namespace zorvan::epoptes {

inline constexpr const char* kServerPackage = "epoptes";
inline constexpr const char* kClientPackage = "epoptes-client";
inline constexpr const char* kServerProof = "/usr/bin/epoptes";
inline constexpr const char* kClientProof = "/usr/share/epoptes-client";
inline constexpr const char* kGroup = "epoptes";
inline constexpr const char* kServerHost = "SERVER";

}  // namespace zorvan::epoptes
