// The VI operations: each writes its request element (members in schema order, absent
// optional members left out) and reads its "returnval" elements.
#include "vi/client/ViApiStub.h"

#include <cstring>
#include <memory>

#include "vi/client/AxisException.h"
#include "vi/client/SoapDeserializer.h"
#include "vi/client/SoapSerializer.h"
#include "zrl/zrl.h"

namespace {

// The request element of one operation.
class Request {
public:
    // Opens the operation element in the "urn:vim2" namespace and writes the target as its first
    // member "_this". A null target throws a client-configuration AxisException before anything is
    // written. Members are appended to one growing text, so callers must chain them in schema
    // order, and finish() must come last.
    Request(const char* operation, const ManagedObjectReference* self) : operation_(operation) {
        if (!self) throw AxisException(CLIENT_CONFIGURATION_ERROR, std::string(operation) + " called on no object");
        writer_.out() += '<';
        writer_.out() += operation;
        writer_.out() += " xmlns=\"urn:vim2\">";
        object("_this", self);
    }
    // A null value leaves the element out entirely rather than writing an empty one. For example,
    // Login with a null locale sends only userName and password.
    Request& text(const char* name, const char* value) {
        if (value) writer_.textElement(name, value);
        return *this;
    }
    // Takes a pointer so that an absent optional number can be left out. SetCollectorPageSize and
    // ReadNextEvents pass the address of their by-value argument, so their count is always sent.
    // The value is written in decimal, e.g. 100 becomes "100".
    Request& number(const char* name, const int* value) {
        if (value) writer_.textElement(name, std::to_string(*value).c_str());
        return *this;
    }
    // Formatted by SoapSerializer::formatDateTime; a null pointer leaves the element out.
    Request& time(const char* name, const xsd__dateTime* value) {
        if (value) writer_.textElement(name, SoapSerializer::formatDateTime(*value).c_str());
        return *this;
    }
    template <class T>
    Request& object(const char* name, const T* value) {
        // The declared type passed to the writer is the static class T, looked up through
        // viTypeOf.
        writer_.writeObject(name, value, viTypeOf<T>());
        return *this;
    }
    template <class T>
    Request& array(const char* name, const Axis_Array<T>* values) {
        // Writes one element per item, all under the same name and in array order. A null array
        // writes nothing.
        if (values)
            for (const T* value : *values) object(name, value);
        return *this;
    }
    // Closes the operation element and returns the writer's buffer. Callers use it on a temporary
    // Request, which lives until the end of the full expression, so the reference stays valid
    // throughout the invoke call.
    const std::string& finish() {
        writer_.closeElement(operation_);
        return writer_.out();
    }

private:
    // A borrowed pointer, kept only to close the element. Every caller passes a string literal.
    const char* operation_;
    SoapSerializer writer_;
};

bool isReturnval(pugi::xml_node node) {
    // Compares only the local name, so "returnval" matches under any namespace prefix. Text and
    // comment nodes never match.
    return node.type() == pugi::node_element && strcmp(SoapDeserializer::localName(node.name()), "returnval") == 0;
}

template <class T>
T* single(pugi::xml_node response) {
    SoapDeserializer reader(response);
    for (pugi::xml_node node = response.first_child(); node; node = node.next_sibling())
        if (isReturnval(node)) return reader.read<T>(node);
    return nullptr;
}

template <class A>
A* list(pugi::xml_node response) {
    SoapDeserializer reader(response);
    auto* result = new A;
    for (pugi::xml_node node = response.first_child(); node; node = node.next_sibling())
        if (isReturnval(node)) result->addElement(reader.read<typename A::Element>(node));
    return result;
}

}  // namespace

ViApiStub::ViApiStub(const char* endpoint, AXIS_PROTOCOL_TYPE protocol, const DerivedTypeMap* derivedTypes)
    : Stub(endpoint, protocol) {
    // Recorded only when given, so that a stub made without one leaves the lookup alone.
    if (derivedTypes) setDerivedTypeMap(derivedTypes);
}

// Sends the request through invoke, which fills answer.response; its children are then scanned for
// the result.
ServiceContent* ViApiStub::RetrieveServiceContent(ManagedObjectReference* _this) {
    Answer answer;
    invoke("RetrieveServiceContent", Request("RetrieveServiceContent", _this).finish(), answer);
    return single<ServiceContent>(answer.response);
}

// Parses the text of the first returnval directly as a date-time. An unreadable text throws
// CLIENT_UNREADABLE_ANSWER instead of returning null, and the unique_ptr frees the time on that
// throw.
xsd__dateTime* ViApiStub::CurrentTime(ManagedObjectReference* _this) {
    Answer answer;
    invoke("CurrentTime", Request("CurrentTime", _this).finish(), answer);
    for (pugi::xml_node node = answer.response.first_child(); node; node = node.next_sibling()) {
        if (!isReturnval(node)) continue;
        auto time = std::make_unique<xsd__dateTime>();
        if (!SoapDeserializer::parseDateTime(node.child_value(), time.get()))
            throw AxisException(CLIENT_UNREADABLE_ANSWER, "CurrentTime gave no readable time");
        return time.release();
    }
    return nullptr;
}

UserSession* ViApiStub::Login(ManagedObjectReference* _this, const char* userName, const char* password,
                              const char* locale) {
    Answer answer;
    invoke("Login", Request("Login", _this).text("userName", userName).text("password", password).text("locale", locale).finish(),
           answer);
    // Reached only when invoke returns without throwing, so a rejected login leaves the session
    // mark untouched. The session is marked valid even if the answer then holds no returnval and
    // null is returned.
    markSessionValid();
    return single<UserSession>(answer.response);
}

