// The VI API stub: one method per VI operation that the provider calls (SOAP 1.1,
// namespace "urn:vim2", result element "returnval"). Arguments are borrowed; results are
// new objects that the caller deletes. A failed call throws AxisException, or its
// SoapFaultException when the server answered with a fault.
#pragma once

#include "vi/client/Stub.h"
#include "vi/client/ViTypeRegistry.h"
#include "vi/client/ViTypes.h"

class ViApiStub : public Stub {
public:
    // Records the map for the derived-type lookup (null: every element as declared).
    ViApiStub(const char* endpoint, AXIS_PROTOCOL_TYPE protocol, const DerivedTypeMap* derivedTypes);

    ServiceContent* RetrieveServiceContent(ManagedObjectReference* _this);
    // The server's clock (UTC); null when the answer holds no time.
    xsd__dateTime* CurrentTime(ManagedObjectReference* _this);
    UserSession* Login(ManagedObjectReference* _this, const char* userName, const char* password, const char* locale);
    void Logout(ManagedObjectReference* _this);
    // A missingSet that says the session is not authenticated throws the NotAuthenticated fault.
    ObjectContent_Array* RetrieveProperties(ManagedObjectReference* _this, PropertyFilterSpec_Array* specSet);
    PerfProviderSummary* QueryPerfProviderSummary(ManagedObjectReference* _this, ManagedObjectReference* entity);
    PerfMetricId_Array* QueryAvailablePerfMetric(ManagedObjectReference* _this, ManagedObjectReference* entity,
                                                 const xsd__dateTime* beginTime, const xsd__dateTime* endTime,
                                                 const int* intervalId);
    PerfEntityMetricBase_Array* QueryPerf(ManagedObjectReference* _this, PerfQuerySpec_Array* querySpec);
    ManagedObjectReference* CreateCollectorForEvents(ManagedObjectReference* _this, EventFilterSpec* filter);
    void SetCollectorPageSize(ManagedObjectReference* _this, int maxCount);
    // Moves the collector's position to its oldest event.
    void RewindCollector(ManagedObjectReference* _this);
    // The page of events after the collector's current position, oldest first; the position
    // moves on by it. Empty once the newest event has been read.
    Event_Array* ReadNextEvents(ManagedObjectReference* _this, int maxCount);
    void DestroyCollector(ManagedObjectReference* _this);
    ManagedObjectReference* PowerOnVM_Task(ManagedObjectReference* _this, ManagedObjectReference* host);
    ManagedObjectReference* PowerOffVM_Task(ManagedObjectReference* _this);
};
