// Batched property reads over the fake VI transport: how many objects go into each call,
// which entries of an answer make an object gone, and which are only traced.
#include "vi/ObjectBatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/vi/groups/LoggedInDataSource.h"
#include "tests/vi/groups/VmQueryFixture.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/ViTypes.h"

namespace {

class ObjectBatchReads : public grouptest::LoggedInDataSource {
protected:
    ObjectBatchReads() : LoggedInDataSource({}) {}

    std::vector<ManagedObjectReference*> refs(const std::vector<std::string>& ids) {
        std::vector<ManagedObjectReference*> out;
        for (const std::string& id : ids) {
            owned_.push_back(std::make_unique<ManagedObjectReference>("VirtualMachine", id.c_str()));
            out.push_back(owned_.back().get());
        }
        return out;
    }

private:
    std::vector<std::unique_ptr<ManagedObjectReference>> owned_;
};

int occurrences(const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

const char* const runtimePath[] = {"runtime"};

}  // namespace

TEST_F(ObjectBatchReads, FiveHundredObjectsToACallEachAskedOnce) {
    // 1001 machines, one of them listed twice and a null among them: three calls.
    std::vector<std::string> ids;
    for (int i = 1; i <= 1001; i++) ids.push_back("vm-" + std::to_string(i));
    std::vector<ManagedObjectReference*> objects = refs(ids);
    objects.insert(objects.begin() + 600, objects[7]);
    objects.insert(objects.begin() + 3, nullptr);
    for (size_t first = 0; first < ids.size(); first += 500) {
        std::vector<std::string> answer;
        for (size_t i = first; i < ids.size() && i < first + 500; i++) answer.push_back(vmtest::vmObject(ids[i], ""));
        script.on("RetrieveProperties", vmtest::machines(answer));
    }

    const qdnWebServices::ObjectBatch batch =
        qdnWebServices::readObjects(&node, objects, runtimePath, 1);
    EXPECT_EQ(batch.contents.size(), ids.size());
    EXPECT_TRUE(batch.gone.empty());
    std::vector<int> asked;
    for (const FakeRequest& request : script.requests()) asked.push_back(occurrences(request.body, "<objectSet>"));
    EXPECT_EQ(asked, (std::vector<int>{500, 500, 1}));
    EXPECT_EQ(occurrences(script.requests()[0].body, ">vm-8<"), 1);
    EXPECT_EQ(occurrences(script.requests()[1].body, ">vm-8<"), 0);
}

TEST_F(ObjectBatchReads, AMissingObjectIsGoneAndSoIsOneLeftOut) {
    // A missingSet entry about one property with another fault leaves the object present.
    const std::string propertyDenied =
        "<returnval><obj type=\"VirtualMachine\">vm-2</obj><missingSet><path>runtime</path><fault><fault "
        "xsi:type=\"NoPermission\"><object type=\"VirtualMachine\">vm-2</object><privilegeId>System.Read"
        "</privilegeId></fault><localizedMessage>Permission denied</localizedMessage></fault></missingSet>"
        "</returnval>";
    script.on("RetrieveProperties", vmtest::machines({vmtest::vmObject("vm-1", ""), propertyDenied,
                                                      vmtest::goneObject("vm-3", "vm-3 was deleted")}));

    const std::vector<ManagedObjectReference*> objects = refs({"vm-1", "vm-2", "vm-3", "vm-4"});
    vitest::TraceCapture trace(TRC1_ERROR);
    const qdnWebServices::ObjectBatch batch =
        qdnWebServices::readObjects(&node, objects, runtimePath, 1);
    // The denied property is traced once, with what the server said; the gone object is
    // left to the caller's own trace.
    EXPECT_EQ(trace.count("property \"runtime\" of VirtualMachine vm-2 could not be read: NoPermission (Permission "
                          "denied); it is taken as absent"),
              1)
        << trace.all();
    EXPECT_EQ(trace.count("vm-3"), 0) << trace.all();
    EXPECT_NE(batch.find(objects[0]), nullptr);
    EXPECT_NE(batch.find(objects[1]), nullptr);
    EXPECT_EQ(batch.goneFault(objects[1]), nullptr);
    EXPECT_EQ(batch.find(objects[2]), nullptr);
    ASSERT_NE(batch.goneFault(objects[2]), nullptr);
    EXPECT_STREQ(batch.goneFault(objects[2]), "vm-3 was deleted");
    // Left out of the answer: the server did not describe it, so it is taken as gone.
    EXPECT_EQ(batch.find(objects[3]), nullptr);
    ASSERT_NE(batch.goneFault(objects[3]), nullptr);
    EXPECT_STREQ(batch.goneFault(objects[3]), "left out of the server's answer");
    EXPECT_EQ(script.count("RetrieveProperties"), 1);
}

TEST_F(ObjectBatchReads, ABatchOfOneWhoseCallFailsIsSentOnce) {
    struct Case {
        const char* what;
        FakeAnswer answer;
        bool gone;  // else the read throws
    } cases[] = {
        {"the object is gone", FakeAnswer::fault("ManagedObjectNotFound", "vm-1 was deleted"), true},
        {"the transport died", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION, "connection reset"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        script.clearRequests();
        script.always("RetrieveProperties", c.answer);
        const std::vector<ManagedObjectReference*> objects = refs({"vm-1"});
        if (c.gone) {
            const qdnWebServices::ObjectBatch batch = qdnWebServices::readObjects(&node, objects, runtimePath, 1);
            EXPECT_STREQ(batch.goneFault(objects[0]), "vm-1 was deleted");
        } else {
            EXPECT_THROW(qdnWebServices::readObjects(&node, objects, runtimePath, 1), AxisException);
        }
        EXPECT_EQ(script.requests().size(), 1u);
    }
}

TEST_F(ObjectBatchReads, APropertyDeniedIsTracedOnceAQueryForEachPathAndFault) {
    // Two reads of one query, each with "runtime" denied on its machine: one line when the
    // query's tally closes; without one, each read traces its own.
    auto denied = [](const std::string& id) {
        return "<returnval><obj type=\"VirtualMachine\">" + id +
               "</obj><missingSet><path>runtime</path><fault><fault xsi:type=\"NoPermission\"></fault>"
               "<localizedMessage>Permission denied</localizedMessage></fault></missingSet></returnval>";
    };
    const std::string twoObjects =
        "property \"runtime\" of 2 objects, among them VirtualMachine vm-1, could not be read: NoPermission "
        "(Permission denied); it is taken as absent";
    for (bool inQuery : {true, false}) {
        SCOPED_TRACE(inQuery ? "in a query" : "on their own");
        script.on("RetrieveProperties", vmtest::machines({denied("vm-1")}));
        script.on("RetrieveProperties", vmtest::machines({denied("vm-2")}));
        vitest::TraceCapture trace(TRC1_ERROR);
        {
            std::unique_ptr<qdnWebServices::MissingProperties> query;
            if (inQuery) query = std::make_unique<qdnWebServices::MissingProperties>();
            qdnWebServices::readObjects(&node, refs({"vm-1"}), runtimePath, 1);
            qdnWebServices::readObjects(&node, refs({"vm-2"}), runtimePath, 1);
            EXPECT_EQ(trace.count("could not be read"), inQuery ? 0 : 2) << trace.all();
        }
        EXPECT_EQ(trace.count(twoObjects), inQuery ? 1 : 0) << trace.all();
        EXPECT_EQ(trace.count("could not be read"), inQuery ? 1 : 2) << trace.all();
    }
}

TEST_F(ObjectBatchReads, ObjectsLeftOutAreTracedOnceAQueryForEachKind) {
    // A query's objects left out of the answers: one line for each kind when the query's
    // tally closes, each object counted once however often traced. An object that the
    // server reports gone is traced at once, in a query or not.
    const std::string leftOut = "left out of the server's answer";
    const std::vector<ManagedObjectReference*> vms = refs({"vm-1", "vm-2", "vm-3"});
    const ManagedObjectReference server("HostSystem", "host-1");
    for (bool inQuery : {true, false}) {
        SCOPED_TRACE(inQuery ? "in a query" : "on their own");
        vitest::TraceCapture trace(TRC1_ERROR);
        {
            std::unique_ptr<qdnWebServices::MissingProperties> query;
            if (inQuery) query = std::make_unique<qdnWebServices::MissingProperties>();
            for (ManagedObjectReference* vm : {vms[0], vms[1], vms[0]})
                qdnWebServices::traceGoneObject(node.host, "VM", "vmRef", vm, leftOut.c_str());
            qdnWebServices::traceGoneObject(node.host, "server", "hostRef", &server, leftOut.c_str());
            qdnWebServices::traceGoneObject(node.host, "VM", "vmRef", vms[2], "vm-3 was deleted");
            EXPECT_EQ(trace.count("left the inventory"), inQuery ? 1 : 5) << trace.all();
            EXPECT_EQ(trace.count(vitest::goneTrace("VM", "vmRef", "vm-3", "vm-3 was deleted")), 1);
        }
        EXPECT_EQ(trace.count("2 VMs left the inventory of datasource: vc.example.com, among them vmRef: vm-1 (" +
                              leftOut + "); they are passed over"),
                  inQuery ? 1 : 0)
            << trace.all();
        EXPECT_EQ(trace.count(vitest::goneTrace("server", "hostRef", "host-1", leftOut)), 1) << trace.all();
        EXPECT_EQ(trace.count(vitest::goneTrace("VM", "vmRef", "vm-1", leftOut)), inQuery ? 0 : 2) << trace.all();
        EXPECT_EQ(trace.count("left the inventory"), inQuery ? 3 : 5) << trace.all();
    }
}
