// Discovery passes over the fake VI transport: servers registered with their states, a
// server that is no longer reported shown "Unknown" and back when it returns, a failed
// data source shown "Unknown" and discovered again after a new login, a long pass told in
// the trace, and the cycle time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "provider/CacheManager.h"
#include "provider/DataSourceNode.h"
#include "provider/qdnDiscovery.h"
#include "tests/provider/ProviderTestSupport.h"
#include "tests/support/ServerMap.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/ServerInventory.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/qdnWebServices.h"

namespace {

const char* const DS = "vc.example.com";

// One host as a server answers the inventory read: its three values by their nested paths.
std::string host(const char* moref, const char* name, const char* state) {
    return std::string("<returnval><obj type=\"HostSystem\">") + moref +
           "</obj><propSet><name>summary.config.name</name><val xsi:type=\"xsd:string\">" + name +
           "</val></propSet><propSet><name>summary.host</name><val type=\"HostSystem\" "
           "xsi:type=\"ManagedObjectReference\">" + moref +
           "</val></propSet><propSet><name>summary.runtime.connectionState</name>"
           "<val xsi:type=\"HostSystemConnectionState\">" + state + "</val></propSet></returnval>";
}

FakeAnswer hosts(const std::string& contents) { return FakeAnswer::returning("RetrieveProperties", contents); }

FakeAnswer catalogue() {
    return FakeAnswer::returning("RetrieveProperties",
                                 "<returnval><obj type=\"PerformanceManager\">PerfMgr</obj><propSet><name>perfCounter"
                                 "</name><val xsi:type=\"ArrayOfPerfCounterInfo\"></val></propSet></returnval>");
}

// host name -> state, as the registry holds them.
std::map<std::string, std::string> registry(CacheManager* cache) {
    std::map<std::string, std::string> result;
    PtrList* known = cache->getKnownSubnodes();
    for (int i = 0; i < known->size(); i++) {
        auto* info = static_cast<SubnodeInfo*>(known->get(i));
        result[info->subnodeHostname] = info->subnodeState;
        delete info;
    }
    delete known;
    return result;
}

// The one data source of a test with its cache; frees what discovery put into the record.
struct OneDataSource {
    DataSourceNode node;
    CacheManager cache;

    OneDataSource() : cache(names(), 60) {
        node.host = DS;
        node.userId = "alice";
        node.password = "s3cret";
    }
    ~OneDataSource() {
        qdnWebServices::logoutFromDataSource(&node);
        delete node.inventorySpec;
        qdntest::freeServerMap(node.serverMap);
        free(node.displayName.load());
    }
    void discover() { qdnDiscovery::discoverDataSource(&cache, &node, "inst"); }

private:
    static PtrList* names() {
        auto* list = new PtrList();
        list->add(const_cast<char*>(DS));
        return list;
    }
};

}  // namespace

