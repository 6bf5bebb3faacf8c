// The event-collector thread of one data source: forwards the data source's new events to
// the agent.
#pragma once

namespace qdnEvent {

// Thread routine; its argument is the thread's own CollectorArgs (node set). Returns 0.
void* eventCollectorThread(void* args);

}  // namespace qdnEvent
