// The server inventory of a data source: the report list, the server map that only grows,
// the display name set once, and the servers whose subnode keys coincide.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "agentlink/HashMap.h"
#include "provider/DataSourceNode.h"
#include "tests/support/ServerMap.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/ServerInventory.h"
#include "vi/client/ViTypes.h"

namespace {

struct Host {
    const char* moref;
    const char* name;   // null: a summary without a config name
    const char* state;  // null: no runtime
};

void addProperty(ObjectContent* content, const char* name, anyType* value) {
    auto* property = new DynamicProperty();
    property->setname(const_cast<char*>(name));
    property->setval(value);
    content->propSet.addElement(property);
}

anyType* text(const char* value) {
    auto* string = new xsd__string();
    string->value = strdup(value);
    return string;
}

// A host as discovery reads it: three summary values by their nested paths.
ObjectContent* hostContent(const Host& h) {
    auto* content = new ObjectContent();
    content->obj = new ManagedObjectReference("HostSystem", h.moref);
    if (h.name != nullptr) addProperty(content, "summary.config.name", text(h.name));
    if (h.state != nullptr) addProperty(content, "summary.runtime.connectionState", text(h.state));
    addProperty(content, "summary.host", new ManagedObjectReference("HostSystem", h.moref));
    return content;
}

std::unique_ptr<ObjectContent_Array> hosts(const std::vector<Host>& list) {
    auto array = std::make_unique<ObjectContent_Array>();
    for (const Host& h : list) array->addElement(hostContent(h));
    return array;
}

struct Reported {
    std::string name, state;
    bool operator==(const Reported& o) const { return name == o.name && state == o.state; }
};

std::vector<Reported> report(ObjectContent_Array* contents, DataSourceNode* node) {
    SubnodeListNode* first = qdnWebServices::query_datasoure_subnodes(contents, node);
    std::vector<Reported> result;
    for (SubnodeListNode* n = first; n != nullptr; n = n->next)
        result.push_back({n->hostName ? n->hostName : "(null)", n->connectionState ? n->connectionState : "(null)"});
    qdnWebServices::freeSubnodeList(first);
    return result;
}

// Deletes what the inventory put into the record.
struct Inventory {
    DataSourceNode node;
    Inventory(const char* host, int type) {
        node.host = host;
        node.dsType = type;
    }
    ~Inventory() {
        qdntest::freeServerMap(node.serverMap);
        free(node.displayName.load());
    }
    ServerEntry* entry(const char* key) {
        return node.serverMap ? static_cast<ServerEntry*>(node.serverMap->get(key)) : nullptr;
    }
};

}  // namespace

TEST(ServerInventory, DisplayNameByDataSourceType) {
    struct Case {
        const char* what;
        int dsType;
        const char* expected;
    } cases[] = {
        {"a VirtualCenter keeps its configured host", 0, "vc.example.com"},
        {"an ESX host takes its first server's name", 1, "esx01.example.com"},
        {"an unknown type takes the first server's name", 2, "esx01.example.com"},
    };
    for (const Case& c : cases) {
        Inventory inv("vc.example.com", c.dsType);
        auto contents = hosts({{"host-1", "esx01.example.com", "connected"}, {"host-2", "esx02", "disconnected"}});
        EXPECT_EQ(report(contents.get(), &inv.node),
                  (std::vector<Reported>{{"esx01.example.com", "connected"}, {"esx02", "disconnected"}}))
            << c.what;
        ASSERT_NE(inv.node.displayName.load(), nullptr) << c.what;
        EXPECT_STREQ(inv.node.displayName.load(), c.expected) << c.what;

        // Set once: a later pass with other servers does not change it.
        auto later = hosts({{"host-3", "esx03", "connected"}});
        report(later.get(), &inv.node);
        EXPECT_STREQ(inv.node.displayName.load(), c.expected) << c.what;
    }
}

TEST(ServerInventory, EmptyAndNullContents) {
    Inventory inv("esx.example.com", 1);
    vitest::TraceCapture trace(TRC1_ERROR);
    EXPECT_EQ(qdnWebServices::query_datasoure_subnodes(nullptr, &inv.node), nullptr);
    EXPECT_EQ(trace.count("hosts was NULL. Cannot perform query"), 1);
    EXPECT_EQ(inv.node.serverMap, nullptr);

    ObjectContent_Array empty;
    EXPECT_EQ(qdnWebServices::query_datasoure_subnodes(&empty, &inv.node), nullptr);
    ASSERT_NE(inv.node.serverMap, nullptr);  // made on first use
    EXPECT_EQ(inv.node.serverMap->count, 0);
    EXPECT_EQ(inv.node.displayName.load(), nullptr);
}

