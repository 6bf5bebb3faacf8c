// A fake VI server for the cluster and server queries: it answers each RetrieveProperties by the
// objects and paths asked for, one object or a batch of them, so that a test states an
// inventory (which object has which property, which object is gone, which read fails)
// instead of the order of the calls. The recursive cluster read gets the cluster contents
// the test gives. Every call is recorded in order as "object:path", or for a batch as
// "object,object:path,path" (the objects and paths in the request's order).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "provider/DataSourceNode.h"
#include "tests/vi/ViTestSupport.h"
#include "vi/MetricRecord.h"
#include "vi/client/AxisException.h"
#include "vi/client/FakeTransport.h"
#include "vi/client/SoapTransport.h"
#include "vi/client/ViApiStub.h"
#include "vi/client/ViTypes.h"
#include "vi/qdnWebServices.h"

namespace clustertest {

// A property element of an answer: <propSet><name>..</name><val xsi:type="type">inner</val></propSet>.
inline std::string property(const std::string& name, const std::string& type, const std::string& inner) {
    return "<propSet><name>" + name + "</name><val xsi:type=\"" + type + "\">" + inner + "</val></propSet>";
}

inline std::string reference(const std::string& type, const std::string& value) {
    return "<ManagedObjectReference type=\"" + type + "\">" + value + "</ManagedObjectReference>";
}

// A property whose value is a reference.
inline std::string referenceProperty(const std::string& name, const std::string& type, const std::string& value) {
    return "<propSet><name>" + name + "</name><val xsi:type=\"ManagedObjectReference\" type=\"" + type + "\">" +
           value + "</val></propSet>";
}

inline std::string nameProperty(const std::string& name) {
    return "<propSet><name>name</name><val xsi:type=\"xsd:string\">" + name + "</val></propSet>";
}

inline std::string references(const std::string& type, const std::vector<std::string>& values) {
    std::string text;
    for (const std::string& value : values) text += reference(type, value);
    return text;
}

class FakeInventory {
public:
    ~FakeInventory() { uninstall(); }

    void install() {
        setSoapTransportFactory([this] { return std::unique_ptr<SoapTransport>(new Transport(this)); });
        installed_ = true;
    }
    void uninstall() {
        if (installed_) setSoapTransportFactory(nullptr);
        installed_ = false;
    }

    // The answer of the recursive cluster read: the <returnval> elements.
    void setClusters(const std::string& returnvals) { clusters_ = returnvals; }

    // The object has the property: value of the given xsi type. It replaces a failure set
    // for the same read.
    void set(const std::string& /*type*/, const std::string& object, const std::string& path,
             const std::string& valueType, const std::string& inner) {
        setProperty(object, path, property(path, valueType, inner));
    }
    // The object's property is a reference to another object.
    void setReference(const std::string& /*type*/, const std::string& object, const std::string& path,
                      const std::string& refType, const std::string& refValue) {
        setProperty(object, path, referenceProperty(path, refType, refValue));
    }
    void setName(const std::string& type, const std::string& object, const std::string& name) {
        set(type, object, "name", "xsd:string", name);
    }
    // Any call that asks for the property fails with this answer (a fault or a transport
    // error), whatever else it asks.
    void fail(const std::string& object, const std::string& path, FakeAnswer answer) {
        failures_[object + ":" + path] = std::move(answer);
    }
    // The object left the inventory: every answer that asks about it reports it missing.
    // Any other call about it (a counter call) fails with ManagedObjectNotFound.
    void remove(const std::string& object) { gone_.push_back(object); }
    // The object left the inventory, and every call that asks about it fails with
    // ManagedObjectNotFound, as some servers answer.
    void removeFailingCalls(const std::string& object) { failingGone_.push_back(object); }
    // Every answer that asks about the object leaves it out, as a server does with an object
    // the user may not see, or one removed during the call.
    void leaveOut(const std::string& object) { leftOut_.push_back(object); }
    // The server cannot give the object's property for the given fault (NoPermission, ...):
    // the answer lists it in the object's missingSet.
    void deny(const std::string& object, const std::string& path, const std::string& faultType,
              const std::string& message) {
        denied_[object + ":" + path] = "<missingSet><path>" + path + "</path><fault><fault xsi:type=\"" + faultType +
                                       "\"></fault><localizedMessage>" + message +
                                       "</localizedMessage></fault></missingSet>";
    }

