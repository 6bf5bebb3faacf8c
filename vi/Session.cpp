// The VI session of a data source: connect (stub, service content, login, type, collectors)
// and logout. A failed step never leaves half a session: stub, service content and user
// session are then all null, and the next piece of work logs in afresh. A session the
// server no longer knows (a NotAuthenticated answer seen by the stub) counts as logged out.
// A refused login is not tried again at once: every thread calls connectToDataSource before
// its work, so without a pause a wrong password would cost one Login per agent request and
// lock the account in the server's directory.
//
// A server that leaves a call unanswered is held. Each caller would otherwise log in anew
// and wait a whole time-out with the connection lock held, so the work queued behind a hung
// server would wait one time-out per caller. The hold lives under its own small mutex, so
// that callers see it before they wait for the connection lock, and only the data source's
// prober calls the server while it lasts: a probe makes what the work needs (stub, service
// content, login and one small property read) with a short time-out. A probe or a connection counts as answered only when none of
// its calls timed out: a server that answers the login and then hangs on its reads is held
// ever longer, like one that answers nothing. The length is remembered after the hold ends,
// until the data source has answered every call for HOLD_MEMORY: a server that answers the
// probe but hangs on other work is held ever longer too. Only the server's own answer to a
// Login (accepted, or its credentials refused) ends a hold; a reset, a TLS failure, an HTTP
// error or any other fault (a server that is still starting answers Login with one) says
// nothing of the credentials or of the server's work, so the hold stays.
//
// The stub tells the session when each call goes out and ends, so that routing, which never
// waits for the connection lock, can see a call that has run too long before its time-out.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "provider/DataSourceNode.h"
#include "provider/MutexLock.h"
#include "vi/PerformanceCounters.h"
#include "vi/client/AxisException.h"
#include "vi/qdnWebServices.h"
#include "zrl/zrl.h"