void ViApiStub::Logout(ManagedObjectReference* _this) {
    Answer answer;
    // The answer is discarded; a failure shows only as an exception from invoke.
    invoke("Logout", Request("Logout", _this).finish(), answer);
}

ObjectContent_Array* ViApiStub::RetrieveProperties(ManagedObjectReference* _this, PropertyFilterSpec_Array* specSet) {
    Answer answer;
    invoke("RetrieveProperties", Request("RetrieveProperties", _this).array("specSet", specSet).finish(), answer);
    // Held in a unique_ptr so that the array is freed if the NotAuthenticated check below throws.
    std::unique_ptr<ObjectContent_Array> contents(list<ObjectContent_Array>(answer.response));
    // A server that lost the session answers with missing properties instead of a fault.
    for (const ObjectContent* content : *contents) {
        if (!content) continue;
        for (const MissingProperty* missing : content->missingSet) {
            // Null contents, null missing entries and entries without a fault are all skipped.
            // Only the first matching entry across all contents matters, because it throws.
            const MethodFault* fault = missing && missing->fault ? missing->fault->fault : nullptr;
            // Matches the exact type name reported by getClassName. That name is the alias name
            // when the fault was read as an alias.
            if (fault && strcmp(fault->getClassName(), "NotAuthenticated") == 0) {
                // Marked before the throw, so a caller that catches the fault already sees the
                // session as lost. A null localizedMessage becomes an empty fault string.
                markSessionLost();
                throw SoapFaultException("ServerFaultCode",
                                         missing->fault->localizedMessage ? missing->fault->localizedMessage : "",
                                         "NotAuthenticated");
            }
        }
    }
    return contents.release();
}

PerfProviderSummary* ViApiStub::QueryPerfProviderSummary(ManagedObjectReference* _this, ManagedObjectReference* entity) {
    Answer answer;
    invoke("QueryPerfProviderSummary", Request("QueryPerfProviderSummary", _this).object("entity", entity).finish(),
           answer);
    return single<PerfProviderSummary>(answer.response);
}

PerfMetricId_Array* ViApiStub::QueryAvailablePerfMetric(ManagedObjectReference* _this, ManagedObjectReference* entity,
                                                        const xsd__dateTime* beginTime, const xsd__dateTime* endTime,
                                                        const int* intervalId) {
    Answer answer;
    // Each optional argument is left out when null. For example, a null intervalId with both times
    // given sends entity, beginTime and endTime only.
    invoke("QueryAvailablePerfMetric",
           Request("QueryAvailablePerfMetric", _this)
               .object("entity", entity)
               .time("beginTime", beginTime)
               .time("endTime", endTime)
               .number("intervalId", intervalId)
               .finish(),
           answer);
    return list<PerfMetricId_Array>(answer.response);
}

PerfEntityMetricBase_Array* ViApiStub::QueryPerf(ManagedObjectReference* _this, PerfQuerySpec_Array* querySpec) {
    Answer answer;
    invoke("QueryPerf", Request("QueryPerf", _this).array("querySpec", querySpec).finish(), answer);
    return list<PerfEntityMetricBase_Array>(answer.response);
}

ManagedObjectReference* ViApiStub::CreateCollectorForEvents(ManagedObjectReference* _this, EventFilterSpec* filter) {
    Answer answer;
    invoke("CreateCollectorForEvents", Request("CreateCollectorForEvents", _this).object("filter", filter).finish(),
           answer);
    return single<ManagedObjectReference>(answer.response);
}

void ViApiStub::SetCollectorPageSize(ManagedObjectReference* _this, int maxCount) {
    Answer answer;
    invoke("SetCollectorPageSize", Request("SetCollectorPageSize", _this).number("maxCount", &maxCount).finish(),
           answer);
}

void ViApiStub::RewindCollector(ManagedObjectReference* _this) {
    Answer answer;
    invoke("RewindCollector", Request("RewindCollector", _this).finish(), answer);
}

// When no events remain, the answer has no returnval and list returns an empty array rather than
// null.
Event_Array* ViApiStub::ReadNextEvents(ManagedObjectReference* _this, int maxCount) {
    Answer answer;
    invoke("ReadNextEvents", Request("ReadNextEvents", _this).number("maxCount", &maxCount).finish(), answer);
    return list<Event_Array>(answer.response);
}

void ViApiStub::DestroyCollector(ManagedObjectReference* _this) {
    Answer answer;
    invoke("DestroyCollector", Request("DestroyCollector", _this).finish(), answer);
}

ManagedObjectReference* ViApiStub::PowerOnVM_Task(ManagedObjectReference* _this, ManagedObjectReference* host) {
    Answer answer;
    invoke("PowerOnVM_Task", Request("PowerOnVM_Task", _this).object("host", host).finish(), answer);
    // Returns the first returnval reference, or null when there is none.
    return single<ManagedObjectReference>(answer.response);
}

ManagedObjectReference* ViApiStub::PowerOffVM_Task(ManagedObjectReference* _this) {
    Answer answer;
    invoke("PowerOffVM_Task", Request("PowerOffVM_Task", _this).finish(), answer);
    // Same result handling as PowerOnVM_Task, with no argument besides the target.
    return single<ManagedObjectReference>(answer.response);
}
