// The SOAP runtime set-up of the process: defaults and client log, the six secure-channel
// parameters from the environment, the instance name and the derived-type map. Runs once
// on the main thread before any other thread exists; afterwards everything here is only read.
#include <cstdlib>
#include <cstring>
#include <string>

#include "vi/client/AxisConfig.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

const char* instanceName = nullptr;
char* keyDbPath = nullptr;
char* stashPath = nullptr;
char* certLabel = nullptr;
char* sslv2Spec = nullptr;
char* sslv3Spec = nullptr;
char* tlsSpec = nullptr;
DerivedTypeMap derivedTypeMap;

namespace {

// Never called through; it takes up the applied defaults as the first stub of the process.
ViApiStub* firstStub = nullptr;

const char* const builtInEtcDir = "C:\\Orvane\\Pelk\\xanoru6";

char* setting(char* previous, const char* variable, const std::string& fallback) {
    free(previous);  // only when set up again (tests)
    return strdup(OSV1_GetEnv(variable, fallback.c_str()));
}

}  // namespace

void generateSecureParameters() {
    TRC_ENTER("generateSecureParameters");
    const char* etcDir = OSV1_GetEnv("AGENT_ETC_DIR", nullptr);
    if (!etcDir) {
        etcDir = builtInEtcDir;
        TRC_ERROR("$AGENT_ETC_DIR is unexpectedly undefined. Using %s...", etcDir);
    }
    const std::string directory = etcDir;
    keyDbPath = setting(keyDbPath, "QDN_KEYFILE_DB_PATH", directory + "\\" + "qdn_keyfile.kdb");
    stashPath = setting(stashPath, "QDN_KEYFILE_STASH_PATH", directory + "\\" + "qdn_keyfile.sth");
    certLabel = setting(certLabel, "QDN_CLIENT_CERTIFICATE_LABEL", "QDN_Client_Certificate");
    sslv2Spec = setting(sslv2Spec, "QDN_SSLV2_SPEC", "NONE");
    sslv3Spec = setting(sslv3Spec, "QDN_SSLV3_SPEC", "05");
    tlsSpec = setting(tlsSpec, "QDN_TLS_SPEC", "DFLT");
    TRC_RETURN_VOID;
}

int initialize_Axis() {
    TRC_ENTER("qdnWebServices::initialize_Axis");
    {
        AxisCPPConfigDefaults defaults;
        defaults.setXMLParserLibrary("libaxis_xmlparser.so");
        defaults.setHTTPTransportLibrary("httptransport.dll");
        defaults.setHTTPSChannelLibrary("httpsslchannel.dll");
        defaults.setHTTPChannelLibrary("httpchannel.dll");
        defaults.setAxisHome(".");
        defaults.setClientLog("axisclient.log");
        generateSecureParameters();
        defaults.apply();
    }
    instanceName = OSV1_GetEnv("QDN_INSTANCE_NAME", nullptr);

    derivedTypeMap.clear();
    registerDerivedTypes(derivedTypeMap);

    delete firstStub;
    firstStub = new ViApiStub("https://localhost/sdk", APTHTTPS, &derivedTypeMap);
    firstStub->SetSecure(keyDbPath, stashPath, certLabel, sslv2Spec, sslv3Spec, tlsSpec, nullptr);
    TRC_RETURN(0);
}

}  // namespace qdnWebServices
