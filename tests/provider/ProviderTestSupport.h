// Helpers shared by the provider tests: environment variables set for one test and put back
// afterwards, a two-column metric record and the surroundings of one server for the
// collector's tests; the recorder of trace lines comes with them.
#pragma once

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnviclient.h"
#include "tests/support/TraceRecorder.h"
#include "vi/MetricRecord.h"
#include "vi/ServerInventory.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace qdntest {

// Sets and unsets variables; the destructor restores what was there before.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ~ScopedEnvironment() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

    void set(const std::string& name, const std::string& value) {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name) {
        remember(name);
        unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name) {
        if (saved_.count(name)) return;
        const char* value = getenv(name.c_str());
        saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

// A record of a made-up group with two columns: its server and a number.
class TwoColumnRecord : public MetricRecord {
public:
    TwoColumnRecord(const char* server, int value) : value(value) { targetServer = copyFieldText(server); }
    char** toArray() override {
        char** row = newAttributeRow(2);
        row[0] = columnText(targetServer);
        row[1] = columnInt(value);
        return row;
    }
    int value;
};

// What a collector serves a request of one server with: a cache (time-out 60 s) that knows
// the data source (node.host) and the server as its subnode, an empty request stack, and the
// server in the data source's server map at the reference host-21. Returns the server's
// subnode key (C heap); the caller frees it and the map (freeServerMap).
inline char* registerOneServer(DataSourceNode& node, const char* hostName, std::unique_ptr<CacheManager>& cache) {
    PtrList* names = new PtrList();
    names->add(const_cast<char*>(node.host));
    cache = std::make_unique<CacheManager>(names, 60);
    char* key = qdnviclient::createSubnodeKey(hostName, qdnWebServices::instanceName);
    PtrList* report = new PtrList();
    report->add(new SubnodeInfo(strdup(key), strdup(hostName), strdup("connected")));
    cache->setKnownSubnodes(node.host, report);
    node.requests = new PtrList();
    node.serverMap = new HashMap(100);
    auto* entry = new ServerEntry();
    entry->hostName = strdup(hostName);
    entry->hostMoRef = new ManagedObjectReference("HostSystem", "host-21");
    node.serverMap->put(strdup(key), entry);
    return key;
}

// One row whose first cell is "previous", cached for the group of the subnode or, with a
// null subnode, of the data source: what a failed collection must leave in place.
inline void storePreviousRow(CacheManager& cache, const char* dataSource, const char* group, const char* subnode,
                             int columns) {
    PtrList* rows = new PtrList();
    char** row = static_cast<char**>(calloc(static_cast<size_t>(columns), sizeof(char*)));
    row[0] = strdup("previous");
    rows->add(row);
    if (subnode != nullptr)
        cache.setCachedSubnodeData(subnode, group, new SubnodeData(strdup(subnode), columns, rows));
    else
        cache.setCachedPAQData(dataSource, group, new PAQData(columns, rows));
}

}  // namespace qdntest
