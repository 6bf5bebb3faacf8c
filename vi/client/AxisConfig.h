// Process-wide defaults of the SOAP runtime, set once before any stub is made, and the
// client log "axisclient.log" that they configure: one line per call with the operation,
// the endpoint, the HTTP status, the fault type and the duration; never a body, a cookie
// or a password. It is rotated at the size bound of the logs (zrl::logRotationSize).
#pragma once

#include <string>

class AxisCPPConfigDefaults {
public:
    // The plug-in settings are kept for the record; this runtime has its XML parser and
    // channels built in.
    void setXMLParserLibrary(const char* library) { xmlParser_ = library ? library : ""; }
    void setHTTPTransportLibrary(const char* library) { httpTransport_ = library ? library : ""; }
    void setHTTPSChannelLibrary(const char* library) { httpsChannel_ = library ? library : ""; }
    void setHTTPChannelLibrary(const char* library) { httpChannel_ = library ? library : ""; }
    void setAxisHome(const char* home) { home_ = home ? home : ""; }
    void setClientLog(const char* log) { clientLog_ = log ? log : ""; }

    // Makes the settings the process's; the client log is home/clientLog (clientLog alone
    // when it is an absolute path or there is no home). Returns 0.
    int apply();

private:
    std::string xmlParser_, httpTransport_, httpsChannel_, httpChannel_, home_, clientLog_;
};

namespace axisclientlog {

// The client log's path; empty while none is configured (nothing is written then).
std::string path();
void setPath(const std::string& path);
// One line; the texts are written with control characters replaced.
void write(const char* operation, const std::string& endpoint, long httpStatus, const std::string& fault,
           long durationMs);

}  // namespace axisclientlog
