// Another client of a VI server that posts user events on a session of its own, so that a
// test can make as many events as it needs, each with a message it can look for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vi/client/ViApiStub.h"
#include "vi/qdnWebServices.h"

namespace qdntest {

class EventPoster : public ViApiStub {
public:
    explicit EventPoster(const std::string& url) : ViApiStub(url.c_str(), APTHTTP1_1, &qdnWebServices::derivedTypeMap) {
        setTransportTimeout(30);
        setMaintainSession(true);
    }

    // Logs in, posts one event per message (plain text), logs out. Throws what the stub throws.
    void post(const std::string& user, const std::string& password, const std::vector<std::string>& messages) {
        ManagedObjectReference root("ServiceInstance", "ServiceInstance");
        std::unique_ptr<ServiceContent> content(RetrieveServiceContent(&root));
        delete Login(content->sessionManager, user.c_str(), password.c_str(), nullptr);
        const ManagedObjectReference* manager = content->eventManager;
        for (const std::string& message : messages) {
            const std::string element =
                "<PostEvent xmlns=\"urn:vim2\"><_this type=\"" + std::string(manager->type) + "\">" + manager->value +
                "</_this><eventToPost xsi:type=\"GeneralUserEvent\"><key>0</key><chainId>0</chainId>"
                "<createdTime>1970-01-01T00:00:00Z</createdTime><userName></userName><fullFormattedMessage>" +
                message + "</fullFormattedMessage><message>" +
                message + "</message></eventToPost></PostEvent>";
            Answer answer;
            invoke("PostEvent", element, answer);
        }
        Logout(content->sessionManager);
    }
};

}  // namespace qdntest
