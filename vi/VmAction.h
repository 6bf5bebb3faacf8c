// The power action of take action: find one virtual machine of a data source by name among
// the machines that collectVMProperties read, and ask the data source to power it on or off.
#pragma once

#include "vi/client/ViForward.h"

struct DataSourceNode;

namespace qdnWebServices {

// Finds the machine named vmName among virtualMachines and carries out the task word on it:
// 0 the power operation was asked for (or the word is neither power word: nothing done),
// 1 it already is in that power state, 2 no list, no connection or an ambiguous name,
// 6 no machine of that name. An exact name wins over one that matches ignoring case; a name
// that several machines carry is not acted on. The caller holds the data source's
// connection lock; an AxisException of the power operation passes to the caller. The VI
// task that the operation returns is not followed.
int vm_action(ObjectContent_Array* virtualMachines, DataSourceNode* node, const char* vmName, const char* task);

}  // namespace qdnWebServices
