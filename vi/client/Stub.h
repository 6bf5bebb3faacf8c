// The SOAP client stub: one endpoint, one transport (one kept-alive connection), one
// cookie store that carries the login session from call to call, and the exchange of one
// call: envelope out, HTTP status and fault handling, envelope in.
#pragma once

#include <pugixml.hpp>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "vi/client/SoapTransport.h"

enum AXIS_PROTOCOL_TYPE { APTHTTP1_1 = 0, APTHTTPS = 4 };

class Stub {
public:
    Stub(const char* endpoint, AXIS_PROTOCOL_TYPE protocol);
    virtual ~Stub();
    Stub(const Stub&) = delete;
    Stub& operator=(const Stub&) = delete;

    // The six secure-channel texts (key database, stash file, certificate label, SSL 2,
    // SSL 3 and TLS settings), then a null.
    void SetSecure(const char* keyDbPath, ...);
    // Seconds a whole call may take; 0: no limit.
    void setTransportTimeout(long seconds) { timeoutSeconds_ = seconds; }
    // Keeps the session cookies that answers set and sends them with every later call.
    void setMaintainSession(bool maintain) { maintainSession_ = maintain; }
    void setMaxAnswerBytes(size_t bytes) { maxAnswerBytes_ = bytes; }
    // Told true as each call goes out and false once it has ended, however it ended: the
    // owner can tell how long the call in progress has run without waiting for the stub.
    void setCallWatch(std::function<void(bool inCall)> watch) { callWatch_ = std::move(watch); }

    const std::string& getEndpoint() const { return endpoint_; }
    AXIS_PROTOCOL_TYPE getProtocol() const { return protocol_; }
    long getTransportTimeout() const { return timeoutSeconds_; }
    bool getMaintainSession() const { return maintainSession_; }
    bool isSecure() const { return secureSet_; }
    const SecureParameters& getSecureParameters() const { return secure_; }
    // True once the server said the session is not (or no longer) authenticated, or once a
    // call failed in transport: either way the session cannot be used again.
    bool sessionLost() const { return sessionLost_ || transportBroken_; }
    // True once a call failed in transport. Every later call then fails at once, without
    // touching the network: a server that hangs costs one time-out, not one per call.
    bool transportBroken() const { return transportBroken_; }
    // True once a call got no complete answer within the transport time-out: the server
    // (or something on the way) holds connections without answering.
    bool timedOut() const { return timedOut_; }
    // True once a call got an HTTP answer from the server, a fault or an error status
    // included: the server is there.
    bool answered() const { return answered_; }

    static constexpr size_t defaultMaxAnswerBytes = 256u << 20;

protected:
    // The parsed answer of one call.
    struct Answer {
        std::string body;
        pugi::xml_document document;
        pugi::xml_node response;  // the operation's response element
    };
    // Sends the operation element (already written) and reads the answer. Throws
    // SoapFaultException for a fault, AxisException for every other failure.
    void invoke(const char* operation, const std::string& operationElement, Answer& answer);
    void markSessionLost() { sessionLost_ = true; }
    void markSessionValid() { sessionLost_ = false; }

private:
    void exchange(const char* operation, const std::string& operationElement, Answer& answer, long* status,
                  std::string* fault);
    void keepCookies(const SoapHttpResponse& response);
    std::string cookieHeader() const;

    std::string endpoint_;
    AXIS_PROTOCOL_TYPE protocol_;
    long timeoutSeconds_ = 0;
    bool maintainSession_ = false;
    size_t maxAnswerBytes_ = defaultMaxAnswerBytes;
    bool secureSet_ = false;
    SecureParameters secure_;
    bool sessionLost_ = false;
    bool transportBroken_ = false;
    bool timedOut_ = false;
    bool answered_ = false;
    std::map<std::string, std::string> cookies_;  // name -> value; never traced
    std::function<void(bool)> callWatch_;
    std::unique_ptr<SoapTransport> transport_;
};
