// Fault text rule and the session-lost test of the SOAP runtime's exceptions.
#include "vi/client/AxisException.h"

namespace {

// Chooses what what() returns: the fault string if present, else the fault type, else the fixed
// "SOAP fault", so the text is never empty. For example, a NotAuthenticated fault with an empty
// faultstring reports "NotAuthenticated".
std::string faultText(const std::string& faultString, const std::string& faultType) {
    if (!faultString.empty()) return faultString;
    if (!faultType.empty()) return faultType;
    return "SOAP fault";
}

}  // namespace

// The base class is built before the members, so faultText reads faultString and faultType before
// they are moved away. Every fault carries the code AXISC_SERVICE_THROWN_EXCEPTION.
SoapFaultException::SoapFaultException(std::string faultCode, std::string faultString, std::string faultType,
                                       std::string faultObject)
    : AxisException(AXISC_SERVICE_THROWN_EXCEPTION, faultText(faultString, faultType)),
      faultCode_(std::move(faultCode)),
      faultString_(std::move(faultString)),
      faultType_(std::move(faultType)),
      faultObject_(std::move(faultObject)) {}

bool isSessionLost(const std::exception& e) {
    auto* fault = dynamic_cast<const SoapFaultException*>(&e);
    return fault && fault->isNotAuthenticated();
}

// Only the five listed codes count. A SOAP fault, an over-size answer and a configuration error
// return false, as does any exception not derived from AxisException.
bool isTransportFailure(const std::exception& e) {
    auto* axis = dynamic_cast<const AxisException*>(&e);
    if (!axis) return false;
    switch (axis->getExceptionCode()) {
        case CLIENT_TRANSPORT_EXCEPTION:
        case CLIENT_TRANSPORT_TIMEOUT:
        case CLIENT_SSLCHANNEL_ERROR:
        case CLIENT_UNREADABLE_ANSWER:
        case CLIENT_HTTP_STATUS_ERROR:
            return true;
        default:
            return false;
    }
}

// The detail's type name must match exactly; a fault that names no type is not taken as gone.
bool isObjectGone(const std::exception& e) {
    auto* fault = dynamic_cast<const SoapFaultException*>(&e);
    return fault && fault->getFaultType() == "ManagedObjectNotFound";
}
