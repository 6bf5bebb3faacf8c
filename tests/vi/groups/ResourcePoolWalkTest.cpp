// The pool-tree walk over the fake VI transport: a level of the tree to a call, pre-order,
// a pool without a record, the depth cap, a pool met twice, a pool that left the
// inventory, and a failed read that ends the walk.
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

// One pool's part of a level's answer: the child list, or no property at all.
std::string pool(const std::string& id, const Names& children, bool hasList = true) {
    std::string content = "<returnval><obj type=\"ResourcePool\">" + id + "</obj>";
    if (hasList) {
        content += "<propSet><name>resourcePool</name><val xsi:type=\"ArrayOfManagedObjectReference\">";
        for (const std::string& child : children)
            content += "<ManagedObjectReference type=\"ResourcePool\">" + child + "</ManagedObjectReference>";
        content += "</val></propSet>";
    }
    return content + "</returnval>";
}

// A pool that the answer reports gone.
std::string gonePool(const std::string& id) {
    return "<returnval><obj type=\"ResourcePool\">" + id +
           "</obj><missingSet><path></path><fault><fault xsi:type=\"ManagedObjectNotFound\">"
           "<obj type=\"ResourcePool\">" +
           id + "</obj></fault><localizedMessage>" + id +
           " is gone</localizedMessage></fault></missingSet></returnval>";
}

// The answer to one call: the given pools' parts.
FakeAnswer level(const std::vector<std::string>& pools) {
    std::string content;
    for (const std::string& part : pools) content += part;
    return FakeAnswer::returning("RetrieveProperties", content);
}

// The answer to one pool's read alone.
FakeAnswer children(const std::string& id, const Names& ids, bool hasList = true) {
    return level({pool(id, ids, hasList)});
}

class PoolWalkTest : public ::testing::Test {
protected:
    void SetUp() override {
        walk.paths = {"name"};
        qdnWebServices::initialize_Axis();
        axisclientlog::setPath("");
        script.install();
        port = std::make_unique<ViApiStub>("http://vc.example/sdk", APTHTTP1_1, &qdnWebServices::derivedTypeMap);
        walk.port = port.get();
        walk.propCollector = &collector;
        walk.dataSource = "vc.example";
        walk.readPool = [this](const qdnWebServices::WalkedPool& pool) -> MetricRecord* {
            read.push_back(pool.ref->value);
            EXPECT_NE(pool.content, nullptr) << pool.ref->value;
            return skip == pool.ref->value ? nullptr : new PoolName(pool.ref->value);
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

    // The pools asked about in each property call, in order.
    std::vector<Names> callsMade() const {
        std::vector<Names> calls;
        const std::string open = "<obj type=\"ResourcePool\">";
        for (const FakeRequest& request : script.requests()) {
            Names pools;
            for (size_t at = request.body.find(open); at != std::string::npos; at = request.body.find(open, at + 1)) {
                const size_t from = at + open.size();
                pools.push_back(request.body.substr(from, request.body.find('<', from) - from));
            }
            calls.push_back(pools);
        }
        return calls;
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
        // root -> A -> (A1, A2), root -> B; a leaf has an empty list or none at all. One call
        // per level.
        script.always("RetrieveProperties", children("root", {"A", "B"}));
        script.on("RetrieveProperties", level({pool("A", {"A1", "A2"}), pool("B", {})}));
        script.on("RetrieveProperties", level({pool("A1", {}), pool("A2", {}, false)}));
        EXPECT_EQ(walkBelow("root"), c.expected);
        EXPECT_EQ(read, (Names{"A", "A1", "A2", "B"}));
        EXPECT_EQ(callsMade(), (std::vector<Names>{{"root"}, {"A", "B"}, {"A1", "A2"}}));
        EXPECT_EQ(counts, (std::vector<int>{2, 2, 0, 0}));  // A2 has no list
        for (const FakeRequest& request : script.requests()) {
            EXPECT_NE(request.body.find("<pathSet>name</pathSet>"), std::string::npos);
            EXPECT_NE(request.body.find("<pathSet>resourcePool</pathSet>"), std::string::npos);
        }
    }
}

TEST_F(PoolWalkTest, AWholeTreeStartsWithItsRoot) {
    script.always("RetrieveProperties", children("root", {"A"}));
    script.on("RetrieveProperties", children("A", {}));
    std::vector<Names> told;
    walk.treeRead = [&](const std::vector<qdnWebServices::WalkedPool>& pools) {
        Names names;
        for (const auto& p : pools) names.push_back(p.ref->value);
        told.push_back(names);
        EXPECT_TRUE(read.empty()) << "the tree is told before the first record";
    };
    ManagedObjectReference root("ResourcePool", "root");
    MetricList list;
    qdnWebServices::walkPoolTree(walk, &root, list);
    EXPECT_EQ(read, (Names{"root", "A"}));
    EXPECT_EQ(told, (std::vector<Names>{{"root", "A"}}));
    EXPECT_EQ(script.count("RetrieveProperties"), 2);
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
    EXPECT_EQ(callsMade(), (std::vector<Names>{{"root"}, {"A"}, {"B"}}));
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
        // root -> (A, B); the level of A and B cannot be read.
        script.always("RetrieveProperties", children("root", {"A", "B"}));
        script.on("RetrieveProperties", failure);
        EXPECT_THROW(walkBelow("root"), AxisException);
        EXPECT_TRUE(read.empty());  // no record is made of a tree half read
        EXPECT_EQ(script.count("RetrieveProperties"), 2);
    }
}

TEST_F(PoolWalkTest, APoolGoneLeavesOutItsSubtree) {
    // root -> (A -> A1, B); A left the inventory: reported missing in the level's answer, left
    // out of it, or the server fails the level's call for it, whereupon the level is read
    // pool by pool.
    struct Case {
        const char* what;
        std::vector<FakeAnswer> answers;  // after the root's
        std::vector<Names> calls;
        const char* fault;
    } cases[] = {
        {"reported missing", {level({gonePool("A"), pool("B", {})})}, {{"root"}, {"A", "B"}}, "A is gone"},
        {"left out of the answer", {level({pool("B", {})})}, {{"root"}, {"A", "B"}}, "left out of the server's answer"},
        {"the call fails for it",
         {FakeAnswer::fault("ManagedObjectNotFound", "A is gone"),
          FakeAnswer::fault("ManagedObjectNotFound", "A is gone"), children("B", {})},
         {{"root"}, {"A", "B"}, {"A"}, {"B"}},
         "A is gone"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.clearRequests();
        read.clear();
        script.always("RetrieveProperties", children("root", {"A", "B"}));
        for (const FakeAnswer& answer : c.answers) script.on("RetrieveProperties", answer);
        vitest::TraceCapture trace(TRC1_ERROR);
        EXPECT_EQ(walkBelow("root"), (Names{"B"}));
        EXPECT_EQ(callsMade(), c.calls);  // A1 is never asked about
        EXPECT_EQ(trace.count(vitest::goneTrace("resource pool", "poolRef", "A", c.fault, "vc.example")), 1)
            << trace.all();
        EXPECT_EQ(trace.count("left the inventory"), 1) << trace.all();
    }
}
