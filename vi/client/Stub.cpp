// The exchange of one SOAP call (see Stub.h).
#include "vi/client/Stub.h"

#include <chrono>
#include <cstdarg>
#include <cstring>

#include "vi/client/AxisConfig.h"
#include "vi/client/AxisException.h"
#include "vi/client/SoapDeserializer.h"
#include "zrl/zrl.h"

namespace {

const char* const envelopeStart =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
    "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" "
    "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><soapenv:Body>";
const char* const envelopeEnd = "</soapenv:Body></soapenv:Envelope>";

const size_t maxCookies = 16;
const size_t maxCookieLength = 4096;

// Returns the first element child with the local name, whatever its prefix. A null node comes back
// when there is none or the element itself is null.
pugi::xml_node childNamed(pugi::xml_node element, const char* localName) {
    for (pugi::xml_node node = element.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element && strcmp(SoapDeserializer::localName(node.name()), localName) == 0)
            return node;
    return pugi::xml_node();
}

// Text, comment and other non-element children are skipped.
pugi::xml_node firstElement(pugi::xml_node element) {
    for (pugi::xml_node node = element.first_child(); node; node = node.next_sibling())
        if (node.type() == pugi::node_element) return node;
    return pugi::xml_node();
}

// The VI fault type of a fault's detail: its type attribute, else its element's name
// without the "Fault" ending.
std::string faultType(pugi::xml_node fault) {
    // The detail's xsi:type is used when present and not a schema built-in. Otherwise the element
    // name is used: "InvalidLoginFault" becomes "InvalidLogin", and a bare "Fault" stays whole,
    // because the name must be longer than five characters.
    pugi::xml_node detail = firstElement(childNamed(fault, "detail"));
    if (!detail) return "";
    std::string type;
    bool isXsd = false;
    if (SoapDeserializer::schemaType(detail, &type, &isXsd) && !isXsd) return type;
    type = SoapDeserializer::localName(detail.name());
    if (type.size() > 5 && type.compare(type.size() - 5, 5, "Fault") == 0) type.resize(type.size() - 5);
    return type;
}

// The reference value that a fault's detail names in its "obj" element, "" for none.
std::string faultObject(pugi::xml_node fault) {
    // On pugixml's null nodes every step of this chain yields a null node, and child_value then
    // gives "".
    return childNamed(firstElement(childNamed(fault, "detail")), "obj").child_value();
}

}  // namespace

// A null endpoint becomes empty. The transport comes from the installed factory when the stub is
// built.
Stub::Stub(const char* endpoint, AXIS_PROTOCOL_TYPE protocol)
    : endpoint_(endpoint ? endpoint : ""), protocol_(protocol), transport_(makeSoapTransport()) {}

Stub::~Stub() = default;

// The fields are filled in order until the first null. At most six values are read, so the
// terminating null after a full set is not consumed. A null keyDbPath leaves every field as it
// was, yet secureSet_ still becomes true.
void Stub::SetSecure(const char* keyDbPath, ...) {
    TRC_ENTER("Stub::SetSecure");
    std::string* fields[] = {&secure_.keyDbPath, &secure_.stashPath, &secure_.certLabel,
                             &secure_.sslv2Spec, &secure_.sslv3Spec, &secure_.tlsSpec};
    va_list args;
    va_start(args, keyDbPath);
    const char* value = keyDbPath;
    for (std::string* field : fields) {
        if (!value) break;
        *field = value;
        value = va_arg(args, const char*);
    }
    va_end(args);
    secureSet_ = true;
    // Names only: the files' contents are never read here.
    TRC_DETAIL("secure channel for %s: key database %s, stash file %s, certificate label %s, "
               "sslv2 %s, sslv3 %s, tls %s (TLS 1.2 or newer, peer and host verified)",
               endpoint_.c_str(), secure_.keyDbPath.c_str(), secure_.stashPath.c_str(), secure_.certLabel.c_str(),
               secure_.sslv2Spec.c_str(), secure_.sslv3Spec.c_str(), secure_.tlsSpec.c_str());
    TRC_RETURN_VOID;
}

