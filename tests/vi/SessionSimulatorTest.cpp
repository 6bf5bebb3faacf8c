// The session and the inventory reads against the VI simulator, a real SOAP server on the
// loopback: http and https (verified against the simulator's own certificate), VirtualCenter
// and ESX models, answers in either VI namespace.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>

#include "provider/DataSourceNode.h"
#include "tests/support/ViSimulator.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/client/AxisConfig.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::ViSimulator;

struct Model {
    const char* name;
    const char* model;
    bool tls;
    const char* answerNamespace;
    int dsType;
    size_t hosts;  // with the launcher's default sizes
    int vms;
};

std::ostream& operator<<(std::ostream& out, const Model& m) { return out << m.name; }

// Each parameter set gets its own simulator process, started in SetUp with that set's options. The
// session record node_ is pointed at it. TearDown logs out whatever the test left behind, so a
// test may return at any step.
class SessionSimulator : public ::testing::TestWithParam<Model> {
protected:
    void SetUp() override {
        // The password holds &, < and >, which XML markup gives meaning to, so a successful login
        // shows that the password reaches the server intact.
        if (!ViSimulator::available()) GTEST_SKIP() << "VI simulator not built: " << ViSimulator::binaryPath();
        ViSimulator::Options options;
        options.model = GetParam().model;
        options.tls = GetParam().tls;
        options.answerNamespace = GetParam().answerNamespace;
        options.password = "pa&ss<w>rd";
        sim_ = std::make_unique<ViSimulator>(options);
        ASSERT_TRUE(sim_->start()) << sim_->error();
        // The key database must be set before initialize_Axis. The untrusted-server test unsets it
        // right after that call and still depends on it, so the setting is taken there.
        if (GetParam().tls)
            setenv("QDN_KEYFILE_DB_PATH", sim_->certPath().c_str(), 1);
        else
            unsetenv("QDN_KEYFILE_DB_PATH");
        qdnWebServices::initialize_Axis();
        // An empty path keeps these tests from writing a client log.
        axisclientlog::setPath("");
        host_ = sim_->hostPort();
        // node_ keeps only c_str pointers, so the strings are fixture members declared before
        // node_. They are destroyed after it, so the pointers stay valid for the whole test.
        node_.host = host_.c_str();
        node_.useSSL = GetParam().tls ? 1 : 0;
        user_ = options.user;
        node_.userId = user_.c_str();
        password_ = options.password;
        node_.password = password_.c_str();
    }
    void TearDown() override {
        qdnWebServices::logoutFromDataSource(&node_);
        // Logout keeps the inventory spec, so the fixture frees it here and clears the pointer.
        delete node_.inventorySpec;
        node_.inventorySpec = nullptr;
        // Unset so that a later suite's initialize_Axis does not pick up this simulator's
        // certificate.
        unsetenv("QDN_KEYFILE_DB_PATH");
    }

    std::unique_ptr<ViSimulator> sim_;
    std::string host_, user_, password_;
    DataSourceNode node_;
};

// One full session: log in, read hosts and VMs, log out, then log in again with the spec built in
// the first session.
TEST_P(SessionSimulator, LoginInventoryLogoutAndLoginAgain) {
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    EXPECT_EQ(GetParam().dsType, node_.dsType);
    ASSERT_TRUE(node_.propCollector && node_.perfManager);

    // The spec is built from the service content, so it needs a connected session first.
    node_.inventorySpec = qdnWebServices::buildAllPropertySpec(node_.serviceContent);
    std::unique_ptr<ObjectContent_Array> hosts(qdnWebServices::collectHostProperties(&node_, node_.inventorySpec));
    ASSERT_TRUE(hosts);
    // Names go into a set, so the check counts distinct host names against the model's host count.
    std::set<std::string> names;
    for (ObjectContent* content : *hosts) {
        auto* name = viCast<xsd__string>(qdnWebServices::getPropertyByName(content, "summary.config.name"));
        auto* state = viCast<xsd__string>(qdnWebServices::getPropertyByName(content, "summary.runtime.connectionState"));
        auto* moref = viCast<ManagedObjectReference>(qdnWebServices::getPropertyByName(content, "summary.host"));
        ASSERT_TRUE(name && name->value && state && moref);
        EXPECT_STREQ("connected", state->value);
        EXPECT_STREQ("HostSystem", moref->type);
        names.insert(name->value);
    }
    EXPECT_EQ(GetParam().hosts, names.size());

    std::unique_ptr<SelectionSpec_Array> vmTraversal(qdnWebServices::buildVmTraversalSpec());
    std::unique_ptr<ObjectContent_Array> vms(qdnWebServices::collectVMProperties(&node_, vmTraversal.get()));
    ASSERT_TRUE(vms);
    EXPECT_EQ(GetParam().vms, vms->size());
    for (ObjectContent* vm : *vms) {
        auto* runtime = viCast<VirtualMachineRuntimeInfo>(qdnWebServices::getPropertyByName(vm, "runtime"));
        ASSERT_TRUE(runtime);
        EXPECT_TRUE(runtime->powerState);
        // The name comes back allocated for the caller, who releases it with free.
        char* name = qdnWebServices::getObjectSingleProperty(node_.port, node_.propCollector, vm->obj);
        EXPECT_TRUE(name);
        free(name);
    }

    // A second connect after logout must start a new session. The inventory spec survived the
    // logout and is reused.
    EXPECT_EQ(0, qdnWebServices::logoutFromDataSource(&node_));
    EXPECT_FALSE(node_.port || node_.serviceContent || node_.userSession);
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    std::unique_ptr<ObjectContent_Array> again(qdnWebServices::collectHostProperties(&node_, node_.inventorySpec));
    ASSERT_TRUE(again);
    EXPECT_EQ(hosts->size(), again->size());
}

