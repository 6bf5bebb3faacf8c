// Helpers shared by the event tests over the fake VI transport: events written as a server
// sends them, the answers of the event calls, and a data source whose session fields are set
// directly, so that its first call is an event call.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "provider/DataSourceNode.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViApiStub.h"
#include "vi/client/ViTypes.h"

namespace qdntest {

// One event of an answer; empty texts are left out of it.
struct FakeEvent {
    int key = 0;
    std::string created;            // xsd:dateTime as sent
    std::string type = "VmPoweredOnEvent";
    std::string user = "alice";
    std::string message;
    std::string hostRef;            // the host argument's reference; empty: no host argument
    std::string hostName;           // the host argument's own name
};

inline std::string eventXml(const FakeEvent& e, const std::string& element) {
    std::string xml = "<" + element + " xsi:type=\"" + e.type + "\"><key>" + std::to_string(e.key) +
                      "</key><chainId>" + std::to_string(e.key) + "</chainId><createdTime>" + e.created +
                      "</createdTime>";
    if (!e.user.empty()) xml += "<userName>" + e.user + "</userName>";
    if (!e.hostRef.empty() || !e.hostName.empty()) {
        xml += "<host>";
        if (!e.hostName.empty()) xml += "<name>" + e.hostName + "</name>";
        if (!e.hostRef.empty()) xml += "<host type=\"HostSystem\">" + e.hostRef + "</host>";
        xml += "</host>";
    }
    if (!e.message.empty()) xml += "<fullFormattedMessage>" + e.message + "</fullFormattedMessage>";
    return xml + "</" + element + ">";
}

inline FakeAnswer objectWithProperty(const std::string& type, const std::string& value, const std::string& property) {
    return FakeAnswer::returning("RetrieveProperties", "<returnval><obj type=\"" + type + "\">" + value + "</obj>" +
                                                           property + "</returnval>");
}

// The event manager's "latestEvent"; without an event, an object with no property.
inline FakeAnswer latestEventAnswer(const std::optional<FakeEvent>& event) {
    return objectWithProperty("EventManager", "EventManager",
                              event ? "<propSet><name>latestEvent</name>" + eventXml(*event, "val") + "</propSet>"
                                    : "");
}

// A page read forward from a collector, the events in the order given (a server sends the
// oldest first).
inline FakeAnswer nextEventsAnswer(const std::vector<FakeEvent>& events) {
    std::string content;
    for (const FakeEvent& e : events) content += eventXml(e, "returnval");
    return FakeAnswer::returning("ReadNextEvents", content);
}

// A reading of the collector: each page once, in order, then the empty page that ends it
// (for every later reading too, until the pages are scripted again).
inline void scriptPages(FakeSoapScript& script, const std::vector<std::vector<FakeEvent>>& pages) {
    script.always("ReadNextEvents", nextEventsAnswer({}));
    for (size_t page = 0; page < pages.size(); page++) {
        if (page == 0)
            script.always("ReadNextEvents", nextEventsAnswer(pages[page]));
        else
            script.on("ReadNextEvents", nextEventsAnswer(pages[page]));
    }
    if (!pages.empty()) script.on("ReadNextEvents", nextEventsAnswer({}));
}

// The events cut into pages of at most `size`, as a server hands them out.
inline std::vector<std::vector<FakeEvent>> inPages(const std::vector<FakeEvent>& events, size_t size) {
    std::vector<std::vector<FakeEvent>> pages;
    for (size_t first = 0; first < events.size(); first += size)
        pages.emplace_back(events.begin() + first, events.begin() + std::min(first + size, events.size()));
    return pages;
}

// The server's clock.
inline FakeAnswer currentTimeAnswer(const std::string& time) {
    return FakeAnswer::returning("CurrentTime", "<returnval>" + time + "</returnval>");
}

// A server's "summary.config" with its name.
inline FakeAnswer serverNameAnswer(const std::string& ref, const std::string& name) {
    return objectWithProperty("HostSystem", ref,
                              "<propSet><name>summary.config</name><val xsi:type=\"HostConfigSummary\"><name>" + name +
                                  "</name><port>443</port></val></propSet>");
}

// The calls around the page that always succeed in these tests.
inline void scriptCollectorCalls(FakeSoapScript& script) {
    script.always("CreateCollectorForEvents",
                  FakeAnswer::returning("CreateCollectorForEvents",
                                        "<returnval type=\"EventHistoryCollector\">session[1]c1</returnval>"));
    script.always("RewindCollector", FakeAnswer::returning("RewindCollector", ""));
    script.always("DestroyCollector", FakeAnswer::returning("DestroyCollector", ""));
    script.always("Logout", FakeAnswer::returning("Logout", ""));
}

// Gives the data source a session over the installed script without a login exchange.
inline void setSession(DataSourceNode& node, DerivedTypeMap& derivedTypes) {
    node.port = new ViApiStub("http://vc.example.com/sdk", APTHTTP1_1, &derivedTypes);
    node.serviceContent = new ServiceContent();
    node.serviceContent->propertyCollector = new ManagedObjectReference("PropertyCollector", "propertyCollector");
    node.serviceContent->sessionManager = new ManagedObjectReference("SessionManager", "SessionManager");
    node.serviceContent->eventManager = new ManagedObjectReference("EventManager", "EventManager");
    node.userSession = new UserSession();
    node.propCollector = node.serviceContent->propertyCollector;
}

}  // namespace qdntest
