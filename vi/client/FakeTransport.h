// The fake VI transport for unit tests: scripted answers per operation, every request
// recorded (operation, endpoint, body, cookie, time-out, secure parameters), and a chosen
// answer or failure for the k-th call. install() makes every stub created afterwards talk
// to the script instead of the network.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vi/client/SoapTransport.h"

struct FakeAnswer {
    long status = 200;
    std::string body;
    std::vector<std::string> setCookies;
    int errorCode = 0;  // non-zero: the transport throws AxisException with this code
    std::string errorText;

    // 200 with <operationResponse xmlns="urn:vim2">content</operationResponse>.
    static FakeAnswer returning(const std::string& operation, const std::string& content);
    // 500 with a fault whose detail names the type (and whose faultstring is the text);
    // detail is the XML inside the detail's fault element.
    static FakeAnswer fault(const std::string& type, const std::string& text = "", const std::string& detail = "");
    static FakeAnswer error(int code, const std::string& text = "fake transport failure");
    static FakeAnswer raw(long status, const std::string& body);
    FakeAnswer& withCookie(const std::string& setCookie) {
        setCookies.push_back(setCookie);
        return *this;
    }
    // The whole SOAP envelope around a body element.
    static std::string envelope(const std::string& bodyContent);
};

struct FakeRequest {
    std::string operation;
    std::string endpoint;
    bool https = false;
    std::string body;
    std::string cookie;
    long timeoutSeconds = 0;
    bool secure = false;
    SecureParameters secureParameters;
};

class FakeSoapScript {
public:
    FakeSoapScript() = default;
    ~FakeSoapScript();
    FakeSoapScript(const FakeSoapScript&) = delete;
    FakeSoapScript& operator=(const FakeSoapScript&) = delete;

    // Stubs made from now on use this script, until the script is destroyed or uninstalled.
    void install();
    void uninstall();
    std::unique_ptr<SoapTransport> transport();

    // Answers for an operation, in order; the last one keeps being given.
    void on(const std::string& operation, FakeAnswer answer);
    // Replaces the operation's answers with this one.
    void always(const std::string& operation, FakeAnswer answer);
    // The k-th call of the script (1-based, all operations counted) gets this answer.
    void failCall(int k, FakeAnswer answer);
    // Runs in the calling thread while each call is under way, before its answer is given:
    // shows what the caller's side looks like in the middle of a call.
    void whileAnswering(std::function<void(const std::string& operation)> during);

    std::vector<FakeRequest> requests() const;
    std::vector<std::string> operations() const;
    int count(const std::string& operation) const;
    FakeRequest last(const std::string& operation) const;
    void clearRequests();

    SoapHttpResponse answer(const SoapHttpRequest& request);

private:
    mutable std::mutex mutex_;  // guards everything below; nothing is taken inside it
    std::map<std::string, std::vector<FakeAnswer>> answers_;
    std::map<int, FakeAnswer> failures_;
    std::vector<FakeRequest> requests_;
    std::function<void(const std::string&)> during_;
    bool installed_ = false;
};
