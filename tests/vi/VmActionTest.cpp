// The power action over the fake transport: which machine it picks by name, which power
// operation it asks for on which reference, the codes it returns, and how it fails.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/VmAction.h"
#include "vi/client/AxisConfig.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/qdnWebServices.h"

namespace {

using namespace qdnWebServices;

// One virtual machine as the take-action read returns it. A null power state leaves the
// runtime property out; withSummaryVm false leaves the reference out of the summary.
struct Machine {
    // The reference appears as the object and, unless withSummaryVm is false, again as the
    // summary's vm element. powerCall reads the reference back from the power request, so the case
    // expecting vm-7 shows which of the two was used.
    const char* id;
    const char* name;
    const char* powerState;
    bool withSummaryVm = true;
};

// Builds one returnval element. It holds the object, an optional runtime property with a connected
// state, the summary, and the summary.config name. For {"vm-1", "web", nullptr} it has no runtime
// propSet, a summary holding vm-1, and the config name web.
std::string machineXml(const Machine& m) {
    std::string text = std::string("<returnval><obj type=\"VirtualMachine\">") + m.id + "</obj>";
    // Without a runtime property the action sees no power state at all. The cases treat that as
    // not on: power on asks for the call, and power off does nothing and returns 1.
    if (m.powerState != nullptr)
        text += std::string("<propSet><name>runtime</name><val xsi:type=\"VirtualMachineRuntimeInfo\"><connectionState>"
                            "connected</connectionState><powerState>") + m.powerState + "</powerState></val></propSet>";
    text += "<propSet><name>summary</name><val xsi:type=\"VirtualMachineSummary\">";
    // With the flag false the summary value is empty, so the reference can come only from the obj
    // element.
    if (m.withSummaryVm) text += std::string("<vm type=\"VirtualMachine\">") + m.id + "</vm>";
    text += "</val></propSet>";
    text += std::string("<propSet><name>summary.config</name><val xsi:type=\"VirtualMachineConfigSummary\"><name>") +
            m.name + "</name></val></propSet>";
    return text + "</returnval>";
}

class VmAction : public ::testing::Test {
protected:
    void SetUp() override {
        initialize_Axis();
        axisclientlog::setPath("");
        // Installed before any answer is scripted and before the connect at the end of SetUp,
        // which needs RetrieveServiceContent and Login already answered.
        script_.install();
        script_.always("RetrieveServiceContent", FakeAnswer::raw(200, vitest::fixture("RetrieveServiceContent.vc.response.xml")));
        script_.always("Login", FakeAnswer::raw(200, vitest::fixture("Login.vc.response.xml")));
        script_.always("Logout", FakeAnswer::returning("Logout", ""));
        // Until read() scripts it again, a property read gets an answer with no objects.
        script_.always("RetrieveProperties", FakeAnswer::returning("RetrieveProperties", ""));
        script_.always("PowerOnVM_Task", FakeAnswer::returning("PowerOnVM_Task", "<returnval type=\"Task\">task-1</returnval>"));
        script_.always("PowerOffVM_Task", FakeAnswer::returning("PowerOffVM_Task", "<returnval type=\"Task\">task-2</returnval>"));
        node_.host = "vc.example";
        node_.userId = "u";
        node_.password = "p";
        // A failed connect stops SetUp here, so a test body never runs without a session.
        ASSERT_TRUE(connectToDataSource(&node_));
    }
    void TearDown() override { logoutFromDataSource(&node_); }

    // The machines as the data source's read hands them over.
    std::unique_ptr<ObjectContent_Array> read(const std::vector<Machine>& machines) {
        std::string answer;
        for (const Machine& m : machines) answer += machineXml(m);
        // Scripting the answer again replaces the earlier one, so each call of read sees only the
        // machines passed now.
        script_.always("RetrieveProperties", FakeAnswer::returning("RetrieveProperties", answer));
        std::unique_ptr<SelectionSpec_Array> traversal(buildVmTraversalSpec());
        std::unique_ptr<ObjectContent_Array> contents(collectVMProperties(&node_, traversal.get()));
        EXPECT_TRUE(contents);
        // Clearing the request log after the read leaves only what vm_action sends. Both powerCall
        // and the Login count in LogsInAgainWhenTheSessionWasEnded rely on this.
        script_.clearRequests();
        return contents;
    }

    // "PowerOnVM_Task vm-1", "PowerOffVM_Task vm-2", or "" when no power call was made.
    std::string powerCall() {
        // Power on is checked before power off, and the first operation with any request wins; its
        // last request is the one examined.
        for (const char* operation : {"PowerOnVM_Task", "PowerOffVM_Task"}) {
            if (script_.count(operation) == 0) continue;
            const std::string body = vitest::bodyOf(script_.last(operation).body);
            const std::string open = "<_this type=\"VirtualMachine\">";
            const size_t at = body.find(open);
            const size_t end = body.find("</_this>");
            // Takes the text between the _this tags, so a body holding <_this
            // type="VirtualMachine">vm-1</_this> gives "PowerOnVM_Task vm-1". If the opening tag
            // is missing, the whole body is returned.
            return std::string(operation) + " " +
                   (at == std::string::npos ? body : body.substr(at + open.size(), end - at - open.size()));
        }
        return "";
    }