TEST_P(SessionSimulator, AWrongPasswordIsRefused) {
    node_.password = "not-the-password";
    vitest::TraceCapture trace(TRC1_ERROR);
    EXPECT_FALSE(qdnWebServices::connectToDataSource(&node_));
    EXPECT_FALSE(node_.port || node_.serviceContent || node_.userSession);
    EXPECT_EQ(1, trace.count("Login attempt failed to data source: " + host_));
    // The failure is traced with the host, but the trace never contains the password.
    EXPECT_EQ(std::string::npos, trace.all().find("not-the-password"));
}

TEST_P(SessionSimulator, ARestartedServerForgetsTheSessionAndWeLogInAgain) {
    ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
    // The restarted simulator no longer knows the session, but node_ still holds its port and
    // service content.
    ASSERT_TRUE(sim_->restart()) << sim_->error();
    // The spec is built from the service content kept from before the restart. The failed read
    // below then clears the session.
    node_.inventorySpec = qdnWebServices::buildAllPropertySpec(node_.serviceContent);
    // The first read finds the session gone: it fails and logs out ...
    EXPECT_EQ(nullptr, qdnWebServices::collectHostProperties(&node_, node_.inventorySpec));
    EXPECT_FALSE(node_.port);
    // ... and the next one logs in afresh.
    std::unique_ptr<ObjectContent_Array> hosts(qdnWebServices::collectHostProperties(&node_, node_.inventorySpec));
    ASSERT_TRUE(hosts);
    EXPECT_EQ(GetParam().hosts, static_cast<size_t>(hosts->size()));
}

INSTANTIATE_TEST_SUITE_P(
    Models, SessionSimulator,
    ::testing::Values(Model{"vc_http", "vc", false, "urn:vim2", 0, 4, 4}, Model{"vc_https", "vc", true, "urn:vim2", 0, 4, 4},
                      Model{"esx_http", "esx", false, "urn:vim2", 1, 1, 2}, Model{"esx_https", "esx", true, "urn:vim2", 1, 1, 2},
                      Model{"vc_vim25_answers", "vc", false, "urn:vim25", 0, 4, 4}),
    [](const ::testing::TestParamInfo<Model>& info) { return std::string(info.param.name); });

// The simulator serves TLS with its own certificate, but the client is initialized without a key
// database that holds it. Login must then fail before any service content is read.
TEST(SessionSimulatorTls, AServerWeDoNotTrustIsRefused) {
    if (!ViSimulator::available()) GTEST_SKIP() << "VI simulator not built";
    ViSimulator::Options options;
    options.tls = true;
    ViSimulator sim(options);
    ASSERT_TRUE(sim.start()) << sim.error();
    // The key database names no file: the system's trust store, which does not know the
    // simulator's self-signed certificate.
    setenv("QDN_KEYFILE_DB_PATH", "/nonexistent/keys.pem", 1);
    qdnWebServices::initialize_Axis();
    // The setting only needs to exist during initialize_Axis, so it is unset at once and later
    // tests do not see it.
    unsetenv("QDN_KEYFILE_DB_PATH");
    axisclientlog::setPath("");
    const std::string host = sim.hostPort();
    DataSourceNode node;
    node.host = host.c_str();
    node.useSSL = 1;
    node.userId = options.user.c_str();
    node.password = options.password.c_str();
    vitest::TraceCapture trace(TRC1_ERROR);
    EXPECT_FALSE(qdnWebServices::connectToDataSource(&node));
    EXPECT_EQ(1, trace.count("code=4"));  // the TLS failure
    EXPECT_EQ(1, trace.count("Failed to create data source service content"));
}

}  // namespace
