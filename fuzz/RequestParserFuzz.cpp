// Fuzzes the reading of agent lines: arbitrary bytes parsed in place by XMLParser into a
// ClientRequestXMLHandler, with every trace level on so that the traces of outside text are
// formatted too (and then dropped).
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "agentlink/ClientRequestXMLHandler.h"
#include "agentlink/XMLParser.h"
#include "zrl/zrl.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zrl::setTraceCapture([](const std::string&) {});
    zrl::setTraceFlags(TRC1_FLOW | TRC1_DETAIL | TRC1_ERROR);
    return 0;
}

namespace {

// Touches every recorded text so that a dangling or unterminated one is caught.
size_t touch(const char* text) { return text ? strlen(text) : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    size_t length = strlen(line.data());

    ClientRequestXMLHandler handler;
    XMLParser parser(&handler);
    parser.parse(line.data());
    if (parser.elementStack.size() != 0 || parser.attributes.count != 0) __builtin_trap();

    size_t total = touch(handler.getAttrGroup()) + touch(handler.getId()) + touch(handler.getCommand()) +
                   touch(handler.getRequestStartedID()) + touch(handler.getSubnode());
    for (RequestInfoNode* node = handler.getRequestInfo(); node; node = node->next)
        total += touch(node->name) + touch(node->value);
    // Every recorded text is a decoded piece of the line, and decoding never lengthens.
    if (total > length) __builtin_trap();

    // The same line without a handler must be read just as safely.
    std::vector<char> again(data, data + size);
    again.push_back('\0');
    XMLParser silent(nullptr);
    silent.parse(again.data());
    return 0;
}