TEST(Discovery, PassesFollowTheDataSourceAndItsFailures) {
    FakeSoapScript script;
    script.on("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
    script.on("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
    script.on("Logout", FakeAnswer::returning("Logout", ""));
    // Login, two servers, one server, a failed read, login again, two servers.
    script.on("RetrieveProperties", catalogue());
    script.on("RetrieveProperties", hosts(host("host-1", "esx01", "connected") + host("host-2", "esx02", "connected")));
    script.on("RetrieveProperties", hosts(host("host-1", "esx01", "disconnected")));
    script.on("RetrieveProperties", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection refused"));
    script.on("RetrieveProperties", catalogue());
    script.on("RetrieveProperties", hosts(host("host-1", "esx01", "connected") + host("host-2", "esx02", "connected")));
    script.install();

    OneDataSource ds;
    DataSourceNode& node = ds.node;
    CacheManager& cache = ds.cache;

    using States = std::map<std::string, std::string>;
    ds.discover();
    EXPECT_EQ(registry(&cache), (States{{"esx01", "connected"}, {"esx02", "connected"}}));
    ASSERT_NE(node.displayName.load(), nullptr);
    EXPECT_STREQ(node.displayName.load(), DS);  // a VirtualCenter keeps its configured host
    EXPECT_STREQ(cache.getDataSourceForSubnode("inst-esx02"), DS);

    // esx02 is no longer reported: it stays, as "Unknown", and keeps its server map entry.
    ds.discover();
    EXPECT_EQ(registry(&cache), (States{{"esx01", "disconnected"}, {"esx02", "Unknown"}}));
    EXPECT_EQ(node.serverMap->count, 2);

    // The read fails: the data source is logged out and every server is "Unknown".
    ds.discover();
    EXPECT_EQ(registry(&cache), (States{{"esx01", "Unknown"}, {"esx02", "Unknown"}}));
    EXPECT_EQ(node.port, nullptr);

    // The next pass logs in again and both come back; the specification is not built again.
    PropertyFilterSpec_Array* spec = node.inventorySpec;
    ds.discover();
    EXPECT_EQ(registry(&cache), (States{{"esx01", "connected"}, {"esx02", "connected"}}));
    EXPECT_EQ(script.count("Login"), 2);
    EXPECT_EQ(node.inventorySpec, spec);

}

// A server that restarted or expired the session between two passes: the pass that finds it
// refused logs in again and reads the servers once more, so they never show "Unknown" (and
// Monitored_Servers never goes empty) for it. Refused again on the new session, it gives up.
TEST(Discovery, ARefusedSessionIsReplacedInTheSamePass) {
    const FakeAnswer two = hosts(host("host-1", "esx01", "connected") + host("host-2", "esx02", "connected"));
    const FakeAnswer refused = FakeAnswer::fault("NotAuthenticated", "session gone");
    using States = std::map<std::string, std::string>;
    struct Case {
        const char* what;
        FakeAnswer secondSession;  // the host read on the new login
        States states;
        int relogins;
    } cases[] = {
        {"the servers are read on a new login", two, {{"esx01", "connected"}, {"esx02", "connected"}}, 1},
        {"refused again: one more login only", refused, {{"esx01", "Unknown"}, {"esx02", "Unknown"}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSoapScript script;
        script.on("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        script.on("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
        script.on("Logout", FakeAnswer::returning("Logout", ""));
        for (const FakeAnswer& answer : {catalogue(), two, refused, catalogue(), c.secondSession})
            script.on("RetrieveProperties", answer);
        script.install();

        OneDataSource ds;
        CacheManager& cache = ds.cache;

        ds.discover();
        ASSERT_EQ(registry(&cache), (States{{"esx01", "connected"}, {"esx02", "connected"}}));
        vitest::TraceCapture trace(TRC1_ERROR);
        ds.discover();
        EXPECT_EQ(registry(&cache), c.states);
        EXPECT_EQ(script.count("Login"), 2);
        EXPECT_EQ(script.count("Logout"), 0);  // the server ended those sessions itself
        EXPECT_EQ(trace.count("no longer knew the session; logging in again to run discovery once more"), c.relogins)
            << trace.all();

    }
}

TEST(Discovery, UnreachableDataSourceGoesUnknown) {
    FakeSoapScript script;
    script.on("RetrieveServiceContent", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection refused"));
    script.install();
    OneDataSource ds;
    DataSourceNode& node = ds.node;
    CacheManager& cache = ds.cache;
    PtrList* earlier = new PtrList();
    earlier->add(new SubnodeInfo(strdup("inst-esx01"), strdup("esx01"), strdup("connected")));
    cache.setKnownSubnodes(DS, earlier);

    vitest::TraceCapture trace(TRC1_ERROR);
    ds.discover();
    EXPECT_EQ(registry(&cache), (std::map<std::string, std::string>{{"esx01", "Unknown"}}));
    EXPECT_EQ(trace.count("An error occurred while discovering subnodes on data source: vc.example.com. Skipping"), 1);
    EXPECT_EQ(node.inventorySpec, nullptr);
    EXPECT_EQ(node.displayName.load(), nullptr);
}

// A pass that waits longer than the on-demand wait, for the connection lock or for its
// calls, is told in the trace, so that a server state that lags behind is explained; a
// pass within it is not.
TEST(Discovery, APassLongerThanTheOnDemandWaitIsTraced) {
    struct Case {
        const char* what;
        int onDemandWait;  // seconds
        int callMilliseconds;
        int traced;
    } cases[] = {
        {"a slow host read", 0, 20, 1},
        {"a pass within the wait", 20, 0, 0},
    };
    const int configured = reportCollectionTimeout;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeSoapScript script;
        script.always("RetrieveServiceContent",
                      FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        script.always("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
        script.always("Logout", FakeAnswer::returning("Logout", ""));
        script.on("RetrieveProperties", catalogue());
        script.on("RetrieveProperties", hosts(host("host-1", "esx01", "connected")));
        script.whileAnswering([&](const std::string&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(c.callMilliseconds));
        });
        script.install();
        reportCollectionTimeout = c.onDemandWait;
        OneDataSource ds;
        vitest::TraceCapture trace(TRC1_ERROR);
        ds.discover();
        EXPECT_EQ(registry(&ds.cache), (std::map<std::string, std::string>{{"esx01", "connected"}}));
        EXPECT_EQ(trace.count("discovery of data source vc.example.com waited "), c.traced) << trace.all();
        EXPECT_EQ(trace.count("for its connection lock and its calls, longer than the on-demand wait of " +
                              std::to_string(c.onDemandWait) + " seconds"),
                  c.traced);
    }
    reportCollectionTimeout = configured;
}

TEST(Discovery, CycleTime) {
    struct Case {
        const char* value;  // null: unset
        int seconds;
    } cases[] = {{nullptr, 60}, {"-1", 60}, {"0", 0}, {"abc", 0}, {"5", 5}};
    for (const Case& c : cases) {
        qdntest::ScopedEnvironment env;
        if (c.value)
            env.set("QDN_DISCOVERY_CYCLE_TIME", c.value);
        else
            env.unset("QDN_DISCOVERY_CYCLE_TIME");
        EXPECT_EQ(qdnDiscovery::discoveryCycleTime(), c.seconds) << (c.value ? c.value : "unset");
    }
}