namespace qdnWebServices {

namespace {

template <class T>
void deleteAndClear(T*& field) {
    delete field;
    field = nullptr;
}

// Loads the data source's counter catalogue, its lookup map and the nine counter sets. A
// catalogue that could not be read throws, so that the login fails and is retried.
void loadDataSourceCounters(DataSourceNode* node) { loadCounterSets(node); }

// The first pause after a refused login or a call that timed out, and the longest ones, in
// seconds. A probe costs no caller a wait, so the hold stays short: a server that comes back
// is used again within two minutes.
constexpr int FIRST_PAUSE = 30;
constexpr int LONGEST_LOGIN_PAUSE = 600;
constexpr int LONGEST_HOLD = 120;
// How long a data source must answer every call after a hold ends before a time-out starts
// the next hold at the first length again, in seconds.
constexpr long HOLD_MEMORY = 600;
// The longest time-out of a probe's calls, in seconds.
constexpr long LONGEST_PROBE_CALL = 15;

long monotonicSeconds() {
    struct timespec now;
    OSV1_GetTime(&now);
    return static_cast<long>(now.tv_sec);
}

std::atomic<SessionClock> sessionClock{monotonicSeconds};

// The session clock in milliseconds, for the call in progress: measured in whole seconds on
// both ends, a call would count a second as soon as it crossed a second's boundary. A
// test's clock counts whole seconds, and they are taken as they are.
long long sessionMilliseconds() {
    const SessionClock clock = sessionClock.load();
    if (clock != monotonicSeconds) return static_cast<long long>(clock()) * 1000;
    struct timespec now;
    OSV1_GetTime(&now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// The seconds a call may take. Tests of hung servers shorten them through
// QDN_TEST_TRANSPORT_TIMEOUT, a test setting (positive seconds) that nothing else reads.
long transportTimeout() {
    const char* text = OSV1_GetEnv("QDN_TEST_TRANSPORT_TIMEOUT", nullptr);
    if (text == nullptr) return 300;
    char* end = nullptr;
    errno = 0;
    const long seconds = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || seconds <= 0 || seconds > 300) return 300;
    return seconds;
}

void lengthen(RetryPause& pause, int longest) {
    pause.length = pause.length == 0 ? FIRST_PAUSE : std::min(2 * pause.length, longest);
    pause.until = sessionClock.load()() + pause.length;
}

// Seconds left of the pause; 0 when there is none or it is over.
long secondsLeft(const RetryPause& pause) {
    if (pause.length == 0) return 0;
    return std::max(0L, pause.until - sessionClock.load()());
}

// True (after a trace) while the pause after a refused login lasts.
bool loginPaused(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::loginPaused");
    const long wait = secondsLeft(node->loginPause);
    if (wait == 0) TRC_RETURN(false);
    TRC_ERROR("Login to data source %s not tried: the last one was refused; next attempt in %ld seconds", node->host,
              wait);
    TRC_RETURN(true);
}

void loginRefused(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::loginRefused");
    lengthen(node->loginPause, LONGEST_LOGIN_PAUSE);
    TRC_ERROR("Login to data source %s is not tried again for %d seconds", node->host, node->loginPause.length);
    TRC_RETURN_VOID;
}

// A connection or probe all of whose calls were answered ends the hold; its length is kept
// for a time-out that follows soon after.
void endHold(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::endHold");
    const long now = sessionClock.load()();
    MutexLock lock(&node->holdMutex);
    const bool wasHeld = node->hold.length != 0;
    if (wasHeld) {
        node->lastHoldLength = node->hold.length;
        node->holdEndedAt = now;
    }
    node->hold = RetryPause();
    lock.release();
    if (wasHeld) TRC_ERROR("data source %s answers again; it is no longer held", node->host);
    TRC_RETURN_VOID;
}

// A probe that ended without a time-out and without a session (a refused connection, a
// fault) says nothing new of the server: the next one comes after the same length.
void probeAgainLater(DataSourceNode* node) {
    const long now = sessionClock.load()();
    MutexLock lock(&node->holdMutex);
    if (node->hold.length != 0 && node->hold.until <= now) node->hold.until = now + node->hold.length;
}

// What the calls of a stub say about the server: one that timed out starts the hold, or
// doubles it while the hold lasts, whatever was answered before it on the same stub; so
// does one that times out within HOLD_MEMORY of the last hold's end. A stub whose calls
// were refused or reset says nothing either way; only a whole connection that was answered
// ends a hold.
void noteHowCallsEnded(DataSourceNode* node, const ViApiStub* port) {
    TRC_ENTER("qdnWebServices::noteHowCallsEnded");
    if (port->timedOut()) {
        const long now = sessionClock.load()();
        MutexLock lock(&node->holdMutex);
        if (node->hold.length == 0 && node->lastHoldLength != 0 && now - node->holdEndedAt < HOLD_MEMORY)
            node->hold.length = node->lastHoldLength;
        lengthen(node->hold, LONGEST_HOLD);
        const int length = node->hold.length;
        pthread_cond_broadcast(&node->holdCondition);
        lock.release();
        TRC_ERROR("data source %s did not answer within %ld seconds; it is held, and probed in %d seconds", node->host,
                  port->getTransportTimeout(), length);
    }
    TRC_RETURN_VOID;
}

// Every stub of a data source is let go here, so that none leaves without its calls noted,
// and always before the connection lock is released: a thread that waited for the lock
// while a call timed out finds the hold when it gets the lock.
void dropPort(DataSourceNode* node) {
    if (node->port != nullptr) noteHowCallsEnded(node, node->port);
    deleteAndClear(node->port);
}

// How a Login that made no session ended: only an InvalidLogin fault is the server's refusal
// of the credentials.
enum class LoginFailure { TIMED_OUT, REFUSED, NO_ANSWER };

// The login, telling a Login that timed out (the hold's business) from one whose credentials
// the server refused and from one that met any other failure or fault on the way.
UserSession* login(DataSourceNode* node, LoginFailure* failure) {
    TRC_ENTER("qdnWebServices::loginToDataSource");
    if (failure != nullptr) *failure = LoginFailure::NO_ANSWER;
    if (!node || !node->port || !node->serviceContent) TRC_RETURN(static_cast<UserSession*>(nullptr));
    if (node->useSSL != 1)
        TRC_ERROR("the password of data source %s is sent unencrypted: the data source is reached over http",
                  node->host);
    UserSession* session = nullptr;
    bool failed = true;
    bool refused = false;
    try {
        session = node->port->Login(node->serviceContent->sessionManager, node->userId, node->password, nullptr);
        failed = false;
    } catch (const AxisException& e) {
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        // Only a refusal of the credentials is worth the pause that keeps a wrong password
        // from locking the account; any other fault is no verdict on them.
        const auto* fault = dynamic_cast<const SoapFaultException*>(&e);
        refused = fault != nullptr && fault->getFaultType() == "InvalidLogin";
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during loginToDataSource: %s", e.what());
    } catch (...) {
        TRC_ALWAYS("Exception at loginToDataSource");
    }
    if (failed) {
        if (failure != nullptr)
            *failure = node->port->timedOut() ? LoginFailure::TIMED_OUT
                       : refused              ? LoginFailure::REFUSED
                                              : LoginFailure::NO_ANSWER;
        logoutFromDataSource(node);
    }
    TRC_RETURN(session);
}

// The probe's small property read: the root folder's name, on the probe's short time-out.
bool answersAPropertyRead(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::answersAPropertyRead");
    try {
        free(getObjectSingleProperty(node->port, node->serviceContent->propertyCollector,
                                     node->serviceContent->rootFolder));
        TRC_RETURN(true);
    } catch (const std::exception& e) {
        TRC_ERROR("the probe of data source %s could not read a property: %s", node->host, e.what());
    } catch (...) {
        TRC_ERROR("the probe of data source %s could not read a property", node->host);
    }
    TRC_RETURN(false);
}

// Makes a new session on a data source that has none. A probe (probeTimeout > 0) sends its
// calls up to the login, and one small property read after it, with that short time-out;
// the session's own calls then get the full one. The hold ends only once the session is
// made, every call answered: a Login answered before a read that timed out holds the data
// source longer, like a silent server. A login whose credentials were refused (InvalidLogin)
// is an answer too: it ends the hold, and the login pause takes over. A Login that met any
// other failure (a reset, a TLS failure, an HTTP error, another fault) is no answer: neither
// pause starts and the hold stays.
bool openSession(DataSourceNode* node, long probeTimeout) {
    TRC_ENTER("qdnWebServices::openSession");
    node->port = createDataSourcePort(node->host, node->useSSL);
    if (!node->port) {
        logoutFromDataSource(node);
        TRC_ERROR("Failed to create data source port");
        TRC_RETURN(false);
    }
    node->port->setCallWatch([node](bool inCall) {
        node->callBegan.store(inCall ? sessionMilliseconds() : DataSourceNode::NO_CALL);
    });
    if (probeTimeout > 0) node->port->setTransportTimeout(probeTimeout);
    node->serviceContent = locateHostService(node->port);
    if (!node->serviceContent) {
        dropPort(node);
        TRC_ERROR("Failed to create data source service content");
        logoutFromDataSource(node);
        TRC_RETURN(false);
    }
    TRC_DETAIL("Attempting to login to data source: %s", node->host);
    LoginFailure failure = LoginFailure::NO_ANSWER;
    node->userSession = login(node, &failure);
    if (!node->userSession) {
        dropPort(node);
        deleteAndClear(node->serviceContent);
        if (failure == LoginFailure::TIMED_OUT) {
            TRC_ERROR("Login to data source %s timed out", node->host);
        } else {
            TRC_ERROR("Login attempt failed to data source: %s", node->host);
        }
        if (failure == LoginFailure::REFUSED) {
            loginRefused(node);
            endHold(node);
        }
        TRC_RETURN(false);
    }
    if (probeTimeout > 0) {
        if (!answersAPropertyRead(node)) {
            logoutFromDataSource(node);
            TRC_RETURN(false);
        }
        node->port->setTransportTimeout(transportTimeout());
    }
    node->loginPause = RetryPause();
    node->sessionExpired = false;
    TRC_DETAIL("Login to data source: %s attempt succeeded", node->host);
    if (query_datasource_type(node) == 1 || query_datasource_collectors(node) == 1) {
        TRC_ERROR("query data type failed with data source: %s", node->host);
        // The failed step logged out already; nothing of the session is left.
        dropPort(node);
        deleteAndClear(node->serviceContent);
        deleteAndClear(node->userSession);
        TRC_RETURN(false);
    }
    endHold(node);
    TRC_RETURN(true);
}

}  // namespace

void setSessionClockForTesting(SessionClock clock) { sessionClock.store(clock != nullptr ? clock : monotonicSeconds); }

bool hasUsableSession(const DataSourceNode* node) {
    return node != nullptr && node->port != nullptr && node->serviceContent != nullptr &&
           node->userSession != nullptr && !node->port->sessionLost();
}

bool sessionRefusedByServer(const DataSourceNode* node) {
    if (node == nullptr) return false;
    if (node->sessionExpired) return true;
    return node->port != nullptr && node->port->sessionLost() && !node->port->transportBroken();
}

void traceRelogin(const DataSourceNode* node, const char* work) {
    TRC_ENTER("qdnWebServices::traceRelogin");
    TRC_ERROR("data source %s no longer knew the session; logging in again to run %s once more", node->host, work);
    TRC_RETURN_VOID;
}

ViApiStub* createDataSourcePort(const char* host, int useSSL) {
    TRC_ENTER("qdnWebServices::createDataSourcePort");
    ViApiStub* port = nullptr;
    try {
        const bool https = useSSL == 1;
        const std::string endpoint = std::string(https ? "https://" : "http://") + (host ? host : "") + "/sdk";
        if (https) {
            port = new ViApiStub(endpoint.c_str(), APTHTTPS, &derivedTypeMap);
            port->SetSecure(keyDbPath, stashPath, certLabel, sslv2Spec, sslv3Spec, tlsSpec, nullptr);
        } else {
            port = new ViApiStub(endpoint.c_str(), APTHTTP1_1, &derivedTypeMap);
        }
        port->setTransportTimeout(transportTimeout());
        port->setMaintainSession(true);
    } catch (const AxisException& e) {
        TRC_ERROR("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        deleteAndClear(port);
    } catch (const std::exception& e) {
        TRC_ERROR("Exception during createDataSourcePort: %s", e.what());
        deleteAndClear(port);
    } catch (...) {
        TRC_ERROR("Exception at createDataSourcePort");
        deleteAndClear(port);
    }
    TRC_RETURN(port);
}

ServiceContent* locateHostService(ViApiStub* port) {
    TRC_ENTER("qdnWebServices::locateHostService");
    if (!port) TRC_RETURN(static_cast<ServiceContent*>(nullptr));
    ServiceContent* content = nullptr;
    try {
        ManagedObjectReference root("ServiceInstance", "ServiceInstance");
        TRC_DETAIL("created service instance reference");
        content = port->RetrieveServiceContent(&root);
        TRC_DETAIL("retrieved service content");
    } catch (const AxisException& e) {
        TRC_ERROR("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
    } catch (const std::exception& e) {
        TRC_ERROR("Exception during locateHostService: %s", e.what());
    } catch (...) {
        TRC_ERROR("Exception at locateHostService");
    }
    TRC_RETURN(content);
}

UserSession* loginToDataSource(DataSourceNode* node) { return login(node, nullptr); }

int query_datasource_type(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::query_datasource_type");
    node->dsType = 2;
    if (!node->port || !node->serviceContent) TRC_RETURN(0);
    try {
        const AboutInfo* about = node->serviceContent->about;
        if (about) {
            if (about->apiType && strcasecmp(about->apiType, "VirtualCenter") == 0) {
                node->dsType = 0;
                TRC_DETAIL("datasource: %s is a virtual center", node->host);
            } else if (about->apiType && strcasecmp(about->apiType, "HostAgent") == 0) {
                node->dsType = 1;
                TRC_DETAIL("datasource: %s is an ESX server", node->host);
            }
            TRC_DETAIL("name: %s, version: %s, build: %s", about->name ? about->name : "unknown",
                       about->version ? about->version : "unknown", about->build ? about->build : "unknown");
        }
    } catch (const AxisException& e) {
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        logoutFromDataSource(node);
        TRC_RETURN(1);
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during query_datasource_type: %s", e.what());
        logoutFromDataSource(node);
        TRC_RETURN(1);
    } catch (...) {
        TRC_ALWAYS("Exception at query_datasource_type");
        logoutFromDataSource(node);
        TRC_RETURN(1);
    }
    TRC_RETURN(0);
}

int query_datasource_collectors(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::query_datasource_collectors");
    if (!node->port || !node->serviceContent) TRC_RETURN(0);
    try {
        node->propCollector = node->serviceContent->propertyCollector;
        node->perfManager = node->serviceContent->perfManager;
        if (node->propCollector && node->perfManager) loadDataSourceCounters(node);
    } catch (const AxisException& e) {
        TRC_ALWAYS("Axis exception: %s, code=%d", e.what(), e.getExceptionCode());
        logoutFromDataSource(node);
        TRC_RETURN(1);
    } catch (const std::exception& e) {
        TRC_ALWAYS("Exception during query_datasource_collectors: %s", e.what());
        logoutFromDataSource(node);
        TRC_RETURN(1);
    } catch (...) {
        TRC_ALWAYS("Exception at query_datasource_collectors");
        logoutFromDataSource(node);
        TRC_RETURN(1);
    }
    TRC_RETURN(0);
}

bool connectToDataSource(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::connectToDataSource");
    if (!node) TRC_RETURN(false);
    if (node->port && node->serviceContent && node->userSession) {
        if (!node->port->sessionLost()) {
            TRC_DETAIL("Already logged in to data source: %s. Returning", node->host);
            TRC_RETURN(true);
        }
        TRC_ERROR("the session with data source %s is no longer authenticated; logging in again", node->host);
        logoutFromDataSource(node);
    }
    dropPort(node);
    deleteAndClear(node->serviceContent);
    deleteAndClear(node->userSession);
    if (isHeld(node)) {
        TRC_ERROR("data source %s not called: it left a call unanswered and is held until a probe is answered",
                  node->host);
        TRC_RETURN(false);
    }
    if (loginPaused(node)) TRC_RETURN(false);
    TRC_RETURN(openSession(node, 0));
}

long long callRunningForMs(const DataSourceNode* node) {
    const long long began = node->callBegan.load();
    if (began == DataSourceNode::NO_CALL) return -1;
    return std::max(0LL, sessionMilliseconds() - began);
}

bool isHeld(DataSourceNode* node) {
    MutexLock lock(&node->holdMutex);
    return node->hold.length != 0;
}

void waitUntilProbeIsDue(DataSourceNode* node) {
    MutexLock lock(&node->holdMutex);
    while (!providerShuttingDown.load()) {
        if (node->hold.length == 0) {
            pthread_cond_wait(&node->holdCondition, &node->holdMutex);
            continue;
        }
        const long left = node->hold.until - sessionClock.load()();
        if (left <= 0) return;
        const struct timespec deadline = zrl::deadlineAfter(left);
        pthread_cond_timedwait(&node->holdCondition, &node->holdMutex, &deadline);
    }
}

bool probeDataSource(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::probeDataSource");
    if (!isHeld(node)) TRC_RETURN(true);
    if (node->port != nullptr) logoutFromDataSource(node);
    const long timeout = std::min(LONGEST_PROBE_CALL, transportTimeout());
    TRC_ERROR("probing data source %s, held after a call that timed out; each call may take %ld seconds", node->host,
              timeout);
    const bool answered = openSession(node, timeout);
    if (!answered) probeAgainLater(node);
    TRC_RETURN(answered);
}

int logoutFromDataSource(DataSourceNode* node) {
    TRC_ENTER("qdnWebServices::logoutFromDataSource");
    if (!node) TRC_RETURN(0);
    // Remembered for the caller whose work failed: a refused session is worth a new login.
    if (node->port && node->port->sessionLost() && !node->port->transportBroken()) node->sessionExpired = true;
    if (node->serviceContent && node->port) {
        if (node->port->sessionLost()) {
            TRC_DETAIL("session of data source %s already ended by the server; no Logout sent", node->host);
        } else {
            try {
                node->port->Logout(node->serviceContent->sessionManager);
            } catch (const AxisException& e) {
                TRC_ERROR("Axis exception: %s", e.what());
            } catch (const std::exception& e) {
                TRC_ERROR("Exception during logoutFromDataSource: %s", e.what());
            } catch (...) {
                TRC_ERROR("Exception at logoutFromDataSource");
            }
        }
    }
    TRC_DETAIL("logoff was successful");
    dropPort(node);
    deleteAndClear(node->userSession);
    deleteAndClear(node->serviceContent);
    deleteAndClear(node->perfCounters);
    deleteAndClear(node->counterLookupMap);
    for (int set = 0; set < DATASOURCE_COUNTER_SETS; ++set) deleteAndClear(node->counterSets[set]);
    node->propCollector = nullptr;  // borrowed from the service content
    node->perfManager = nullptr;
    TRC_RETURN(0);
}

}  // namespace qdnWebServices
