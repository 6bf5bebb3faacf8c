// The server groups' reads against the VI simulator, every SOAP call counted: a server's
// datastores come in one call however many it has, and each datastore's row holds what
// reading that datastore on its own gives.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "provider/DataSourceNode.h"
#include "tests/support/ViSimulator.h"
#include "tests/vi/ViTestSupport.h"
#include "tests/vi/groups/ServerGroupTable.h"
#include "vi/client/AxisConfig.h"
#include "vi/client/SoapTransport.h"
#include "vi/client/ViTypes.h"
#include "vi/groups/ServerCounterGroups.h"
#include "vi/groups/ServerGroups.h"
#include "vi/qdnWebServices.h"

namespace {

using qdntest::ViSimulator;
using vitest::Row;
using Rows = std::vector<Row>;

// The number of datastores the simulator gives each server; the datastore test expects exactly
// this many rows per server.
const int DATASTORES = 3;

// Shared by every CountingTransport the factory makes and never reset; a test reads it before and
// after one query and compares the difference.
std::atomic<int> propertyCalls{0};

// The real transport, with every RetrieveProperties counted.
class CountingTransport : public SoapTransport {
public:
    CountingTransport() : inner_(makeCurlTransport()) {}
    // Only RetrieveProperties is counted; every request, counted or not, still goes to the real
    // curl transport and its response is returned unchanged.
    SoapHttpResponse post(const SoapHttpRequest& request) override {
        if (request.operation == "RetrieveProperties") propertyCalls++;
        return inner_->post(request);
    }

private:
    std::unique_ptr<SoapTransport> inner_;
};

struct Server {
    ManagedObjectReference ref;
    std::string name;
};

class ServerGroupsSimulator : public ::testing::Test {
protected:
    // The counting transport is installed before connectToDataSource, so login and every later
    // call go through it. Address, user and password are copied into members first because node_
    // keeps only their c_str() pointers, and those must stay valid while node_ is in use.
    void SetUp() override {
        if (!ViSimulator::available()) GTEST_SKIP() << "VI simulator not built: " << ViSimulator::binaryPath();
        ViSimulator::Options options;
        options.datastores = DATASTORES;
        sim_ = std::make_unique<ViSimulator>(options);
        ASSERT_TRUE(sim_->start()) << sim_->error();
        qdnWebServices::initialize_Axis();
        axisclientlog::setPath("");
        setSoapTransportFactory([] { return std::make_unique<CountingTransport>(); });
        address_ = sim_->hostPort();
        user_ = options.user;
        password_ = options.password;
        node_.host = address_.c_str();
        node_.userId = user_.c_str();
        node_.password = password_.c_str();
        node_.sampleInterval = 5;
        ASSERT_TRUE(qdnWebServices::connectToDataSource(&node_));
        node_.inventorySpec = qdnWebServices::buildAllPropertySpec(node_.serviceContent);
        // Each object found becomes one Server from its summary.host reference and
        // summary.config.name; any object missing either one fails SetUp.
        std::unique_ptr<ObjectContent_Array> found(qdnWebServices::collectHostProperties(&node_, node_.inventorySpec));
        ASSERT_TRUE(found);
        for (ObjectContent* content : *found) {
            auto* ref = viCast<ManagedObjectReference>(qdnWebServices::getPropertyByName(content, "summary.host"));
            auto* name = viCast<xsd__string>(qdnWebServices::getPropertyByName(content, "summary.config.name"));
            ASSERT_TRUE(ref != nullptr && name != nullptr && name->value != nullptr);
            servers_.push_back(Server{*ref, name->value});
        }
    }
    // Logs out before the transport factory is cleared, then frees the property spec that SetUp
    // built.
    void TearDown() override {
        qdnWebServices::logoutFromDataSource(&node_);
        delete node_.inventorySpec;
        node_.inventorySpec = nullptr;
        setSoapTransportFactory(nullptr);
    }

    // paths is taken by value, so its data() stays valid for the whole call; the reply is owned by
    // the returned unique_ptr.
    std::unique_ptr<ObjectContent_Array> read(ManagedObjectReference* object, std::vector<const char*> paths) {
        return std::unique_ptr<ObjectContent_Array>(qdnWebServices::getObjectProperties(
            node_.port, node_.propCollector, object, paths.data(), static_cast<int>(paths.size())));
    }

