// Stand-in for the take-action parsing until it lands: serves the reset word only and
// rejects every other task. Delete this file when the take-action unit defines
// qdnviclient::process_take_action.
#include <strings.h>

#include <cstring>

#include "agentlink/rqli.h"
#include "provider/qdnviclient.h"
#include "zrl/zrl.h"

namespace qdnviclient {

int process_take_action(CPRequest* request, const char*, HashMap*, CacheManager*) {
    TRC_ENTER("qdnviclient::process_take_action");
    const char* command = request->command != nullptr ? request->command : "";
    while (*command == ' ') command++;
    const size_t wordLength = strcspn(command, " ");
    if (wordLength == 0) {
        TRC_ALWAYS("take action error.  unknown action");
        TRC_RETURN(5);
    }
    if (wordLength == strlen("QDNVISHUTDOWN") && strncasecmp(command, "QDNVISHUTDOWN", wordLength) == 0)
        providerReset();
    TRC_ALWAYS("take action is not served yet: %.*s", static_cast<int>(wordLength), command);
    TRC_RETURN(3);
}

}  // namespace qdnviclient