    // What a server says of an object that left the inventory.
    static constexpr const char* GONE_MESSAGE =
        "The object has already been deleted or has not been completely created";

    // Forgets the inventory and the calls made.
    void reset() {
        properties_.clear();
        failures_.clear();
        gone_.clear();
        failingGone_.clear();
        leftOut_.clear();
        denied_.clear();
        reads_.clear();
        operations_.clear();
        calls_ = 0;
    }

    const std::vector<std::string>& reads() const { return reads_; }
    int readCount() const { return static_cast<int>(reads_.size()); }
    void clearReads() { reads_.clear(); }
    // Whether a call since clearReads() asked about the object.
    bool asked(const std::string& object) const {
        for (const std::string& read : reads_) {
            const std::string objects = "," + read.substr(0, read.find(':')) + ",";
            if (objects.find("," + object + ",") != std::string::npos) return true;
        }
        return false;
    }
    // RetrieveProperties calls about objects (the recursive cluster read not counted),
    // clearReads() or not.
    int calls() const { return calls_; }
    // How many calls of the operation came, property reads and all.
    int count(const std::string& operation) const {
        int n = 0;
        for (const std::string& each : operations_) n += each == operation;
        return n;
    }

private:
    class Transport : public SoapTransport {
    public:
        explicit Transport(FakeInventory* inventory) : inventory_(inventory) {}
        SoapHttpResponse post(const SoapHttpRequest& request) override { return inventory_->answer(request); }

    private:
        FakeInventory* inventory_;
    };

    static std::string between(const std::string& text, const std::string& open, const std::string& close) {
        const size_t start = text.find(open);
        if (start == std::string::npos) return "";
        const size_t from = start + open.size();
        const size_t end = text.find(close, from);
        return end == std::string::npos ? "" : text.substr(from, end - from);
    }

    // Every text between open and close, in order.
    static std::vector<std::string> allBetween(const std::string& text, const std::string& open,
                                               const std::string& close) {
        std::vector<std::string> found;
        for (size_t start = text.find(open); start != std::string::npos; start = text.find(open, start + 1)) {
            const size_t from = start + open.size();
            const size_t end = text.find(close, from);
            if (end == std::string::npos) break;
            found.push_back(text.substr(from, end - from));
        }
        return found;
    }

    static std::string joined(const std::vector<std::string>& parts) {
        std::string text;
        for (const std::string& part : parts) text += (text.empty() ? "" : ",") + part;
        return text;
    }

    void setProperty(const std::string& object, const std::string& path, const std::string& element) {
        properties_[object + ":" + path] = element;
        failures_.erase(object + ":" + path);
    }

    static bool listed(const std::vector<std::string>& list, const std::string& object) {
        for (const std::string& each : list)
            if (each == object) return true;
        return false;
    }
    bool isGone(const std::string& object) const { return listed(gone_, object); }
    // Whether a call's body names an object that left the inventory.
    bool namesGone(const std::string& body) const {
        for (const auto* list : {&gone_, &failingGone_})
            for (const std::string& object : *list)
                if (body.find(">" + object + "<") != std::string::npos) return true;
        return false;
    }

    FakeAnswer propertiesAnswer(const std::string& body) {
        std::vector<std::string> objects, types;
        for (const std::string& element : allBetween(body, "<obj ", "</obj>")) {
            objects.push_back(element.substr(element.find('>') + 1));
            types.push_back(between(element, "type=\"", "\""));
        }
        const std::vector<std::string> paths = allBetween(body, "<pathSet>", "</pathSet>");
        reads_.push_back(joined(objects) + ":" + joined(paths));
        calls_++;
        for (const std::string& object : objects)
            if (listed(failingGone_, object)) return FakeAnswer::fault("ManagedObjectNotFound", GONE_MESSAGE);
        for (const std::string& object : objects)
            for (const std::string& path : paths) {
                auto failure = failures_.find(object + ":" + path);
                if (failure != failures_.end()) return failure->second;
            }
        std::string content;
        for (size_t i = 0; i < objects.size(); i++) {
            if (listed(leftOut_, objects[i])) continue;
            const std::string obj = "<obj type=\"" + types[i] + "\">" + objects[i] + "</obj>";
            if (isGone(objects[i])) {
                content += "<returnval>" + obj +
                           "<missingSet><path></path><fault><fault xsi:type=\"ManagedObjectNotFound\">" + obj +
                           "</fault><localizedMessage>" + GONE_MESSAGE +
                           "</localizedMessage></fault></missingSet></returnval>";
                continue;
            }
            content += "<returnval>" + obj;
            std::string missing;
            for (const std::string& path : paths) {
                auto denied = denied_.find(objects[i] + ":" + path);
                if (denied != denied_.end()) {
                    missing += denied->second;
                    continue;
                }
                auto found = properties_.find(objects[i] + ":" + path);
                if (found != properties_.end()) content += found->second;
            }
            content += missing + "</returnval>";
        }
        return FakeAnswer::returning("RetrieveProperties", content);
    }