// Only the name=value part before the first ';' is kept: "session=abc; Path=/" stores session ->
// abc. Pairs with no '=', an empty name, a name containing whitespace, or more than
// maxCookieLength characters are dropped. An existing name is overwritten, but a new name is
// refused once maxCookies are stored.
void Stub::keepCookies(const SoapHttpResponse& response) {
    if (!maintainSession_) return;
    for (const std::string& header : response.setCookies) {
        const std::string pair = header.substr(0, header.find(';'));
        const size_t equals = pair.find('=');
        if (equals == std::string::npos || equals == 0 || pair.size() > maxCookieLength) continue;
        const std::string name = pair.substr(0, equals);
        if (name.find_first_of(" \t\r\n") != std::string::npos) continue;
        if (!cookies_.count(name) && cookies_.size() >= maxCookies) continue;
        cookies_[name] = pair.substr(equals + 1);
    }
}

// Pairs are joined with "; " in name order, since std::map is sorted.
std::string Stub::cookieHeader() const {
    if (!maintainSession_) return "";
    std::string header;
    for (const auto& [name, value] : cookies_) {
        if (!header.empty()) header += "; ";
        header += name + "=" + value;
    }
    return header;
}

// A call goes through in this order: fail at once if the connection broke earlier, tell the call
// watch, run the exchange, then classify any failure, log one line and rethrow. The CallWatch
// destructor reports false on every exit, exceptions included. logLine records the status, the
// fault label and the elapsed milliseconds.
void Stub::invoke(const char* operation, const std::string& operationElement, Answer& answer) {
    TRC_ENTER("Stub::invoke");
    TRC_DETAIL("calling %s at %s", operation, endpoint_.c_str());
    const auto started = std::chrono::steady_clock::now();
    long status = 0;
    std::string fault;
    auto logLine = [&] {
        const auto elapsed = std::chrono::steady_clock::now() - started;
        axisclientlog::write(operation, endpoint_, status, fault,
                             static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    };
    // This check comes before CallWatch and logLine, so a refused call neither notifies the watch
    // nor writes a log line.
    if (transportBroken_) {
        TRC_ERROR("%s at %s not sent: an earlier call on this connection failed", operation, endpoint_.c_str());
        throw AxisException(CLIENT_TRANSPORT_EXCEPTION,
                            std::string(operation) + " not sent: the connection to " + endpoint_ + " failed earlier");
    }
    struct CallWatch {
        const std::function<void(bool)>& watch;
        explicit CallWatch(const std::function<void(bool)>& w) : watch(w) {
            if (watch) watch(true);
        }
        ~CallWatch() {
            if (watch) watch(false);
        }
    } inCall(callWatch_);
    try {
        exchange(operation, operationElement, answer, &status, &fault);
    } catch (const SoapFaultException& e) {
        // A fault leaves the connection usable; the session is marked lost only when the fault
        // says it is not authenticated.
        fault = e.getFaultType().empty() ? "SOAP fault" : e.getFaultType();
        if (e.isNotAuthenticated()) markSessionLost();
        logLine();
        TRC_ERROR("%s at %s failed with the fault %s: %s", operation, endpoint_.c_str(), fault.c_str(), e.what());
        throw;
    } catch (const AxisException& e) {
        fault = "error " + std::to_string(e.getExceptionCode());
        // A transport failure stops every later call on this stub; a time-out is recorded as well,
        // so the owner can tell it apart.
        if (isTransportFailure(e)) transportBroken_ = true;
        if (e.getExceptionCode() == CLIENT_TRANSPORT_TIMEOUT) timedOut_ = true;
        logLine();
        TRC_ERROR("%s at %s failed: %s (code %d)", operation, endpoint_.c_str(), e.what(), e.getExceptionCode());
        throw;
    }
    logLine();
    TRC_RETURN_VOID;
}

void Stub::exchange(const char* operation, const std::string& operationElement, Answer& answer, long* status,
                    std::string* fault) {
    const bool https = protocol_ == APTHTTPS;
    if (endpoint_.compare(0, https ? 8 : 7, https ? "https://" : "http://") != 0)
        throw AxisException(CLIENT_CONFIGURATION_ERROR, "endpoint " + endpoint_ + " does not match the stub's protocol");

    SoapHttpRequest request;
    request.endpoint = endpoint_;
    request.https = https;
    request.soapAction = "urn:vim2/2.0";
    request.body.reserve(strlen(envelopeStart) + operationElement.size() + strlen(envelopeEnd));
    request.body += envelopeStart;
    request.body += operationElement;
    request.body += envelopeEnd;
    request.cookie = cookieHeader();
    request.timeoutSeconds = timeoutSeconds_;
    request.maxAnswerBytes = maxAnswerBytes_;
    request.secure = https ? &secure_ : nullptr;
    request.operation = operation;

    // post throws when no answer arrived, so answered_ is set only after some HTTP answer.
    SoapHttpResponse response = transport_->post(request);
    answered_ = true;
    *status = response.status;
    // Cookies are kept before any status check, so even error answers and faults can update the
    // session.
    keepCookies(response);
    // The limit is applied again to the received body; a limit of 0 turns it off.
    if (maxAnswerBytes_ && response.body.size() > maxAnswerBytes_)
        throw AxisException(CLIENT_ANSWER_TOO_LARGE, "answer from " + endpoint_ + " exceeds the size limit");
    // Status 500 is let through because SOAP faults arrive with it.
    if (response.status != 200 && response.status != 500)
        throw AxisException(CLIENT_HTTP_STATUS_ERROR,
                            "HTTP status " + std::to_string(response.status) + " from " + endpoint_);

    answer.body = std::move(response.body);
    // Parsing happens in place in answer.body's buffer, so every node points into body, and both
    // must live in Answer together. parse_ws_pcdata_single keeps whitespace-only text when it is
    // an element's only child, so a value of " " is preserved.
    pugi::xml_parse_result parsed = answer.document.load_buffer_inplace(
        answer.body.data(), answer.body.size(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    pugi::xml_node envelope = answer.document.document_element();
    pugi::xml_node body = childNamed(envelope, "Body");
    if (!parsed || strcmp(SoapDeserializer::localName(envelope.name()), "Envelope") != 0 || !body) {
        // A 500 whose body is not a readable envelope becomes a fault with an empty code and type.
        if (response.status == 500)
            throw SoapFaultException("", "HTTP status 500 without a SOAP fault from " + endpoint_, "");
        throw AxisException(CLIENT_UNREADABLE_ANSWER, std::string("unreadable answer to ") + operation + " from " +
                                                          endpoint_ + ": " + (parsed ? "not a SOAP envelope" : parsed.description()));
    }
    pugi::xml_node content = firstElement(body);
    // Only a Fault that is the first element of the Body counts as a fault.
    if (content && strcmp(SoapDeserializer::localName(content.name()), "Fault") == 0) {
        *fault = faultType(content);
        throw SoapFaultException(childNamed(content, "faultcode").child_value(),
                                 childNamed(content, "faultstring").child_value(), *fault, faultObject(content));
    }
    // A 500 with a well-formed Body but no Fault is still reported as a fault.
    if (response.status == 500)
        throw SoapFaultException("", "HTTP status 500 without a SOAP fault from " + endpoint_, "");
    if (!content)
        throw AxisException(CLIENT_UNREADABLE_ANSWER, std::string("empty answer to ") + operation + " from " + endpoint_);
    // The response node points into answer.document and is valid only while that document and the
    // body live.
    answer.response = content;
}
