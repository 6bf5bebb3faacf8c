// Stand-in for the data-collector thread until it lands: collects nothing, so every data
// request is answered from an empty cache. Delete this file when qdnCollector.cpp defines it.
#include "provider/qdnCollector.h"

namespace qdnCollector {

void* dataCollectorThread(void*) { return nullptr; }

}  // namespace qdnCollector
