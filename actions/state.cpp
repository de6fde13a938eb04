/*
 * Takes one snapshot of the computer, running the marker, package and certificate probes first.
 * Their results then decide how strictly each record is read and whether the daemon and connection
 * tables are consulted at all.
 */
#include "actions/state.h"

#include "files/failure.h"
#include "files/records.h"
#include "machinery/connections.h"
#include "machinery/probes.h"

namespace zorvan::actions {

namespace {

// Only a Failure is swallowed, and only for a record that isn't needed; the fallback is an empty
// value of whatever type the reader returns.
template <class Read>
auto ReadRecord(bool needed, Read read) -> decltype(read()) {
  if (needed) return read();
  try {
    return read();
  } catch (const Failure&) {
    return {};
  }
}

}  // namespace

State ReadState(const Places& places) {
  State state;
  state.astra = AstraLinuxAt(places.astraMarker);
  state.serverInstalled = ServerInstalledAt(places.serverProof, places.dpkgStatus);
  state.clientPackage = ClientPackageInstalledAt(places.clientProof, places.dpkgStatus);
  state.certificate = CertificateFetchedAt(places.certificate);
  state.clientInstalled = state.clientPackage && state.certificate;
  state.accounts = ReadRecord(state.serverInstalled, [&] { return ReadAccounts(places.users); });
  const std::string address = ReadRecord(state.clientInstalled, [&] { return ReadAddress(places.ip); });
  // An empty record leaves the optional unset, so a set address is never an empty string.
  if (!address.empty()) state.address = address;
  if (state.serverInstalled) {
    const Pupils pupils = ConnectedPupils(places.daemonSocket, places.tcpTables, epoptes::kServerPort,
                                          places.flows(epoptes::kServerPort));
    state.connected = pupils.addresses;
    state.connectedKnown = pupils.known;
  }
  return state;
}

}  // namespace zorvan::actions
