// The prober thread of a data source: while the data source is held after a call that timed
// out, it alone calls the server, with short probes, until one is answered.
#pragma once

namespace qdnProbe {

// Thread routine; the argument is the thread's own CollectorArgs (node set), kept for its life.
void* proberThread(void* argument);

}  // namespace qdnProbe