    SoapHttpResponse answer(const SoapHttpRequest& request) {
        operations_.push_back(request.operation);
        FakeAnswer answer;
        if (request.operation != "RetrieveProperties")
            answer = namesGone(request.body) ? FakeAnswer::fault("ManagedObjectNotFound", GONE_MESSAGE)
                                             : FakeAnswer::returning(request.operation, "");
        else if (request.body.find("<type>ClusterComputeResource</type>") != std::string::npos)
            answer = FakeAnswer::returning("RetrieveProperties", clusters_);
        else
            answer = propertiesAnswer(request.body);
        if (answer.errorCode != 0) throw AxisException(answer.errorCode, answer.errorText);
        SoapHttpResponse response;
        response.status = answer.status;
        response.body = answer.body;
        return response;
    }

    bool installed_ = false;
    std::string clusters_;
    std::map<std::string, std::string> properties_;  // by "object:path": the property element
    std::map<std::string, FakeAnswer> failures_;       // by "object:path"
    std::vector<std::string> gone_;
    std::vector<std::string> failingGone_;
    std::vector<std::string> leftOut_;
    std::map<std::string, std::string> denied_;  // by "object:path": the missingSet element
    std::vector<std::string> reads_;
    std::vector<std::string> operations_;
    int calls_ = 0;
};

// A data source logged in over the fake inventory, and the cluster contents it reads.
class ClusterQueries : public ::testing::Test {
protected:
    void SetUp() override {
        registerDerivedTypes(derivedTypes);
        inventory.install();
        node.host = "vc.example.com";
        logIn();
    }
    void TearDown() override {
        if (node.port != nullptr) qdnWebServices::logoutFromDataSource(&node);
        inventory.uninstall();
    }

    void logIn() {
        node.port = new ViApiStub("http://vc.example.com/sdk", APTHTTP1_1, &derivedTypes);
        node.serviceContent = new ServiceContent();
        node.serviceContent->propertyCollector = new ManagedObjectReference("PropertyCollector", "propertyCollector");
        node.serviceContent->rootFolder = new ManagedObjectReference("Folder", "group-d1");
        node.serviceContent->sessionManager = new ManagedObjectReference("SessionManager", "SessionManager");
        node.userSession = new UserSession();
        node.propCollector = node.serviceContent->propertyCollector;
    }
    bool loggedIn() const { return node.port != nullptr && node.serviceContent != nullptr; }

    // The cluster contents as the collector reads them, from the given <returnval>s.
    std::unique_ptr<ObjectContent_Array> readClusters(const std::string& returnvals) {
        inventory.setClusters(returnvals);
        return std::unique_ptr<ObjectContent_Array>(qdnWebServices::getClusterContentsRecursively(
            node.port, node.propCollector, node.serviceContent->rootFolder, nullptr));
    }

    // The rows of a query's records, freed with the group's clean-up function.
    static std::vector<std::vector<std::string>> rowsOf(MetricRecord* first, int columns,
                                                        void (*cleanUp)(MetricRecord*)) {
        std::vector<std::vector<std::string>> rows;
        for (MetricRecord* r = first; r != nullptr; r = r->next)
            rows.push_back(vitest::takeRow(r->toArray(), columns));
        cleanUp(first);
        return rows;
    }

    DerivedTypeMap derivedTypes;
    FakeInventory inventory;
    DataSourceNode node;
};

// One cluster of the contents.
inline std::string cluster(const std::string& id, const std::string& properties) {
    return "<returnval><obj type=\"ClusterComputeResource\">" + id + "</obj>" + properties + "</returnval>";
}

}  // namespace clustertest
