// The data-source access's own entry points: the SOAP runtime set-up and the six
// secure-connection parameters, the VI session of a data source (connect, login, type,
// collectors, logout) and the property-collector reads. Every function that takes a data
// source expects its caller to hold that data source's connection lock.
#pragma once

#include <ctime>

#include "vi/client/ViApiStub.h"

struct DataSourceNode;

namespace qdnWebServices {

// --- SOAP runtime set-up (once, before any other thread starts) --------------------------

// The value of QDN_INSTANCE_NAME, or null when it is unset; set once, never freed.
extern const char* instanceName;
// The six secure-channel parameters, in the order Stub::SetSecure takes them; C heap,
// kept for the life of the process.
extern char* keyDbPath;
extern char* stashPath;
extern char* certLabel;
extern char* sslv2Spec;
extern char* sslv3Spec;
extern char* tlsSpec;
// Every type of the VI client layer, for the derived-type lookup of every stub.
extern DerivedTypeMap derivedTypeMap;

// Sets up the runtime's defaults and the client log, the six parameters, the instance
// name and the derived-type map. Always 0.
int initialize_Axis();
// Fills the six secure-channel parameters from the environment and their defaults.
void generateSecureParameters();

// --- session ------------------------------------------------------------------------------

// True when the data source is logged in on return; logs in when it is not. Fails at once,
// without a call, while the data source is held after a call that timed out or paused
// after a refused login.
bool connectToDataSource(DataSourceNode* node);

// The hold after a call that timed out. It lasts until a probe is answered, so it is looked
// at without the connection lock: callers ask isHeld before they wait for that lock or for a
// thread that other data sources share, and give up at once while it is true.
bool isHeld(DataSourceNode* node);
// Milliseconds that the call in progress on the data source's session has run, or -1 when
// none is. Takes no lock: for callers that must not wait for the thread in the call.
long long callRunningForMs(const DataSourceNode* node);
// The prober's wait: returns once the data source is held and its next probe is due, or the
// provider is ending. Takes no lock but the hold's own.
void waitUntilProbeIsDue(DataSourceNode* node);
// One probe of a held data source; the caller holds the connection lock. It makes a session
// (stub, service content, login) and reads one small property, each call with a short
// time-out: 15 seconds, or the call time-out when that is shorter. Every call answered: the
// hold ends and the session is kept for the work (true). A call that timed out doubles the
// hold, up to two minutes; a refused connection, a failure on the way (reset, TLS, HTTP
// error), a fault of any call but Login, or a Login fault other than InvalidLogin leaves it
// as it was, and the next probe comes after the same length. A Login refused with
// InvalidLogin ends the hold, and the pause after a refused login takes over. True also when
// the data source was not held.
bool probeDataSource(DataSourceNode* node);
// A new stub for "https://" or "http://" host "/sdk", or null.
ViApiStub* createDataSourcePort(const char* host, int useSSL);
// The data source's service content (new), or null.
ServiceContent* locateHostService(ViApiStub* port);
// The logged-in user session (new), or null after a logout.
UserSession* loginToDataSource(DataSourceNode* node);
// Sets DataSourceNode::dsType from the service content; 0, or 1 when an exception ended it.
int query_datasource_type(DataSourceNode* node);
// Takes the property collector and performance manager and loads the counter catalogue and
// sets; 0, or 1 when an exception ended it.
int query_datasource_collectors(DataSourceNode* node);
// Ends the session and frees every session field. Always 0.
int logoutFromDataSource(DataSourceNode* node);

// True when the data source holds a session that the server has not refused so far.
bool hasUsableSession(const DataSourceNode* node);
// True when the server refused the data source's last session (a NotAuthenticated answer:
// it restarted or expired the session) and no login succeeded since.
bool sessionRefusedByServer(const DataSourceNode* node);
void traceRelogin(const DataSourceNode* node, const char* work);

// What a piece of work gives when it failed: null, or false from work that answers whether
// it succeeded (its results then go through its own out-parameters).
inline bool workFailed(bool succeeded) { return !succeeded; }
template <class T>
bool workFailed(T* result) {
    return result == nullptr;
}

// Runs a piece of work on the data source's session; the caller holds the connection lock.
// When it fails (throws, or gives null or false) because the server refused a session that
// was usable when it began, it is run once more: its own connect logs in again. The work of
// a session made by this very call is not repeated, so a server that refuses every new
// session costs one login per call, not a loop.
template <class Work>
auto runWithRelogin(DataSourceNode* node, const char* what, Work work) -> decltype(work()) {
    const bool usable = hasUsableSession(node);
    try {
        auto result = work();
        if (!workFailed(result) || !usable || !sessionRefusedByServer(node)) return result;
    } catch (...) {
        if (!usable || !sessionRefusedByServer(node)) throw;
    }
    traceRelogin(node, what);
    return work();
}

// The clock of the pauses after a refused login and of the hold after a call that timed out,
// in seconds. Tests replace it; null restores the real one.
using SessionClock = long (*)();
void setSessionClockForTesting(SessionClock clock);

// --- property collector access -------------------------------------------------------------

// What getObjectSingleProperty copies out of the property it reads.
enum PropertyKind {
    PROPERTY_MOREF = 1,                    // ManagedObjectReference
    PROPERTY_MOREF_ARRAY = 2,              // ArrayOfManagedObjectReference
    PROPERTY_RESOURCE_POOL_SUMMARY = 4,    // ResourcePoolSummary
    PROPERTY_VM_RUNTIME = 5,               // VirtualMachineRuntimeInfo
    PROPERTY_VM_QUICK_STATS = 6,           // VirtualMachineQuickStats
    PROPERTY_HOST_HARDWARE = 7,            // HostHardwareSummary
    PROPERTY_HOST_QUICK_STATS = 8,         // HostListSummaryQuickStats
};

// Reads that connect first; they throw the text "ConnectionError" when no session can be made.
ObjectContent_Array* collectHostProperties(DataSourceNode* node, PropertyFilterSpec_Array* specs);
ObjectContent_Array* collectVMProperties(DataSourceNode* node, SelectionSpec_Array* selectSet);
ObjectContent_Array* collectClusterProperties(DataSourceNode* node, SelectionSpec_Array* selectSet);

// Reads on a given session. A failed call (a fault, a lost session, a broken connection)
// is traced and thrown on, for the caller's frame to handle; null or an empty list means
// the server has no such object or value.
ObjectContent_Array* getContentsRecursively(ViApiStub* port, ManagedObjectReference* propCollector,
                                            ManagedObjectReference* root, SelectionSpec_Array* selectSet);
ObjectContent_Array* getClusterContentsRecursively(ViApiStub* port, ManagedObjectReference* propCollector,
                                                   ManagedObjectReference* root, SelectionSpec_Array* selectSet);
// The given paths of one object, or every property when count is 0.
ObjectContent_Array* getObjectProperties(ViApiStub* port, ManagedObjectReference* propCollector,
                                         ManagedObjectReference* moRef, const char* const* paths, int count);
// A new copy of one property as the kind's class (the caller deletes it), or null.
anyType* getObjectSingleProperty(ViApiStub* port, ManagedObjectReference* propCollector,
                                 ManagedObjectReference* moRef, const char* path, int propertyKind);
// A C-heap copy of the object's "name" (the caller frees it), or null.
char* getObjectSingleProperty(ViApiStub* port, ManagedObjectReference* propCollector, ManagedObjectReference* moRef);

// The value of the content's first property of that exact name, borrowed from the
// content: a char* for "name", else an anyType (read it with viCast<T>); null for none.
void* getPropertyByName(ObjectContent* content, const char* path);

// The whole-inventory host specification (a new list of one filter), or null.
PropertyFilterSpec_Array* buildAllPropertySpec(ServiceContent* svc);
// The folder traversals to every virtual machine and every host: new lists of two
// TraversalSpec, for collectVMProperties and collectClusterProperties.
SelectionSpec_Array* buildVmTraversalSpec();
SelectionSpec_Array* buildHostTraversalSpec();

// Whole seconds from a local calendar time until now.
long secondsSince(const struct tm* localTime);

}  // namespace qdnWebServices
