// Stand-in for the event-collector thread until it lands: forwards no event. Delete this
// file when qdnEvent.cpp defines it.
#include "provider/qdnEvent.h"

namespace qdnEvent {

void* eventCollectorThread(void*) { return nullptr; }

}  // namespace qdnEvent
