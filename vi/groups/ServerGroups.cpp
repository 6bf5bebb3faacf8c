// The Server, Server_Memory and Server_DataStore records and their queries. Sizes come
// from the data source in bytes as 64-bit values and are shown in 32-bit columns; the
// percentages are worked out in 64 bits so that a datastore beyond about 20 TiB, whose
// size in MB times 100 no longer fits 32 bits, still shows the right share.
//
// The server's own properties and its datastores are read as every family reads objects
// (vi/ObjectBatch.h), a server's datastores in one call: a server that left the inventory
// (or that the answer leaves out) gives its groups no rows and such a datastore no row,
// each with the trace every family writes for a gone object; a datastore the server lists
// twice is one row; any other failed read fails the query.
#include "vi/groups/ServerGroups.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "agentlink/HashMap.h"
#include "provider/DataSourceNode.h"
#include "vi/ObjectBatch.h"
#include "vi/client/AxisException.h"
#include "vi/client/ViTypes.h"
#include "vi/groups/VirtualMachineWalk.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

using serverGroups::RecordColumn;

// ---- records ----

const RecordColumn<ServerMetrics> ServerMetrics::columns[15] = {
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::targetServer),
    RecordColumn<ServerMetrics>::unsignedLongOf(&ServerMetrics::uptime),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::connection),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::vmProduct),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::vmBuildNumber),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::vmVersion),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::vMotion),
    RecordColumn<ServerMetrics>::textOf(&ServerMetrics::status),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::numVMs),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::numVMsOn),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::numCpuCores),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::numNics),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::memorySizeMB),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::cpuUsage),
    RecordColumn<ServerMetrics>::intOf(&ServerMetrics::memUsage),
};

const RecordColumn<ServerMemMetrics> ServerMemMetrics::columns[8] = {
    RecordColumn<ServerMemMetrics>::textOf(&ServerMemMetrics::targetServer),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::physicalMemoryMB),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::overallMemoryUsage),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::consoleReservedKB),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::memPercentUsed),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::active),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::granted),
    RecordColumn<ServerMemMetrics>::intOf(&ServerMemMetrics::swapused),
};

const RecordColumn<ServerDSMetrics> ServerDSMetrics::columns[9] = {
    RecordColumn<ServerDSMetrics>::textOf(&ServerDSMetrics::targetServer),
    RecordColumn<ServerDSMetrics>::textOf(&ServerDSMetrics::name),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::freeSpace),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::usedSpace),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::maxFileSize),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::capacity),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::percentUsed),
    RecordColumn<ServerDSMetrics>::intOf(&ServerDSMetrics::percentFree),
    RecordColumn<ServerDSMetrics>::textOf(&ServerDSMetrics::type),
};

ServerMetrics::~ServerMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ServerMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

char** ServerMemMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

ServerDSMetrics::~ServerDSMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ServerDSMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

// Each record's destructor frees its own texts, so one walk serves every class.
void cleanUp_ServerMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ServerMemMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ServerDSMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }

namespace serverGroups {

int32_t saturated(int64_t value) {
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int32_t percentOf(int64_t value, int64_t divisor) {
    if (divisor == 0) return 0;
    return saturated(value * 100 / divisor);
}

int32_t scaledDown(int64_t bytes, int64_t unit) { return saturated(bytes / unit); }

// ---- the frame ----

namespace {

// Thrown by a body whose server the answer reports gone.
struct ServerGone {
    std::string fault;
};

}  // namespace

MetricRecord* runServerQuery(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                             SubnodeArgumentCheck check, QueryOutcome* outcome, const QueryBody& body) {
    return qdnWebServices::runSubnodeQuery(node, host, hostName, check, outcome, [&](MetricList& list) {
        const qdnWebServices::MissingProperties perQuery;
        // The answer reports the server gone; a counter call about it that fails because it
        // is gone is the frame's to tell apart.
        try {
            body(list);
        } catch (const ServerGone& gone) {
            qdnWebServices::traceGoneObject(node->host, "server", "hostRef", host, gone.fault.c_str());
            list.clear();
        }
    });
}

// ---- counter samples ----

CounterSamples::CounterSamples(DataSourceNode* node, ManagedObjectReference* host, int counterSet,
                               const SamplingRule& rule)
    : node_(node), sampleCount_(rule.sampleCount) {
    if (!rule.usable()) return;
    // Held here until the samples came back: a failed sample call leaves the constructor by
    // an exception, and then no destructor frees the ids.
    std::unique_ptr<PerfMetricId_Array> ids(
        qdnWebServices::getCounterMetrics(node->port, node->perfManager, host, node->counterSets[counterSet]));
    if (ids == nullptr) return;
    samples_ = qdnWebServices::getPerformanceValues(node->port, node->perfManager, host, ids.get(),
                                                    rule.sampleCount, rule.refreshRate);
    metricIds_ = ids.release();
}

CounterSamples::~CounterSamples() {
    delete samples_;
    delete metricIds_;
}

int32_t CounterSamples::value(const CounterSpec& counter, const char* instance) const {
    return sampleOrZero(sample(counter, instance));
}

int32_t CounterSamples::sample(const CounterSpec& counter, const char* instance) const {
    return qdnWebServices::getPerformanceSample(node_->counterLookupMap, metricIds_, samples_, counter, instance,
                                                sampleCount_);
}

HashMap* CounterSamples::instancesOf(const CounterSpec& counter) const {
    return qdnWebServices::getMetricInstanceNames(node_->counterLookupMap, counter.group, counter.name,
                                                  counter.rollupType, metricIds_);
}

}  // namespace serverGroups

// ---- queries ----

namespace {

using serverGroups::percentOf;
using serverGroups::runServerQuery;
using serverGroups::scaledDown;

const int64_t BYTES_PER_MB = 1048576;
const int64_t BYTES_PER_KB = 1024;

// The server's properties, read as every family reads objects: find(host) gives them. A
// server that left the inventory, or that the answer leaves out, ends the body (see
// runServerQuery); a read that failed (as opposed to one that found the properties absent)
// fails the query, so that the collector keeps the last good rows instead of replacing
// them with a row of defaults.
qdnWebServices::ObjectBatch readServer(DataSourceNode* node, ManagedObjectReference* host, const char* const* paths,
                                       int count) {
    qdnWebServices::ObjectBatch batch = qdnWebServices::readObjects(node, {host}, paths, count);
    if (const char* fault = batch.goneFault(host)) throw serverGroups::ServerGone{fault};
    return batch;
}

// Calls visit(name, value) for each property of the content that has a name and a value.
template <class Visit>
void forEachProperty(ObjectContent* content, Visit visit) {
    if (content == nullptr) return;
    for (DynamicProperty* property : content->propSet) {
        if (property == nullptr || property->name == nullptr || property->val == nullptr) continue;
        visit(property->name, property->val);
    }
}

bool named(const char* name, const char* wanted) { return strcmp(name, wanted) == 0; }

// The number of the server's virtual machines that are powered on, their runtimes read in
// batched calls. A machine that left the inventory meanwhile does not count; any other failed
// read fails the query.
int32_t poweredOnCount(DataSourceNode* node, const ArrayOfManagedObjectReference& vms) {
    TRC_ENTER("serverGroups::poweredOnCount");
    static const char* const paths[] = {"runtime"};
    const std::vector<ManagedObjectReference*> refs(vms.begin(), vms.end());
    const qdnWebServices::ObjectBatch batch = qdnWebServices::readObjects(node, refs, paths, 1);
    TRC_RETURN(vmWalk::poweredOnAmong(batch, vms, [&](const ManagedObjectReference* vm, const char* fault) {
        qdnWebServices::traceGoneObject(node->host, "VM", "vmRef", vm, fault);
    }));
}

// A usage counter in hundredths of a percent, as a whole percent.
int32_t wholePercent(int32_t hundredths) { return hundredths > 0 ? hundredths / 100 : hundredths; }

}  // namespace

namespace qdnWebServices {

MetricRecord* query_single_server_metrics(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                          QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_single_server_metrics");
    MetricRecord* head = runServerQuery(node, host, hostName, CHECK_SERVER_REFERENCE, outcome, [&](MetricList& list) {
        auto record = std::make_unique<ServerMetrics>();
        ServerMetrics& r = *record;
        bool vmotionEnabled = false;

        static const char* const paths[] = {"summary",          "summary.runtime", "summary.config",
                                            "summary.config.product", "summary.hardware", "vm"};
        ObjectBatch reply = readServer(node, host, paths, 6);
        forEachProperty(reply.find(host), [&](const char* name, void* value) {
            if (named(name, "vm")) {
                if (auto* vms = viCast<ArrayOfManagedObjectReference>(value)) {
                    r.numVMs = vms->size();
                    r.numVMsOn = poweredOnCount(node, *vms);
                }
            } else if (named(name, "summary")) {
                if (auto* summary = viCast<HostListSummary>(value)) {
                    free(r.status);
                    r.status = copyFieldText(summary->overallStatus);
                }
            } else if (named(name, "summary.runtime")) {
                if (auto* runtime = viCast<HostRuntimeInfo>(value)) {
                    free(r.connection);
                    r.connection = copyFieldText(runtime->connectionState);
                }
            } else if (named(name, "summary.config")) {
                if (auto* config = viCast<HostConfigSummary>(value)) vmotionEnabled = config->vmotionEnabled;
            } else if (named(name, "summary.config.product")) {
                if (auto* product = viCast<AboutInfo>(value)) {
                    free(r.vmProduct);
                    free(r.vmBuildNumber);
                    free(r.vmVersion);
                    r.vmProduct = copyFieldText(product->name);
                    r.vmBuildNumber = copyFieldText(product->build);
                    r.vmVersion = copyFieldText(product->version);
                }
            } else if (named(name, "summary.hardware")) {
                if (auto* hardware = viCast<HostHardwareSummary>(value)) {
                    r.numCpuCores = hardware->numCpuCores;
                    r.memorySizeMB = scaledDown(hardware->memorySize, BYTES_PER_MB);
                    r.numNics = hardware->numNics;
                }
            }
        });
        reply = ObjectBatch();  // freed before the counter calls

        const SamplingRule rule = getSamplingRule(node, host);
        if (rule.usable()) {
            serverGroups::CounterSamples samples(node, host, SERVER_COUNTERS, rule);
            if (samples.present()) {
                r.uptime = static_cast<uint32_t>(samples.value(serverCounters[2], nullptr));
                r.cpuUsage = wholePercent(samples.value(serverCounters[0], nullptr));
                r.memUsage = wholePercent(samples.value(serverCounters[1], nullptr));
            }
        }

        r.targetServer = copyFieldText(hostName);
        r.vMotion = copyFieldText(vmotionEnabled ? "Yes" : "No");
        list.append(record.release());
    });
    TRC_RETURN(head);
}

MetricRecord* query_single_server_memory_metrics(DataSourceNode* node, ManagedObjectReference* host,
                                                 const char* hostName, QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_single_server_memory_metrics");
    MetricRecord* head = runServerQuery(node, host, hostName, CHECK_REFERENCE, outcome, [&](MetricList& list) {
        auto record = std::make_unique<ServerMemMetrics>();
        ServerMemMetrics& r = *record;

        static const char* const paths[] = {"summary.hardware", "config.consoleReservation", "summary.quickStats"};
        ObjectBatch reply = readServer(node, host, paths, 3);
        forEachProperty(reply.find(host), [&](const char* name, void* value) {
            if (named(name, "summary.hardware")) {
                if (auto* hardware = viCast<HostHardwareSummary>(value))
                    r.physicalMemoryMB = scaledDown(hardware->memorySize, BYTES_PER_MB);
            } else if (named(name, "config.consoleReservation")) {
                if (auto* reservation = viCast<ServiceConsoleReservationInfo>(value))
                    r.consoleReservedKB = scaledDown(reservation->serviceConsoleReserved, BYTES_PER_KB);
            } else if (named(name, "summary.quickStats")) {
                if (auto* stats = viCast<HostListSummaryQuickStats>(value))
                    r.overallMemoryUsage = stats->overallMemoryUsage.value_or(0);
            }
        });
        reply = ObjectBatch();  // freed before the counter calls

        const SamplingRule rule = getSamplingRule(node, host);
        if (rule.usable()) {
            serverGroups::CounterSamples samples(node, host, SERVER_MEM_COUNTERS, rule);
            if (samples.present()) {
                r.active = samples.value(serverMemCounters[0], nullptr);
                r.granted = samples.value(serverMemCounters[1], nullptr);
                r.swapused = samples.value(serverMemCounters[2], nullptr);
            }
        }

        if (r.physicalMemoryMB != 0)
            r.memPercentUsed = percentOf(r.overallMemoryUsage, r.physicalMemoryMB);
        else
            TRC_ERROR("VMware claims we have no physical memory so utilization will be incorrect");
        r.targetServer = copyFieldText(hostName);
        list.append(record.release());
    });
    TRC_RETURN(head);
}

MetricRecord* query_single_server_datastore_metrics(DataSourceNode* node, ManagedObjectReference* host,
                                                    const char* hostName, QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_single_server_datastore_metrics");
    MetricRecord* head = runServerQuery(node, host, hostName, CHECK_SERVER_REFERENCE, outcome, [&](MetricList& list) {
        static const char* const hostPaths[] = {"datastore"};
        const ObjectBatch hostReply = readServer(node, host, hostPaths, 1);
        auto* datastores = propertyOf<ArrayOfManagedObjectReference>(hostReply.find(host), "datastore");
        if (datastores == nullptr) return;
        TRC_DETAIL("Found %d dataStores on server: %s", datastores->size(), hostName != nullptr ? hostName : "NULL");

        // All the server's datastores in one batched call; one that left the inventory since
        // the server listed it gives no row.
        static const char* const datastorePaths[] = {"summary", "info"};
        const ObjectBatch answer = readObjects(
            node, std::vector<ManagedObjectReference*>(datastores->begin(), datastores->end()), datastorePaths, 2);
        std::set<std::string> shown;  // a datastore that the server lists twice is one row
        for (ManagedObjectReference* datastore : *datastores) {
            if (datastore == nullptr || !shown.insert(objectKey(datastore)).second) continue;
            if (const char* fault = answer.goneFault(datastore)) {
                traceGoneObject(node->host, "datastore", "datastoreRef", datastore, fault);
                continue;
            }
            // Every datastore starts from nothing, so that one that says little does not
            // show the values of the one before.
            const char* name = nullptr;
            const char* type = nullptr;
            int32_t freeSpace = 0, usedSpace = 0, maxFileSize = 0, capacity = 0, percentUsed = 0, percentFree = 0;

            ObjectContent* content = answer.find(datastore);
            if (auto* summary = propertyOf<DatastoreSummary>(content, "summary")) {
                name = summary->name;
                type = summary->type;
                capacity = scaledDown(summary->capacity, BYTES_PER_MB);
                freeSpace = scaledDown(summary->freeSpace, BYTES_PER_MB);
                usedSpace = static_cast<int32_t>(static_cast<uint32_t>(capacity) - static_cast<uint32_t>(freeSpace));
                if (capacity != 0) {
                    percentUsed = percentOf(usedSpace, capacity);
                    percentFree = percentOf(freeSpace, capacity);
                } else {
                    TRC_ERROR("VMWare claims we have zero capacity in this datastore, utilization will be wrong");
                }
            }
            if (auto* info = propertyOf<DatastoreInfo>(content, "info"))
                maxFileSize = scaledDown(info->maxFileSize, BYTES_PER_KB);

            auto* record = new (std::nothrow) ServerDSMetrics();
            if (record == nullptr) {
                TRC_ERROR("ERROR: unable to allocate memory for datastore metrics");
                continue;
            }
            record->targetServer = copyFieldText(hostName != nullptr ? hostName : "Unknown");
            record->name = copyFieldText(name != nullptr ? name : "Unknown");
            record->type = copyFieldText(type != nullptr ? type : "Unknown");
            record->freeSpace = freeSpace;
            record->usedSpace = usedSpace;
            record->maxFileSize = maxFileSize;
            record->capacity = capacity;
            record->percentUsed = percentUsed;
            record->percentFree = percentFree;
            list.append(record);
        }
    });
    TRC_RETURN(head);
}

}  // namespace qdnWebServices