    vitest::TraceCapture quiet_{TRC1_ERROR};  // keeps the expected error traces out of the output
    FakeSoapScript script_;
    DataSourceNode node_;
};

TEST_F(VmAction, PicksTheMachineAndAsksForThePowerOperation) {
    // Both use reference vm-1 and name web and differ only in power state.
    const Machine webOn{"vm-1", "web", "poweredOn"}, webOff{"vm-1", "web", "poweredOff"};
    struct Case {
        const char* name;
        std::vector<Machine> machines;
        const char* vmName;
        const char* task;
        // The codes are 0 for a power call made, or for an unknown word on a machine that exists;
        // 1 when the machine is already in that state; 2 when the name matches no single machine;
        // 6 when no machine has that name.
        int code;
        const char* call;  // the power call made, "" for none
    } cases[] = {
        {"power on an off machine", {{"vm-0", "db", "poweredOn"}, webOff}, "web", "PowerOn", 0, "PowerOnVM_Task vm-1"},
        {"power on an on machine", {webOn}, "web", "PowerOn", 1, ""},
        {"power off an on machine", {webOn}, "web", "PowerOff", 0, "PowerOffVM_Task vm-1"},
        {"power off an off machine", {webOff}, "web", "PowerOff", 1, ""},
        {"suspended counts as not on", {{"vm-1", "web", "suspended"}}, "web", "PowerOn", 0, "PowerOnVM_Task vm-1"},
        {"no runtime: power on asks", {{"vm-1", "web", nullptr}}, "web", "PowerOn", 0, "PowerOnVM_Task vm-1"},
        {"no runtime: power off is done", {{"vm-1", "web", nullptr}}, "web", "PowerOff", 1, ""},
        {"a name with blanks", {{"vm-3", "my vm", "poweredOff"}}, "my vm", "PowerOn", 0, "PowerOnVM_Task vm-3"},
        {"the only match ignoring case", {webOff}, "WEB", "PowerOn", 0, "PowerOnVM_Task vm-1"},
        {"an exact match wins over one ignoring case",
         {{"vm-1", "Web", "poweredOff"}, {"vm-2", "web", "poweredOff"}}, "web", "PowerOn", 0, "PowerOnVM_Task vm-2"},
        {"several matches ignoring case are refused",
         {{"vm-1", "Web", "poweredOff"}, {"vm-2", "WEB", "poweredOff"}}, "web", "PowerOn", 2, ""},
        {"several exact matches are refused", {{"vm-1", "web", "poweredOn"}, {"vm-2", "web", "poweredOn"}}, "web",
         "PowerOff", 2, ""},
        {"the summary's reference, else the object's", {{"vm-7", "web", "poweredOn", false}}, "web", "PowerOff", 0,
         "PowerOffVM_Task vm-7"},
        {"power words are case-sensitive", {webOff}, "web", "poweron", 0, ""},
        {"another word on a machine does nothing", {webOn}, "web", "Reboot", 0, ""},
        {"another word on no machine", {webOn}, "app", "Reboot", 6, ""},
        {"no machine of that name", {webOn}, "app", "PowerOff", 6, ""},
        {"an empty list", {}, "web", "PowerOn", 6, ""},
    };
    // Each case reads its own list, so neither the scripted answer nor the request log carries
    // over from the case before.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<ObjectContent_Array> machines = read(c.machines);
        EXPECT_EQ(vm_action(machines.get(), &node_, c.vmName, c.task), c.code);
        EXPECT_EQ(powerCall(), c.call);
    }
}

TEST_F(VmAction, NoListOrNoConnectionIsAGeneralError) {
    vitest::TraceCapture trace(TRC1_ERROR);
    // A null list is refused before the connection is used.
    EXPECT_EQ(vm_action(nullptr, &node_, "web", "PowerOn"), 2);
    EXPECT_EQ(trace.count("virtualMachines was NULL. Cannot perform action"), 1);

    std::unique_ptr<ObjectContent_Array> machines = read({{"vm-1", "web", "poweredOff"}});
    // Ending the session and then failing Login makes vm_action's own reconnect fail. It reports
    // that as 2 and asks for no power change.
    logoutFromDataSource(&node_);
    script_.always("Login", FakeAnswer::fault("InvalidLogin", "Cannot complete login"));
    // Drops the Logout request so the log holds only what vm_action sends.
    script_.clearRequests();
    EXPECT_EQ(vm_action(machines.get(), &node_, "web", "PowerOn"), 2);
    EXPECT_EQ(trace.count("Failed to connect to data source. Returning TASK_GENERAL_ERROR"), 1);
    EXPECT_EQ(powerCall(), "");
}

TEST_F(VmAction, LogsInAgainWhenTheSessionWasEnded) {
    // The list read before the logout stays usable. vm_action logs in once again on its own and
    // then sends the power call for vm-1.
    std::unique_ptr<ObjectContent_Array> machines = read({{"vm-1", "web", "poweredOff"}});
    logoutFromDataSource(&node_);
    EXPECT_EQ(vm_action(machines.get(), &node_, "web", "PowerOn"), 0);
    EXPECT_EQ(script_.count("Login"), 1);
    EXPECT_EQ(powerCall(), "PowerOnVM_Task vm-1");
}

// vm_action catches neither a SOAP fault nor a transport error from the power call; both reach the
// caller as exceptions.
TEST_F(VmAction, AFailedPowerOperationIsThrownToTheCaller) {
    std::unique_ptr<ObjectContent_Array> machines = read({{"vm-1", "web", "poweredOn"}});
    // The machine is on, so PowerOff does send the power call that now faults.
    script_.always("PowerOffVM_Task", FakeAnswer::fault("TaskInProgress", "busy"));
    EXPECT_THROW(vm_action(machines.get(), &node_, "web", "PowerOff"), SoapFaultException);
    script_.always("PowerOffVM_Task", FakeAnswer::error(CLIENT_TRANSPORT_EXCEPTION));
    EXPECT_THROW(vm_action(machines.get(), &node_, "web", "PowerOff"), AxisException);
}

}  // namespace
