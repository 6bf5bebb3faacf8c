// The HTTP exchange under the SOAP runtime, as an interface so that tests can put a fake
// in place of the network. A transport serves one stub: one connection (kept alive between
// calls) and no state of its own beyond it; the stub keeps the session cookie.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

// What the secure channel was given (Stub::SetSecure), in that order.
struct SecureParameters {
    std::string keyDbPath;  // a PEM file of trusted certificates; the system's store when absent
    std::string stashPath;  // recorded only
    std::string certLabel;  // recorded only
    std::string sslv2Spec;  // never enables SSL 2
    std::string sslv3Spec;  // never enables SSL 3
    std::string tlsSpec;    // TLS 1.2 or newer is always required
};

struct SoapHttpRequest {
    std::string endpoint;    // "https://host/sdk"
    bool https = false;      // only this scheme is allowed for the request
    std::string soapAction;
    std::string body;
    std::string cookie;      // the Cookie header value; empty: none
    long timeoutSeconds = 0;  // whole exchange; 0: none
    size_t maxAnswerBytes = 0;
    const SecureParameters* secure = nullptr;  // https only
    std::string operation;   // for the fake's bookkeeping
};

struct SoapHttpResponse {
    long status = 0;
    std::string body;
    std::vector<std::string> setCookies;  // Set-Cookie header values, as received
};

class SoapTransport {
public:
    virtual ~SoapTransport() = default;
    // Throws AxisException (transport, time-out, TLS, size) when no answer came.
    virtual SoapHttpResponse post(const SoapHttpRequest& request) = 0;
};

// Makes the transport of a new stub. Tests install a factory that hands out fakes.
using SoapTransportFactory = std::function<std::unique_ptr<SoapTransport>()>;
void setSoapTransportFactory(SoapTransportFactory factory);  // empty: the real one
std::unique_ptr<SoapTransport> makeSoapTransport();

// The real transport: libcurl over HTTP or HTTPS.
std::unique_ptr<SoapTransport> makeCurlTransport();