    template <class T>
    static T* valueOf(const std::unique_ptr<ObjectContent_Array>& reply, const char* path) {
        if (reply == nullptr || reply->empty()) return nullptr;
        return viCast<T>(qdnWebServices::getPropertyByName((*reply)[0], path));
    }

    // The row of each of the server's datastores from reads of that datastore alone.
    Rows datastoresReadOneByOne(const Server& server) {
        Rows rows;
        // The host's datastore list in one read, then one read per datastore for summary and info:
        // the reference rows that the batched query must match.
        auto host = read(const_cast<ManagedObjectReference*>(&server.ref), {"datastore"});
        auto* datastores = valueOf<ArrayOfManagedObjectReference>(host, "datastore");
        if (datastores == nullptr) return rows;
        for (ManagedObjectReference* datastore : *datastores) {
            auto reply = read(datastore, {"summary", "info"});
            auto* summary = valueOf<DatastoreSummary>(reply, "summary");
            auto* info = valueOf<DatastoreInfo>(reply, "info");
            if (summary == nullptr || info == nullptr) {
                ADD_FAILURE() << "datastore without summary or info";
                continue;
            }
            // Sizes become MB and maxFileSize becomes KB by integer division. For example, 100 GiB
            // with 25 GiB free gives capacity 102400, free 25600, used 76800, and 75 and 25
            // percent. Zero capacity gives 0 for both percents instead of dividing.
            const long long capacity = summary->capacity / 1048576, free = summary->freeSpace / 1048576;
            rows.push_back({server.name, summary->name, std::to_string(free), std::to_string(capacity - free),
                            std::to_string(info->maxFileSize / 1024), std::to_string(capacity),
                            std::to_string(capacity != 0 ? (capacity - free) * 100 / capacity : 0),
                            std::to_string(capacity != 0 ? free * 100 / capacity : 0), summary->type});
        }
        return rows;
    }

    // Walks the list through next and takes columns fields of each record. It then passes the head
    // to cleanUp, so no record is used after the rows are built. A null head gives no rows.
    static Rows rowsOf(MetricRecord* first, int columns, void (*cleanUp)(MetricRecord*)) {
        Rows rows;
        for (MetricRecord* r = first; r != nullptr; r = r->next) rows.push_back(vitest::takeRow(r->toArray(), columns));
        cleanUp(first);
        return rows;
    }

    std::unique_ptr<ViSimulator> sim_;
    std::string address_, user_, password_;
    DataSourceNode node_;
    std::vector<Server> servers_;
};

}  // namespace

TEST_F(ServerGroupsSimulator, DatastoresOfAServerInOneCall) {
    ASSERT_EQ(servers_.size(), 4u);  // a cluster of three and a standalone server
    for (Server& server : servers_) {
        SCOPED_TRACE(server.name);
        const Rows expected = datastoresReadOneByOne(server);
        ASSERT_EQ(expected.size(), static_cast<size_t>(DATASTORES));

        // The counter is read just before the query, so only that query's calls are compared.
        const int before = propertyCalls.load();
        const Rows rows = rowsOf(
            qdnWebServices::query_single_server_datastore_metrics(&node_, &server.ref, server.name.c_str()), 9,
            cleanUp_ServerDSMetrics);
        // The server's datastore list, then its datastores together.
        EXPECT_EQ(propertyCalls.load() - before, 2);
        EXPECT_EQ(rows, expected);
    }
}

TEST_F(ServerGroupsSimulator, EveryGroupAnswersForEveryServer) {
    for (const servertest::ServerGroup& group : servertest::groupsOfAServer) {
        for (Server& server : servers_) {
            SCOPED_TRACE(std::string(group.name) + " of " + server.name);
            vitest::TraceCapture trace(TRC1_ERROR);
            // Each group's query runs with a null fourth argument. The capture collects error
            // traces, so any unreadable property or caught exception in the query shows up below.
            const Rows rows =
                rowsOf(group.query(&node_, &server.ref, server.name.c_str(), nullptr), group.columns, group.cleanUp);
            EXPECT_FALSE(rows.empty());
            // Every row must belong to the server that was asked, whatever the group.
            for (const Row& row : rows) EXPECT_EQ(row[0], server.name);
            EXPECT_EQ(trace.count("could not be read"), 0) << trace.all();
            EXPECT_EQ(trace.count("Caught"), 0) << trace.all();
            EXPECT_TRUE(qdnWebServices::hasUsableSession(&node_));
        }
    }
}
