// The exceptions of the SOAP runtime: AxisException for every failed call, and its fault
// subclass SoapFaultException when the server answered with a SOAP fault. The codes keep
// the kinds of failure apart, so that a caller (and the trace) can tell a refused login
// from a dead server, a time-out, a TLS failure or an answer that could not be read.
#pragma once

#include <exception>
#include <string>

enum AxisExceptionCode {
    AXISC_SERVICE_THROWN_EXCEPTION = 1,  // the server answered with a SOAP fault (or HTTP 500)
    CLIENT_TRANSPORT_EXCEPTION = 2,      // connect, send or receive failed
    CLIENT_TRANSPORT_TIMEOUT = 3,        // no complete answer within the transport time-out
    CLIENT_SSLCHANNEL_ERROR = 4,         // TLS handshake or certificate verification failed
    CLIENT_UNREADABLE_ANSWER = 5,        // not a SOAP envelope, or not the expected shape
    CLIENT_ANSWER_TOO_LARGE = 6,         // the answer exceeded the size cap
    CLIENT_HTTP_STATUS_ERROR = 7,        // an HTTP status other than 200 and 500 (redirects included)
    CLIENT_CONFIGURATION_ERROR = 8,      // a stub that cannot be used as configured
};

class AxisException : public std::exception {
public:
    AxisException(int code, std::string message) : code_(code), message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }
    int getExceptionCode() const { return code_; }

private:
    int code_;
    std::string message_;
};

// A SOAP fault. The text is the fault string, or the fault's type name ("InvalidLogin",
// "NotAuthenticated") when the server left the fault string empty.
class SoapFaultException : public AxisException {
public:
    SoapFaultException(std::string faultCode, std::string faultString, std::string faultType,
                       std::string faultObject = "");

    const std::string& getFaultCode() const { return faultCode_; }
    const std::string& getFaultString() const { return faultString_; }
    // The VI fault type of the fault's detail; empty when the detail named none.
    const std::string& getFaultType() const { return faultType_; }
    // The reference value of the object the detail names (the "obj" of ManagedObjectNotFound);
    // empty when it names none.
    const std::string& getFaultObject() const { return faultObject_; }
    // The server no longer knows the session: the caller must log in again.
    bool isNotAuthenticated() const { return faultType_ == "NotAuthenticated"; }

private:
    std::string faultCode_;
    std::string faultString_;
    std::string faultType_;
    std::string faultObject_;
};

// True when the exception says the session is gone (a NotAuthenticated fault).
bool isSessionLost(const std::exception& e);
// True when the call never got a usable answer (refused, reset, timed out, TLS failure,
// unreadable answer, unexpected HTTP status): the connection cannot be trusted with another
// call, and the session on it is as good as lost.
bool isTransportFailure(const std::exception& e);
// True for a ManagedObjectNotFound fault: the object asked about left the inventory. The
// session is fine; only that object's read failed.
bool isObjectGone(const std::exception& e);
