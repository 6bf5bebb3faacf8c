// What the fake agent understands of the provider's side of the agent protocol: the exact
// message forms, checked character by character, and the decoding of attribute values with a
// decoder of its own, so that tests of the agent link never judge it with its own parser.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qdntest {

// One message line from the provider, without its line feed.
struct AgentMessage {
    enum Kind { Malformed, Registration, DataAnswer, DataError, Event, EventError, TaskResult };

    Kind kind = Malformed;
    std::string raw;    // the line as received
    std::string error;  // why a Malformed line was rejected

    std::string id;                 // data answer, data error, task result
    std::string group;              // data answer, data error, event, event error
    std::optional<std::string> subnode;  // event forms: present only in the form with a subnode
    long rc = 0;                    // data error, event error, task result
    int protocolVersion = 0;        // registration
    std::vector<std::pair<std::string, int>> groups;  // registration: name and version, in order
    std::vector<std::vector<std::string>> rows;       // data answer (any number), event (one)
};

const char* kindName(AgentMessage::Kind kind);

// Parses one line (a trailing line feed is not part of it). Anything that is not exactly one of
// the provider's message forms gives kind Malformed with the reason in error.
AgentMessage parseAgentMessage(const std::string& line);

// Decodes an attribute value as it stands between its quotes, as strictly as an XML parser
// would. Only the five named references and decimal or hexadecimal numeric references are
// accepted; a raw "<", double quote or other character below 0x20 (tab, line feed and
// carriage return included), a reference to a control character other than those three,
// or a bare "&", is an error (false, with the reason).
bool decodeAttributeValue(const std::string& text, std::string& out, std::string& error);

// Escapes a text for an attribute value of a request line written by the fake agent.
std::string escapeAttributeValue(const std::string& text);

}  // namespace qdntest
