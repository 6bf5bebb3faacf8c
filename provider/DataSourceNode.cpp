// The data-source record's set-up, the collection request, and the process-wide state of
// the collection wait.
#include "provider/DataSourceNode.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agentlink/PtrList.h"
#include "zrl/zrl.h"

int reportCollectionTimeout = 20;
pthread_mutex_t collectionMutex;
pthread_cond_t collectionCondition;
std::atomic<bool> providerShuttingDown{false};

void initCollectionWait() {
    static std::once_flag once;
    std::call_once(once, [] {
        pthread_mutex_init(&collectionMutex, nullptr);
        // Timed waits on it use the clock of OSV1_GetTime.
        zrl::initCondition(&collectionCondition);
    });
}

DataSourceNode::DataSourceNode() {
    pthread_mutex_init(&requestsMutex, nullptr);
    pthread_mutex_init(&wakeMutex, nullptr);
    // Timed waits on it use the clock of OSV1_GetTime.
    zrl::initCondition(&wakeCondition);
    pthread_mutex_init(&holdMutex, nullptr);
    zrl::initCondition(&holdCondition);
}

DataSourceNode::~DataSourceNode() {
    if (requests != nullptr) {
        while (requests->size() > 0) delete static_cast<CollectionRequest*>(requests->pop());
        delete requests;
    }
    pthread_cond_destroy(&holdCondition);
    pthread_mutex_destroy(&holdMutex);
    pthread_cond_destroy(&wakeCondition);
    pthread_mutex_destroy(&wakeMutex);
    pthread_mutex_destroy(&requestsMutex);
}

CollectionRequest::CollectionRequest(const char* attributeGroup, const char* subnodeKey)
    : attributeGroup(attributeGroup),
      subnodeKey(subnodeKey != nullptr ? strdup(subnodeKey) : nullptr),
      done(0) {}

CollectionRequest::~CollectionRequest() { free(subnodeKey); }
