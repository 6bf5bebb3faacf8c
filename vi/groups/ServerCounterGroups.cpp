// The Server_Disk, Server_CPU and Server_Network records and their one shared query
// procedure: sampling rule, the group's metric ids and samples, then one record per
// instance that the ids list for the group's instance counter. They run in the server
// groups' frame, so a server that left the inventory gives them no rows with the same trace
// as the other server groups.
#include "vi/groups/ServerCounterGroups.h"

#include <memory>

#include "agentlink/HashMap.h"
#include "provider/DataSourceNode.h"
#include "zrl/zrl.h"

using serverGroups::RecordColumn;

// ---- records ----

const RecordColumn<ServerDiskMetrics> ServerDiskMetrics::columns[6] = {
    RecordColumn<ServerDiskMetrics>::textOf(&ServerDiskMetrics::targetServer),
    RecordColumn<ServerDiskMetrics>::textOf(&ServerDiskMetrics::instance),
    RecordColumn<ServerDiskMetrics>::intOf(&ServerDiskMetrics::read),
    RecordColumn<ServerDiskMetrics>::intOf(&ServerDiskMetrics::write),
    RecordColumn<ServerDiskMetrics>::intOf(&ServerDiskMetrics::numberRead),
    RecordColumn<ServerDiskMetrics>::intOf(&ServerDiskMetrics::numberWrite),
};

const RecordColumn<ServerCPUMetrics> ServerCPUMetrics::columns[3] = {
    RecordColumn<ServerCPUMetrics>::textOf(&ServerCPUMetrics::targetServer),
    RecordColumn<ServerCPUMetrics>::textOf(&ServerCPUMetrics::instance),
    RecordColumn<ServerCPUMetrics>::intOf(&ServerCPUMetrics::usage),
};

const RecordColumn<ServerNetMetrics> ServerNetMetrics::columns[7] = {
    RecordColumn<ServerNetMetrics>::textOf(&ServerNetMetrics::targetServer),
    RecordColumn<ServerNetMetrics>::textOf(&ServerNetMetrics::instance),
    RecordColumn<ServerNetMetrics>::unsignedLongOf(&ServerNetMetrics::combinedRate),
    RecordColumn<ServerNetMetrics>::unsignedLongOf(&ServerNetMetrics::transmitted),
    RecordColumn<ServerNetMetrics>::unsignedLongOf(&ServerNetMetrics::received),
    RecordColumn<ServerNetMetrics>::unsignedLongOf(&ServerNetMetrics::packetsRx),
    RecordColumn<ServerNetMetrics>::unsignedLongOf(&ServerNetMetrics::packetsTx),
};

ServerDiskMetrics::~ServerDiskMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ServerDiskMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

ServerCPUMetrics::~ServerCPUMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ServerCPUMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

ServerNetMetrics::~ServerNetMetrics() { serverGroups::freeRecordTexts(*this, columns); }
char** ServerNetMetrics::toArray() { return serverGroups::recordRow(*this, columns); }

void cleanUp_ServerDiskMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ServerCPUMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }
void cleanUp_ServerNetMetrics(MetricRecord* first) { cleanUpMetricRecords(first); }

// ---- the shared query ----

namespace {

using serverGroups::CounterSamples;

// What makes one of the three groups.
template <class R>
struct InstanceGroup {
    SubnodeArgumentCheck check;
    int counterSet;
    const CounterSpec& instanceCounter;              // its instances make the rows
    void (*fill)(R& record, const CounterSamples& samples, const char* instance);
};

const InstanceGroup<ServerDiskMetrics> diskGroup = {
    CHECK_REFERENCE, SERVER_DISK_COUNTERS, serverDiskCounters[0],
    [](ServerDiskMetrics& r, const CounterSamples& samples, const char* instance) {
        r.read = samples.value(serverDiskCounters[0], instance);
        r.write = samples.value(serverDiskCounters[1], instance);
        r.numberRead = samples.value(serverDiskCounters[2], instance);
        r.numberWrite = samples.value(serverDiskCounters[3], instance);
    }};

const InstanceGroup<ServerCPUMetrics> cpuGroup = {
    CHECK_SERVER_REFERENCE_AND_NAME, SERVER_CPU_COUNTERS, serverCpuCounters[0],
    [](ServerCPUMetrics& r, const CounterSamples& samples, const char* instance) {
        r.usage = samples.value(serverCpuCounters[0], instance);
        if (r.usage > 0) r.usage /= 100;  // hundredths of a percent
    }};

const InstanceGroup<ServerNetMetrics> netGroup = {
    CHECK_REFERENCE, SERVER_NET_COUNTERS, serverNetCounters[0],
    [](ServerNetMetrics& r, const CounterSamples& samples, const char* instance) {
        // Entry 2 (net.usage.average) is fetched with the others and shown nowhere.
        r.transmitted = static_cast<uint32_t>(samples.value(serverNetCounters[0], instance));
        r.received = static_cast<uint32_t>(samples.value(serverNetCounters[1], instance));
        r.packetsTx = static_cast<uint32_t>(samples.value(serverNetCounters[3], instance));
        r.packetsRx = static_cast<uint32_t>(samples.value(serverNetCounters[4], instance));
        r.combinedRate = r.transmitted + r.received;
    }};

struct InstanceNamesDeleter {
    void operator()(HashMap* instances) const { qdnWebServices::freeInstanceNames(instances); }
};

// One record per instance of the group's instance counter, in the instance set's order.
template <class R>
MetricRecord* queryPerInstance(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                               QueryOutcome* outcome, const InstanceGroup<R>& group) {
    return serverGroups::runServerQuery(node, host, hostName, group.check, outcome, [&](MetricList& list) {
        // Without the counter catalogue (none came at login) the session cannot tell the
        // server's instances: that is a failure, not a server without any.
        if (node->counterLookupMap == nullptr) throw IncompleteAnswer("the session holds no counter catalogue");
        const SamplingRule rule = qdnWebServices::getSamplingRule(node, host);
        // A server that is not responding to its VirtualCenter reports no usable refresh rate:
        // it has no current samples, so nothing is there, and its rows give way to none.
        if (!rule.usable()) return;
        CounterSamples samples(node, host, group.counterSet, rule);
        if (!samples.present()) return;
        std::unique_ptr<HashMap, InstanceNamesDeleter> instances(samples.instancesOf(group.instanceCounter));
        if (instances == nullptr) return;
        HashMapIterator it = instances->iterator();
        while (it.hasNext()) {
            it.next();
            const char* instance = it.key();
            auto record = std::make_unique<R>();
            group.fill(*record, samples, instance);
            record->targetServer = copyFieldText(hostName);
            record->instance = copyFieldText(instance);
            list.append(record.release());
        }
    });
}

}  // namespace

namespace qdnWebServices {

MetricRecord* query_single_server_disk_metrics(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                               QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_single_server_disk_metrics");
    TRC_RETURN(queryPerInstance(node, host, hostName, outcome, diskGroup));
}

MetricRecord* query_single_server_cpu_metrics(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                              QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_single_server_cpu_metrics");
    TRC_RETURN(queryPerInstance(node, host, hostName, outcome, cpuGroup));
}

MetricRecord* query_single_server_net_metrics(DataSourceNode* node, ManagedObjectReference* host, const char* hostName,
                                              QueryOutcome* outcome) {
    TRC_ENTER("qdnWebServices::query_single_server_net_metrics");
    TRC_RETURN(queryPerInstance(node, host, hostName, outcome, netGroup));
}

}  // namespace qdnWebServices
