// What the program fixes about Epoptes; nothing else of it is relied on. The client's defaults
// (SERVER=server, port 789) are its settings reader's, in files/epoptes_defaults.h.
#pragma once

#include "files/epoptes_defaults.h"
#include "files/paths.h"

namespace zorvan::epoptes {

inline constexpr const char* kServerPackage = "epoptes";
inline constexpr const char* kClientPackage = "epoptes-client";
// What the client's removal takes away with it: the viewer and the screen-sharing server.
inline constexpr const char* kClientCompanions[] = {"tigervnc-viewer", "x11vnc"};
inline constexpr const char* kServerProof = "/usr/bin/epoptes";
inline constexpr const char* kClientProof = "/usr/share/epoptes-client";
// What `epoptes-client -c` fetches from SERVER (it empties the file first); without it the
// client refuses to start, so a client part counts as installed only with it.
inline constexpr const char* kCertificate = "/etc/epoptes/server.crt";
inline constexpr const char* kGroup = "epoptes";
inline constexpr const char* kServerHost = "SERVER";
// The client's systemd unit: stopped as systemd stops it (SIGQUIT to its process group), since on
// SIGTERM epoptes-client starts itself again.
inline constexpr const char* kClientService = "epoptes-client";
// The port on which the teacher's computer serves its room's packages over HTTP, and the key's
// file name there.
inline constexpr unsigned kRoomPort = 8789;
inline constexpr const char* kRoomKeyName = "zorvan-room.gpg";
// The daemon's socket for its window: the folder is open to root and the group epoptes only.
inline constexpr const char* kDaemonSocket = "/run/epoptes/epoptes.socket";

}  // namespace zorvan::epoptes
