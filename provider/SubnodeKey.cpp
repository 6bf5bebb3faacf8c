// The subnode key: the name under which the agent knows one ESX server, at most 25
// characters, made from the agent instance name and the server's host name. Every place
// that names or finds a server makes its key with this one rule, so the keys agree.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "provider/qdnviclient.h"
#include "zrl/zrl.h"

namespace qdnviclient {

char* createSubnodeKey(const char* name, const char* instance) {
    TRC_ENTER("qdnviclient::createSubnodeKey");
    if (name == nullptr) name = "";
    if (instance == nullptr) instance = "";
    TRC_DETAIL("Generating a subnode key for subnode %s; instance: %s", name, instance);

    const size_t nameLength = strlen(name);
    // The instance never leaves the host name less than min(N, 15) characters.
    const size_t instanceLength = std::min(strlen(instance), 24 - std::min<size_t>(nameLength, 15));
    const size_t room = 24 - instanceLength;

    size_t namePart = nameLength;
    if (nameLength > room) {
        // Cut at the last "." within the room, so that a domain is dropped whole.
        namePart = room;
        for (size_t i = room; i > 0; i--) {
            if (name[i - 1] == '.') {
                namePart = i - 1;
                break;
            }
        }
    }

    std::string key(instance, instanceLength);
    key += '-';
    key.append(name, namePart);
    char* result = strdup(key.c_str());
    TRC_DETAIL("Generated subnode key %s of length %d", result, static_cast<int>(key.size()));
    TRC_RETURN(result);
}

}  // namespace qdnviclient
