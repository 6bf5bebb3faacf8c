// Frees a server map that a test filled.
#include "tests/support/ServerMap.h"

#include <cstdlib>

#include "agentlink/HashMap.h"
#include "vi/ServerInventory.h"
#include "vi/client/ViTypes.h"

namespace qdntest {

void freeServerMap(HashMap* serverMap) {
    if (serverMap == nullptr) return;
    HashMapIterator it = serverMap->iterator();
    while (it.hasNext()) {
        // next() moves to the entry before value() and key() are read; the entry's members are
        // freed before the entry, and each key after its value.
        it.next();
        auto* entry = static_cast<ServerEntry*>(it.value());
        free(entry->hostName);
        delete entry->hostMoRef;
        delete entry;
        free(it.key());
    }
    delete serverMap;
}

}  // namespace qdntest