TEST(ServerInventory, ServerMapOnlyGrowsAndFollowsAServerAddedBack) {
    Inventory inv("vc.example.com", 0);
    vitest::TraceCapture trace(TRC1_DETAIL | TRC1_ERROR);
    auto first = hosts({{"host-1", "esx01", "connected"}, {"host-2", "esx02", "connected"}});
    report(first.get(), &inv.node);
    ASSERT_EQ(inv.node.serverMap->count, 2);
    const std::string key1 = "-esx01";  // no instance name outside the process's start-up
    ServerEntry* entry = inv.entry(key1.c_str());
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->hostName, "esx01");
    EXPECT_STREQ(entry->hostMoRef->value, "host-1");

    // The same server again with a new state: its entry stays as it is.
    auto again = hosts({{"host-1", "esx01", "disconnected"}});
    EXPECT_EQ(report(again.get(), &inv.node), (std::vector<Reported>{{"esx01", "disconnected"}}));
    EXPECT_EQ(trace.count("server NOT added - already present. server: esx01"), 1);
    EXPECT_STREQ(entry->hostMoRef->value, "host-1");

    // Removed and added back under the same name: the entry takes the new reference; esx02,
    // no longer reported, keeps its entry.
    auto addedBack = hosts({{"host-9", "esx01", "connected"}});
    EXPECT_EQ(report(addedBack.get(), &inv.node), (std::vector<Reported>{{"esx01", "connected"}}));
    EXPECT_EQ(trace.count("server: esx01, moRef Id: host-9 replaces moRef Id: host-1 in data source server list."), 1)
        << trace.all();
    EXPECT_EQ(trace.count("server NOT added - already present. server: esx01"), 1);
    EXPECT_EQ(inv.node.serverMap->count, 2);
    EXPECT_EQ(inv.entry(key1.c_str()), entry);
    EXPECT_STREQ(entry->hostName, "esx01");
    EXPECT_STREQ(entry->hostMoRef->type, "HostSystem");
    EXPECT_STREQ(entry->hostMoRef->value, "host-9");
    EXPECT_STREQ(inv.entry("-esx02")->hostMoRef->value, "host-2");
}

TEST(ServerInventory, TwoServersOfOneNameKeepTheRecordedReferenceWhileItIsReported) {
    // The entry follows neither the order of an answer nor the last server of the name: it
    // takes another reference only once its own is no longer reported.
    struct Pass {
        std::vector<Host> hosts;
        const char* recorded;  // the entry's reference after the pass
        int sameNameErrors;    // the pass's error naming both servers
    } passes[] = {
        {{{"host-1", "esx01", "connected"}, {"host-2", "esx01", "disconnected"}}, "host-1", 1},
        {{{"host-2", "esx01", "disconnected"}, {"host-1", "esx01", "connected"}}, "host-1", 1},
        {{{"host-1", "esx01", "connected"}, {"host-2", "esx01", "disconnected"}}, "host-1", 1},
        {{{"host-2", "esx01", "connected"}}, "host-2", 0},  // host-1 removed
        {{{"host-3", "esx01", "connected"}, {"host-2", "esx01", "connected"}}, "host-2", 1},
    };
    Inventory inv("vc.example.com", 0);
    int pass = 0;
    for (const Pass& p : passes) {
        SCOPED_TRACE("pass " + std::to_string(++pass));
        vitest::TraceCapture trace(TRC1_DETAIL | TRC1_ERROR);
        auto contents = hosts(p.hosts);
        EXPECT_EQ(report(contents.get(), &inv.node).size(), p.hosts.size());  // both are still reported
        ASSERT_EQ(inv.node.serverMap->count, 1);
        EXPECT_STREQ(inv.entry("-esx01")->hostMoRef->value, p.recorded);
        EXPECT_EQ(trace.count("have the same name esx01"), p.sameNameErrors) << trace.all();
        EXPECT_EQ(trace.count("replaces moRef Id"), pass == 4 ? 1 : 0) << trace.all();
    }
}

TEST(ServerInventory, CoincidingKeysBothReportedFirstMappedAndNamed) {
    Inventory inv("vc.example.com", 0);
    vitest::TraceCapture trace(TRC1_ERROR);
    // Both names are cut at their domain to the same 24-character key.
    const char* a = "averyveryverylonghostname.one.example.com";
    const char* b = "averyveryverylonghostname.two.example.com";
    auto contents = hosts({{"host-1", a, "connected"}, {"host-2", b, "connected"}});
    EXPECT_EQ(report(contents.get(), &inv.node), (std::vector<Reported>{{a, "connected"}, {b, "connected"}}));
    ASSERT_EQ(inv.node.serverMap->count, 1);
    HashMapIterator it = inv.node.serverMap->iterator();
    it.next();
    EXPECT_STREQ(static_cast<ServerEntry*>(it.value())->hostName, a);
    EXPECT_STREQ(static_cast<ServerEntry*>(it.value())->hostMoRef->value, "host-1");  // not the other server's
    ASSERT_EQ(trace.count("have the same subnode key"), 1) << trace.all();
    for (const std::string& line : trace.lines())
        if (line.find("have the same subnode key") != std::string::npos) {
            EXPECT_NE(line.find(a), std::string::npos);  // the error names both servers
            EXPECT_NE(line.find(b), std::string::npos);
        }
}

TEST(ServerInventory, ContentsWithoutNameOrRuntime) {
    Inventory inv("vc.example.com", 0);
    vitest::TraceCapture trace(TRC1_ERROR);
    auto contents = hosts({{"host-1", nullptr, "connected"}, {"host-2", "esx02", nullptr}});
    ObjectContent* bare = new ObjectContent();
    bare->obj = new ManagedObjectReference("HostSystem", "host-3");
    contents->addElement(bare);
    // Only the named server is reported; without a runtime its state is unknown to us.
    EXPECT_EQ(report(contents.get(), &inv.node), (std::vector<Reported>{{"esx02", "(null)"}}));
    EXPECT_EQ(inv.node.serverMap->count, 1);
    EXPECT_EQ(trace.count("has no summary with a name"), 2);
}
