// The data-source record's set-up, the collection request, and the process-wide state of
// the collection wait.
#include "provider/DataSourceNode.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "agentlink/PtrList.h"
#include "zrl/zrl.h"

int reportCollectionTimeout = 20;
std::atomic<bool> providerShuttingDown{false};

namespace {

// An event counter: any number of signals make it readable once, and a read clears it.
int collectionEvents = -1;

std::atomic<unsigned long> lastSerial{0};

}  // namespace

void initCollectionWait() {
    static std::once_flag once;
    std::call_once(once, [] { collectionEvents = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); });
}

void signalCollectionFinished() {
    if (collectionEvents < 0) return;
    const uint64_t one = 1;
    // A full counter is readable already: the signal is not lost.
    while (write(collectionEvents, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int collectionSignal() { return collectionEvents; }

void clearCollectionSignal() {
    if (collectionEvents < 0) return;
    uint64_t count = 0;
    while (read(collectionEvents, &count, sizeof count) < 0 && errno == EINTR) {
    }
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
      done(0),
      serial(++lastSerial) {}

CollectionRequest::~CollectionRequest() { free(subnodeKey); }
