// Another client of the VI simulator that changes its inventory as an administrator does:
// adds a server to a cluster, removes a server, powers machines off and destroys them. The
// simulator carries each task out before it answers, so a change is made when a call returns.
#pragma once

#include <cstring>
#include <memory>
#include <string>

#include "vi/client/SoapDeserializer.h"
#include "vi/client/ViApiStub.h"
#include "vi/qdnWebServices.h"

namespace qdntest {

class InventoryEditor : public ViApiStub {
public:
    // An object of the inventory; empty value when there is none.
    struct Object {
        std::string type, value;
    };

    // Logs in. Throws what the stub throws.
    InventoryEditor(const std::string& url, const std::string& user, const std::string& password)
        : ViApiStub(url.c_str(), APTHTTP1_1, &qdnWebServices::derivedTypeMap) {
        setTransportTimeout(30);
        setMaintainSession(true);
        ManagedObjectReference root("ServiceInstance", "ServiceInstance");
        content_.reset(RetrieveServiceContent(&root));
        delete Login(content_->sessionManager, user.c_str(), password.c_str(), nullptr);
    }
    ~InventoryEditor() override {
        try {
            Logout(content_->sessionManager);
        } catch (...) {
        }
    }

    // The object at an inventory path, e.g. "DC0/host/DC0_C0" or "DC0/vm/DC0_H0_VM0".
    Object find(const std::string& path) {
        Answer answer;
        invoke("FindByInventoryPath",
               call("FindByInventoryPath", content_->searchIndex, "<inventoryPath>" + path + "</inventoryPath>"),
               answer);
        return returned(answer);
    }
    // A connected server of the given name added to the cluster.
    void addHost(const Object& cluster, const std::string& hostName) {
        Answer answer;
        invoke("AddHost_Task",
               call("AddHost_Task", cluster,
                    "<spec><hostName>" + hostName +
                        "</hostName><force>true</force></spec><asConnected>true</asConnected>"),
               answer);
    }
    void destroy(const Object& object) {
        Answer answer;
        invoke("Destroy_Task", call("Destroy_Task", object, ""), answer);
    }
    void powerOff(const Object& machine) {
        Answer answer;
        invoke("PowerOffVM_Task", call("PowerOffVM_Task", machine, ""), answer);
    }

private:
    static std::string call(const std::string& operation, const Object& self, const std::string& members) {
        return "<" + operation + " xmlns=\"urn:vim2\"><_this type=\"" + self.type + "\">" + self.value + "</_this>" +
               members + "</" + operation + ">";
    }
    static std::string call(const std::string& operation, const ManagedObjectReference* self,
                            const std::string& members) {
        return call(operation, Object{self->type, self->value}, members);
    }
    static Object returned(const Answer& answer) {
        for (pugi::xml_node node = answer.response.first_child(); node; node = node.next_sibling())
            if (node.type() == pugi::node_element &&
                strcmp(SoapDeserializer::localName(node.name()), "returnval") == 0)
                return Object{node.attribute("type").value(), node.text().get()};
        return Object{};
    }

    std::unique_ptr<ServiceContent> content_;
};

}  // namespace qdntest
