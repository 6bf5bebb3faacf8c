// The fixture of the per-server query tests: a data source logged in over the fake VI
// transport, without any call, with a counter catalogue that each test file names, and the
// rows of a query's records.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/MetricRecord.h"
#include "vi/PerformanceCounters.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViApiStub.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace grouptest {

// One counter of the test catalogue: its key as the tests' sample answers use it.
struct CatalogueEntry {
    int key;
    const char* group;
    const char* name;
    const char* rollup;
};

inline PerfCounterInfo* counterInfo(const CatalogueEntry& entry) {
    auto* c = new PerfCounterInfo();
    c->key = entry.key;
    c->groupInfo = new ElementDescription();
    c->groupInfo->key = strdup(entry.group);
    c->nameInfo = new ElementDescription();
    c->nameInfo->key = strdup(entry.name);
    c->rollupType = strdup(entry.rollup);
    return c;
}

class LoggedInDataSource : public ::testing::Test {
protected:
    using Rows = std::vector<vitest::Row>;

    explicit LoggedInDataSource(std::vector<CatalogueEntry> catalogue) : catalogue_(std::move(catalogue)) {}

    void SetUp() override {
        registerDerivedTypes(derivedTypes);
        script.install();
        script.always("Logout", FakeAnswer::returning("Logout", ""));
        node.host = "vc.example.com";
        node.sampleInterval = 1;  // with a refresh rate of 60 s: one sample per series
        logIn();
    }
    void TearDown() override {
        if (node.port != nullptr) qdnWebServices::logoutFromDataSource(&node);
        script.uninstall();
    }

    void logIn() {
        node.port = new ViApiStub("http://vc.example.com/sdk", APTHTTP1_1, &derivedTypes);
        node.serviceContent = new ServiceContent();
        node.serviceContent->propertyCollector = new ManagedObjectReference("PropertyCollector", "propertyCollector");
        node.serviceContent->perfManager = new ManagedObjectReference("PerformanceManager", "PerfMgr");
        node.serviceContent->sessionManager = new ManagedObjectReference("SessionManager", "SessionManager");
        node.userSession = new UserSession();
        node.propCollector = node.serviceContent->propertyCollector;
        node.perfManager = node.serviceContent->perfManager;
        node.perfCounters = new PerfCounterInfo_Array();
        for (const CatalogueEntry& entry : catalogue_) node.perfCounters->addElement(counterInfo(entry));
        node.counterLookupMap = qdnWebServices::buildCounterLookUpMap(node.perfCounters);
        for (const CounterTable& table : counterTablesInLoadOrder)
            node.counterSets[table.counterSet] =
                qdnWebServices::getCounterInfo(node.counterLookupMap, table.entries, table.count);
    }

    bool loggedIn() const { return node.port != nullptr && node.serviceContent != nullptr; }

    // The rows of a query's records, freed with the group's clean-up function.
    static Rows rowsOf(MetricRecord* first, int columns, void (*cleanUp)(MetricRecord*)) {
        Rows rows;
        for (MetricRecord* r = first; r != nullptr; r = r->next) rows.push_back(vitest::takeRow(r->toArray(), columns));
        cleanUp(first);
        return rows;
    }

    DerivedTypeMap derivedTypes;
    FakeSoapScript script;
    DataSourceNode node;
    ManagedObjectReference host{"HostSystem", "host-21"};

private:
    std::vector<CatalogueEntry> catalogue_;
};

}  // namespace grouptest
