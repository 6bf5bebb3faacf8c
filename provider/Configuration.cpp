// Configuration from the environment: the data-source records, the lookup table from a
// data source's host to its record, and the settings of the on-demand collection wait.
// Everything here runs once on the main thread before any other thread starts.
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "agentlink/HashMap.h"
#include "agentlink/PtrList.h"
#include "provider/ConfigNumber.h"
#include "provider/qdnviclient.h"
#include "zrl/zrl.h"

namespace {

std::string perSourceName(const char* prefix, int number) { return prefix + std::to_string(number); }

}  // namespace

namespace qdnviclient {

PtrList* init_from_environment() {
    TRC_ENTER("qdnviclient::init_from_environment");
    reportCollectionTimeout = parseConfigNumber(OSV1_GetEnv("QDN_REPORT_COLLECTION_TIMEOUT", "20"));
    if (reportCollectionTimeout < 0) reportCollectionTimeout = 20;

    initCollectionWait();

    PtrList* dataSources = nullptr;
    const char* countText = OSV1_GetEnv("QDN_DATASOURCE_COUNT", nullptr);
    if (countText != nullptr) {
        const int count = parseConfigNumber(countText);
        TRC_DETAIL("there are %d datasources configured.", count);
        const char* intervalText = OSV1_GetEnv("QDN_SAMPLE_INTERVAL", nullptr);
        const int sampleInterval = intervalText != nullptr ? parseConfigNumber(intervalText) : 5;
        TRC_DETAIL("the sample interval is: %d (minutes).", sampleInterval);

        // Counted from 0 so that a count of INT_MAX cannot step the number past the end.
        for (int index = 0; index < count; index++) {
            const int n = index + 1;
            DataSourceNode* node = new (std::nothrow) DataSourceNode();
            if (node == nullptr) {
                TRC_ALWAYS("Unable to add datasources.  Not enough memory.");
                continue;
            }
            bool bad = false;
            // All four are read and reported, even after one is missing.
            auto required = [&](const std::string& name, const char* value) {
                if (value == nullptr) {
                    TRC_ALWAYS("envvar: %s is missing from environment.", name.c_str());
                    bad = true;
                }
                return value;
            };
            const std::string hostName = perSourceName("QDN_DATASOURCE_HOST_", n);
            const std::string sslName = perSourceName("QDN_USE_SSL_", n);
            const std::string userName = perSourceName("QDN_DATASOURCE_ADMINID_", n);
            const std::string passwordName = perSourceName("QDN_DATASOURCE_ADMINID_PWD_", n);
            node->host = required(hostName, OSV1_GetEnv(hostName.c_str(), nullptr));
            const char* ssl = required(sslName, OSV1_GetEnv(sslName.c_str(), nullptr));
            node->useSSL = (ssl != nullptr && strcmp(ssl, "Yes") == 0) ? 1 : 0;
            node->userId = required(userName, OSV1_GetEnv(userName.c_str(), nullptr));
            // The password is taken from the process environment itself and never traced.
            node->password = required(passwordName, getenv(passwordName.c_str()));

            node->sampleInterval = sampleInterval;
            node->requests = new (std::nothrow) PtrList();
            if (node->requests == nullptr) bad = true;

            // A second record for the same host would share the first one's cache entry and
            // connection lock while its own threads ran beside the first one's.
            if (!bad && dataSources != nullptr) {
                for (int i = 0; i < dataSources->size(); i++) {
                    DataSourceNode* earlier = static_cast<DataSourceNode*>(dataSources->get(i));
                    if (strcmp(earlier->host, node->host) == 0) {
                        TRC_ALWAYS("datasource %d: host %s is already configured by an earlier datasource. "
                                   "Dropping it.",
                                   n, node->host);
                        bad = true;
                        break;
                    }
                }
            }

            if (bad) {
                delete node;
                continue;
            }
            if (dataSources == nullptr) dataSources = new PtrList();
            dataSources->add(node);
        }
    }

    if (dataSources == nullptr) TRC_ALWAYS("No datasources were found in the environment.  Terminating.");
    TRC_RETURN(dataSources);
}

HashMap* init_DataSource_Lookup(PtrList* dataSources) {
    TRC_ENTER("qdnviclient::init_DataSource_Lookup");
    HashMap* lookup = new HashMap();
    if (dataSources != nullptr) {
        for (int i = 0; i < dataSources->size(); i++) {
            DataSourceNode* node = static_cast<DataSourceNode*>(dataSources->get(i));
            lookup->put(node->host, node);
        }
    }
    TRC_RETURN(lookup);
}

}  // namespace qdnviclient
