// A fake VI server for the cluster queries: it answers each RetrieveProperties by the
// objects and paths asked for, so that a test states an inventory (which object has which
// property, which read fails) instead of the order of the calls. The recursive cluster read
// gets the cluster contents the test gives. Every object and path asked about is recorded
// as "object:path", in order; a call about several objects or paths that meets a failing
// read fails as a whole, as the server would.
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

    // The object has the property: value of the given xsi type.
    void set(const std::string& type, const std::string& object, const std::string& path, const std::string& valueType,
             const std::string& inner) {
        properties_[object + ":" + path] = property(path, valueType, inner);
        answers_[object + ":" + path] = FakeAnswer::returning(
            "RetrieveProperties",
            "<returnval><obj type=\"" + type + "\">" + object + "</obj>" + property(path, valueType, inner) +
                "</returnval>");
    }
    // The object's property is a reference to another object.
    void setReference(const std::string& type, const std::string& object, const std::string& path,
                      const std::string& refType, const std::string& refValue) {
        properties_[object + ":" + path] = referenceProperty(path, refType, refValue);
        answers_[object + ":" + path] = FakeAnswer::returning(
            "RetrieveProperties", "<returnval><obj type=\"" + type + "\">" + object + "</obj>" +
                                      referenceProperty(path, refType, refValue) + "</returnval>");
    }
    void setName(const std::string& type, const std::string& object, const std::string& name) {
        set(type, object, "name", "xsd:string", name);
    }
    // Reading the property fails with this answer (a fault or a transport error).
    void fail(const std::string& object, const std::string& path, FakeAnswer answer) {
        properties_.erase(object + ":" + path);
        answers_[object + ":" + path] = std::move(answer);
    }

    const std::vector<std::string>& reads() const { return reads_; }
    // RetrieveProperties calls about objects (the recursive cluster read not counted).
    int calls() const { return calls_; }
    int readCount() const { return static_cast<int>(reads_.size()); }
    void clearReads() { reads_.clear(); }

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

    SoapHttpResponse answer(const SoapHttpRequest& request) {
        FakeAnswer answer;
        if (request.operation != "RetrieveProperties") {
            answer = FakeAnswer::returning(request.operation, "");
        } else if (request.body.find("<type>ClusterComputeResource</type>") != std::string::npos) {
            answer = FakeAnswer::returning("RetrieveProperties", clusters_);
        } else if (countOf(request.body, "<obj ") > 1 || countOf(request.body, "<pathSet>") > 1) {
            answer = batchAnswer(request.body);
        } else {
            calls_++;
            const std::string objectElement = between(request.body, "<obj ", "</obj>");
            const std::string object = objectElement.substr(objectElement.find('>') + 1);
            const std::string path = between(request.body, "<pathSet>", "</pathSet>");
            reads_.push_back(object + ":" + path);
            auto found = answers_.find(object + ":" + path);
            if (found != answers_.end()) {
                answer = found->second;
            } else {
                // The object is there without that property.
                const std::string type = between(objectElement, "type=\"", "\"");
                answer = FakeAnswer::returning("RetrieveProperties",
                                               "<returnval><obj type=\"" + type + "\">" + object + "</obj></returnval>");
            }
        }
        if (answer.errorCode != 0) throw AxisException(answer.errorCode, answer.errorText);
        SoapHttpResponse response;
        response.status = answer.status;
        response.body = answer.body;
        return response;
    }

    static int countOf(const std::string& text, const std::string& part) {
        int count = 0;
        for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) count++;
        return count;
    }

    // A call about several objects or paths: each object with the properties it has, or the
    // answer of the first read that is set to fail.
    FakeAnswer batchAnswer(const std::string& body) {
        calls_++;
        std::vector<std::string> paths;
        for (size_t at = body.find("<pathSet>"); at != std::string::npos; at = body.find("<pathSet>", at + 1))
            paths.push_back(between(body.substr(at), "<pathSet>", "</pathSet>"));
        std::string contents;
        for (size_t at = body.find("<obj "); at != std::string::npos; at = body.find("<obj ", at + 1)) {
            const std::string objectElement = between(body.substr(at), "<obj ", "</obj>");
            const std::string object = objectElement.substr(objectElement.find('>') + 1);
            const std::string type = between(objectElement, "type=\"", "\"");
            contents += "<returnval><obj type=\"" + type + "\">" + object + "</obj>";
            for (const std::string& path : paths) {
                reads_.push_back(object + ":" + path);
                auto found = properties_.find(object + ":" + path);
                if (found != properties_.end()) {
                    contents += found->second;
                } else if (answers_.count(object + ":" + path) != 0) {
                    return answers_[object + ":" + path];
                }
            }
            contents += "</returnval>";
        }
        return FakeAnswer::returning("RetrieveProperties", contents);
    }

    bool installed_ = false;
    std::string clusters_;
    std::map<std::string, std::string> properties_;  // the propSet element of each set property
    int calls_ = 0;
    std::map<std::string, FakeAnswer> answers_;
    std::vector<std::string> reads_;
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
