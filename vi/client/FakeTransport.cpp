// The fake VI transport (see FakeTransport.h).
#include "vi/client/FakeTransport.h"

#include "vi/client/AxisException.h"

namespace {

// Each transport holds only a raw pointer to the script, so the script must outlive every
// transport it made.
class FakeTransport : public SoapTransport {
public:
    explicit FakeTransport(FakeSoapScript* script) : script_(script) {}
    SoapHttpResponse post(const SoapHttpRequest& request) override { return script_->answer(request); }

private:
    FakeSoapScript* script_;
};

}  // namespace

std::string FakeAnswer::envelope(const std::string& bodyContent) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\" "
           "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
           "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>" +
           bodyContent + "</soapenv:Body></soapenv:Envelope>";
}

FakeAnswer FakeAnswer::returning(const std::string& operation, const std::string& content) {
    FakeAnswer answer;
    // For example, returning("Login", "<returnval/>") gives <LoginResponse
    // xmlns="urn:vim2"><returnval/></LoginResponse> inside the envelope.
    answer.body = envelope("<" + operation + "Response xmlns=\"urn:vim2\">" + content + "</" + operation + "Response>");
    return answer;
}

FakeAnswer FakeAnswer::fault(const std::string& type, const std::string& text, const std::string& detail) {
    FakeAnswer answer;
    answer.status = 500;
    // The type is used both as the element name "typeFault" and as its xsi:type. The texts are
    // placed in the XML as given.
    answer.body = envelope("<soapenv:Fault><faultcode>ServerFaultCode</faultcode><faultstring>" + text +
                           "</faultstring><detail><" + type + "Fault xmlns=\"urn:vim2\" xsi:type=\"" + type + "\">" +
                           detail + "</" + type + "Fault></detail></soapenv:Fault>");
    return answer;
}

// A non-zero code makes answer throw instead of building a response, so status and body are not
// used.
FakeAnswer FakeAnswer::error(int code, const std::string& text) {
    FakeAnswer answer;
    answer.errorCode = code;
    answer.errorText = text;
    return answer;
}

FakeAnswer FakeAnswer::raw(long status, const std::string& body) {
    FakeAnswer answer;
    answer.status = status;
    answer.body = body;
    return answer;
}

// The installed factory captures this, so it must be removed before the script goes away.
FakeSoapScript::~FakeSoapScript() { uninstall(); }

void FakeSoapScript::install() {
    setSoapTransportFactory([this] { return transport(); });
    installed_ = true;
}

void FakeSoapScript::uninstall() {
    if (!installed_) return;
    setSoapTransportFactory(nullptr);
    installed_ = false;
}

std::unique_ptr<SoapTransport> FakeSoapScript::transport() { return std::make_unique<FakeTransport>(this); }

void FakeSoapScript::on(const std::string& operation, FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_[operation].push_back(std::move(answer));
}

void FakeSoapScript::always(const std::string& operation, FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Unlike on, this drops any queued answers, so this one is given from now on.
    answers_[operation] = {std::move(answer)};
}

void FakeSoapScript::failCall(int k, FakeAnswer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    // k counts entries in requests_, so after clearRequests the count starts again at 1.
    failures_[k] = std::move(answer);
}

std::vector<FakeRequest> FakeSoapScript::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeSoapScript::operations() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    for (const FakeRequest& request : requests_) names.push_back(request.operation);
    return names;
}

int FakeSoapScript::count(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    // Adds 1 for each recorded call of that operation.
    for (const FakeRequest& request : requests_) n += request.operation == operation;
    return n;
}

FakeRequest FakeSoapScript::last(const std::string& operation) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = requests_.rbegin(); it != requests_.rend(); ++it)
        if (it->operation == operation) return *it;
    // An empty FakeRequest, with an empty operation, means the operation was never called.
    return FakeRequest();
}

void FakeSoapScript::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void FakeSoapScript::whileAnswering(std::function<void(const std::string&)> during) {
    std::lock_guard<std::mutex> lock(mutex_);
    during_ = std::move(during);
}

SoapHttpResponse FakeSoapScript::answer(const SoapHttpRequest& request) {
    FakeAnswer answer;
    std::function<void(const std::string&)> during;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        FakeRequest recorded;
        recorded.operation = request.operation;
        recorded.endpoint = request.endpoint;
        recorded.https = request.https;
        recorded.body = request.body;
        recorded.cookie = request.cookie;
        recorded.timeoutSeconds = request.timeoutSeconds;
        recorded.secure = request.secure != nullptr;
        if (request.secure) recorded.secureParameters = *request.secure;
        requests_.push_back(recorded);
        // Read after the push, so the first call is 1.
        const int k = static_cast<int>(requests_.size());
        auto failure = failures_.find(k);
        auto queue = answers_.find(request.operation);
        // The k-th-call answer takes precedence over the operation's queue, and an entry in the
        // queue is not used up by it.
        if (failure != failures_.end()) {
            answer = failure->second;
        } else if (queue != answers_.end() && !queue->second.empty()) {
            answer = queue->second.front();
            // The front answer is removed only while others follow, so the last one repeats for
            // every later call.
            if (queue->second.size() > 1) queue->second.erase(queue->second.begin());
        } else {
            // An unscripted operation gets a 500 NotImplemented fault, so the test sees a SOAP
            // fault rather than a missing answer.
            answer = FakeAnswer::fault("NotImplemented", "no scripted answer for " + request.operation);
        }
        // The hook is copied under the lock and run outside it, so the hook may call the script
        // (requests(), on()) without deadlock.
        during = during_;
    }
    if (during) during(request.operation);
    // The failure comes after the request is recorded and the hook has run, so a failed call still
    // shows in requests().
    if (answer.errorCode) throw AxisException(answer.errorCode, answer.errorText);
    SoapHttpResponse response;
    response.status = answer.status;
    response.body = answer.body;
    response.setCookies = answer.setCookies;
    return response;
}
