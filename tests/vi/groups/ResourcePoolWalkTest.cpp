// The pool-tree walk over the fake VI transport: pre-order, a pool without a record,
// the depth cap, a pool met twice, and a failed read that ends the walk.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/vi/ViTestSupport.h"
#include "vi/client/AxisConfig.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViTypes.h"
#include "vi/groups/ResourcePoolWalk.h"
#include "vi/qdnWebServices.h"

namespace {

using Names = std::vector<std::string>;

// A record that only names its pool.
class PoolName : public MetricRecord {
public:
    explicit PoolName(const char* pool) { targetServer = strdup(pool); }
    char** toArray() override { return nullptr; }
};

// The answer to one pool's "resourcePool" read: the child list, or no property at all.
FakeAnswer children(const std::string& pool, const Names& ids, bool hasList = true) {
    std::string content = "<returnval><obj type=\"ResourcePool\">" + pool + "</obj>";
    if (hasList) {
        content += "<propSet><name>resourcePool</name><val xsi:type=\"ArrayOfManagedObjectReference\">";
        for (const std::string& id : ids)
            content += "<ManagedObjectReference type=\"ResourcePool\">" + id + "</ManagedObjectReference>";
        content += "</val></propSet>";
    }
    return FakeAnswer::returning("RetrieveProperties", content + "</returnval>");
}

class PoolWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        qdnWebServices::initialize_Axis();
        axisclientlog::setPath("");
        script.install();
        port = std::make_unique<ViApiStub>("http://vc.example/sdk", APTHTTP1_1, &qdnWebServices::derivedTypeMap);
        walk.port = port.get();
        walk.propCollector = &collector;
        walk.readPool = [this](ManagedObjectReference* pool) -> MetricRecord* {
            read.push_back(pool->value);
            return skip == pool->value ? nullptr : new PoolName(pool->value);
        };
        walk.foundChildren = [this](int count) { counts.push_back(count); };
    }

    // Walks below the top and gives the records' pool names (the list is freed).
    Names walkBelow(const char* top) {
        ManagedObjectReference pool("ResourcePool", top);
        MetricList list;
        qdnWebServices::walkPoolChildren(walk, &pool, list);
        Names names;
        for (MetricRecord* r = list.head(); r != nullptr; r = r->next) names.push_back(r->targetServer);
        return names;
    }

    // The pools whose child lists were asked for, in order.
    Names childListsRead() const {
        Names pools;
        for (const FakeRequest& request : script.requests()) {
            const std::string body = request.body;
            const size_t start = body.find("<obj type=\"ResourcePool\">");
            if (start == std::string::npos) continue;
            const size_t from = start + strlen("<obj type=\"ResourcePool\">");
            pools.push_back(body.substr(from, body.find('<', from) - from));
        }
        return pools;
    }

    FakeSoapScript script;
    std::unique_ptr<ViApiStub> port;
    ManagedObjectReference collector{"PropertyCollector", "propertyCollector"};
    qdnWebServices::PoolWalk walk;
    Names read;
    std::vector<int> counts;
    std::string skip;  // the pool whose reader makes no record
};

}  // namespace

TEST_F(PoolWalkTest, PreOrderAndAPoolWithoutARecord) {
    struct Case {
        const char* what;
        std::string skip;
        Names expected;
    } cases[] = {
        {"every pool has a record", "", {"A", "A1", "A2", "B"}},
        {"A makes none: its children still come", "A", {"A1", "A2", "B"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.clearRequests();
        read.clear();
        counts.clear();
        skip = c.skip;
        // root -> A -> (A1, A2), root -> B; a leaf has an empty list or none at all.
        script.always("RetrieveProperties", children("root", {"A", "B"}));
        script.on("RetrieveProperties", children("A", {"A1", "A2"}));
        script.on("RetrieveProperties", children("A1", {}));
        script.on("RetrieveProperties", children("A2", {}, false));
        script.on("RetrieveProperties", children("B", {}));
        EXPECT_EQ(walkBelow("root"), c.expected);
        EXPECT_EQ(read, (Names{"A", "A1", "A2", "B"}));
        EXPECT_EQ(childListsRead(), (Names{"root", "A", "A1", "A2", "B"}));
        EXPECT_EQ(counts, (std::vector<int>{2, 2, 0, 0}));  // A2 has no list
        for (const FakeRequest& request : script.requests())
            EXPECT_NE(request.body.find("<pathSet>resourcePool</pathSet>"), std::string::npos);
    }
}

TEST_F(PoolWalkTest, TheTreeIsBounded) {
    struct Case {
        const char* what;
        int levels;  // a chain of pools this many levels below the top
        int expectedRecords;
        int depthTraces;
    } cases[] = {
        {"64 levels: all of them", 64, 64, 0},
        {"70 levels: the first 64", 70, 64, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.clearRequests();
        script.always("RetrieveProperties", children("P0", {"P1"}));
        for (int level = 1; level <= c.levels; level++)
            script.on("RetrieveProperties", level < c.levels
                                                 ? children("P" + std::to_string(level), {"P" + std::to_string(level + 1)})
                                                 : children("P" + std::to_string(level), {}));
        vitest::TraceCapture trace(TRC1_ERROR);
        const Names names = walkBelow("P0");
        ASSERT_EQ(static_cast<int>(names.size()), c.expectedRecords);
        EXPECT_EQ(names.back(), "P" + std::to_string(c.expectedRecords));
        // The top's list and one per pool read; nothing below the cap is asked for.
        EXPECT_EQ(script.count("RetrieveProperties"), c.expectedRecords + 1);
        EXPECT_EQ(trace.count("resource pool tree deeper than 64 levels: the 1 pools below P64 are left out"),
                  c.depthTraces)
            << trace.all();
    }
}

TEST_F(PoolWalkTest, APoolMetTwiceIsNotWalkedAgain) {
    // A lists the top, itself and B as its children; B lists A again.
    script.always("RetrieveProperties", children("root", {"A"}));
    script.on("RetrieveProperties", children("A", {"root", "A", "B"}));
    script.on("RetrieveProperties", children("B", {"A"}));
    vitest::TraceCapture trace(TRC1_ERROR);
    EXPECT_EQ(walkBelow("root"), (Names{"A", "B"}));
    EXPECT_EQ(childListsRead(), (Names{"root", "A", "B"}));
    for (const char* pool : {"root", "A"})
        EXPECT_GE(trace.count(std::string("resource pool ") + pool + " is met a second time in one tree"), 1) << pool;
    EXPECT_EQ(trace.count("is met a second time"), 3);
}

TEST_F(PoolWalkTest, AFailedReadEndsTheWalk) {
    const FakeAnswer failures[] = {
        FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset"),
        FakeAnswer::fault("SystemError", "no child list"),
    };
    for (const FakeAnswer& failure : failures) {
        SCOPED_TRACE(failure.errorText.empty() ? "fault" : failure.errorText);
        script.clearRequests();
        read.clear();
        port = std::make_unique<ViApiStub>("http://vc.example/sdk", APTHTTP1_1, &qdnWebServices::derivedTypeMap);
        walk.port = port.get();
        // root -> (A, B); A's child list cannot be read.
        script.always("RetrieveProperties", children("root", {"A", "B"}));
        script.on("RetrieveProperties", failure);
        EXPECT_THROW(walkBelow("root"), AxisException);
        EXPECT_EQ(read, (Names{"A"}));  // B is never read
        EXPECT_EQ(script.count("RetrieveProperties"), 2);
    }
}
