// Fuzzes the reading of VI answers: any bytes, offered as the HTTP body (with status 200
// and with 500) to the stub's operations, each of which reads its result as a different
// declared type; every result is copied, converted and freed.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "vi/client/AxisException.h"
#include "vi/client/ViApiStub.h"

namespace {

// Answers every post with the same bytes and status, whatever was asked, so each stub operation
// parses the fuzz input as its own declared result type.
class BytesTransport : public SoapTransport {
public:
    std::string body;
    long status = 200;
    SoapHttpResponse post(const SoapHttpRequest&) override {
        SoapHttpResponse response;
        response.status = status;
        response.body = body;
        return response;
    }
};

// The transport the factory made most recently; the test writes the input into it right after
// building the stub, so it relies on the stub having made its transport by then.
BytesTransport* current = nullptr;

// Built once, on the first call: the derived-type map is filled and the transport factory is
// installed before any stub exists. The map is never freed, so the stub's pointer to it stays
// valid for the whole run.
const DerivedTypeMap& typeMap() {
    static const DerivedTypeMap* map = [] {
        auto* built = new DerivedTypeMap;
        registerDerivedTypes(*built);
        setSoapTransportFactory([] {
            auto transport = std::make_unique<BytesTransport>();
            current = transport.get();
            return std::unique_ptr<SoapTransport>(std::move(transport));
        });
        return built;
    }();
    return *map;
}

// Clones the value and puts the clone through its class name and casts, so a malformed object read
// from the body shows up in the copy or the casts; null is skipped.
void touch(const anyType* value) {
    if (!value) return;
    std::unique_ptr<anyType> copy(value->clone());
    (void)copy->getClassName();
    (void)viCast<HostListSummary>(copy.get());
    (void)viCast<DatastoreInfo>(copy.get());
    if (const Event* event = viCast<Event>(copy.get())) (void)event->host;
}

// Touches each element, then deletes the list the operation returned; a null list is skipped.
template <class A>
void touchAll(const A* list) {
    if (!list) return;
    for (const auto* element : *list) touch(element);
    delete list;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const DerivedTypeMap& map = typeMap();
    ViApiStub stub("http://fuzz.example/sdk", APTHTTP1_1, &map);
    current->body.assign(reinterpret_cast<const char*>(data), size);
    ManagedObjectReference self("PropertyCollector", "propertyCollector");
    // Each body is tried as a normal answer (200) and as one sent with the HTTP error status
    // (500), which SOAP over HTTP uses for faults.
    for (long status : {200L, 500L}) {
        current->status = status;
        try {
            PropertyFilterSpec_Array specs;
            std::unique_ptr<ObjectContent_Array> contents(stub.RetrieveProperties(&self, &specs));
            for (const ObjectContent* content : *contents) {
                touch(content);
                // touch already skips null, but the property set below is read through this
                // pointer, so null content stops here.
                if (!content) continue;
                for (const DynamicProperty* property : content->propSet) {
                    // Name properties are read as text; any other property has its value touched
                    // as a generic value.
                    if (property && property->isNameProperty()) (void)property->text();
                    else if (property) touch(static_cast<const anyType*>(property->val));
                }
            }
        } catch (const AxisException&) {
        }
        try {
            PerfQuerySpec_Array specs;
            touchAll(stub.QueryPerf(&self, &specs));
        } catch (const AxisException&) {
        }
        try {
            std::unique_ptr<ServiceContent> content(stub.RetrieveServiceContent(&self));
            touch(content.get());
        } catch (const AxisException&) {
        }
        try {
            std::unique_ptr<UserSession> session(stub.Login(&self, "u", "p", nullptr));
            touch(session.get());
        } catch (const AxisException&) {
        }
        try {
            touchAll(stub.QueryAvailablePerfMetric(&self, &self, nullptr, nullptr, nullptr));
        } catch (const AxisException&) {
        }
        try {
            touchAll(stub.ReadNextEvents(&self, 100));
        } catch (const AxisException&) {
        }
        try {
            // The time result is only freed.
            delete stub.CurrentTime(&self);
        } catch (const AxisException&) {
        }
    }
    return 0;
}
