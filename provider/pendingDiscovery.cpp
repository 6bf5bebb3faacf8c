// Stand-in for the discovery thread until it lands: discovers nothing, so no server is
// known. Delete this file when qdnDiscovery.cpp defines it.
#include "provider/qdnDiscovery.h"

namespace qdnDiscovery {

void* discoveryThread(void*) { return nullptr; }

}  // namespace qdnDiscovery
