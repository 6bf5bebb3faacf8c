// The real transport of the SOAP runtime: one libcurl handle per stub, so that calls reuse
// one kept-alive connection. HTTPS always verifies the server's certificate chain and host
// name with TLS 1.2 or newer; redirects are never followed; an answer is capped in size.
#include <curl/curl.h>
#include <sys/stat.h>

#include <cstring>
#include <mutex>
#include <utility>

#include "vi/client/AxisException.h"
#include "vi/client/SoapTransport.h"
#include "zrl/zrl.h"

namespace {

// Makes curl_global_init run once per process, before the first handle, even when several threads
// build transports at the same time.
std::once_flag curlInitialised;

// The state that one transfer shares with both callbacks: the body so far, the Set-Cookie values
// of the final response, the size cap (0 means no cap) and whether the cap was hit.
struct Exchange {
    std::string body;
    std::vector<std::string> setCookies;
    size_t maxBytes = 0;
    bool tooLarge = false;
};

// Returning fewer bytes than offered makes libcurl stop with CURLE_WRITE_ERROR; tooLarge lets
// codeOf tell this apart from other write failures. With maxBytes 1000 and 900 bytes held, a
// 200-byte chunk is refused whole rather than cut.
size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    if (exchange->maxBytes && exchange->body.size() + bytes > exchange->maxBytes) {
        exchange->tooLarge = true;
        return 0;  // aborts the transfer
    }
    exchange->body.append(data, bytes);
    return bytes;
}

// libcurl passes each header line separately, with its line ending. A status line starts a new
// response, so cookies from an interim response are dropped. At most 32 cookies are kept. The
// value is trimmed, so "Set-Cookie:  a=b\r\n" gives "a=b". The full byte count must be returned,
// or libcurl aborts.
size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* exchange = static_cast<Exchange*>(user);
    const size_t bytes = size * count;
    std::string line(data, bytes);
    if (line.compare(0, 5, "HTTP/") == 0) {
        exchange->setCookies.clear();  // a new response (after an interim one)
    } else if (line.size() > 11 && strncasecmp(line.c_str(), "Set-Cookie:", 11) == 0 &&
               exchange->setCookies.size() < 32) {
        std::string value = line.substr(11);
        const size_t first = value.find_first_not_of(" \t");
        const size_t last = value.find_last_not_of(" \t\r\n");
        exchange->setCookies.push_back(first == std::string::npos ? "" : value.substr(first, last - first + 1));
    }
    return bytes;
}

// A CA file is set only when the path names an existing regular file; otherwise libcurl's default
// trust store stays in force.
bool isRegularFile(const std::string& path) {
    struct stat info;
    return !path.empty() && stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// An over-size answer is reported only when onBody set the flag. An unsupported scheme or a bad
// URL is a configuration error, and every unlisted result is a transport failure.
int codeOf(CURLcode result, bool tooLarge) {
    switch (result) {
        case CURLE_OPERATION_TIMEDOUT:
            return CLIENT_TRANSPORT_TIMEOUT;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return CLIENT_SSLCHANNEL_ERROR;
        case CURLE_WRITE_ERROR:
            return tooLarge ? CLIENT_ANSWER_TOO_LARGE : CLIENT_TRANSPORT_EXCEPTION;
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return CLIENT_CONFIGURATION_ERROR;
        default:
            return CLIENT_TRANSPORT_EXCEPTION;
    }
}

class CurlTransport : public SoapTransport {
public:
    // curl_easy_init may return null; post then throws instead of using the handle.
    CurlTransport() {
        std::call_once(curlInitialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        curl_ = curl_easy_init();
    }
    ~CurlTransport() override {
        if (curl_) curl_easy_cleanup(curl_);
    }

    SoapHttpResponse post(const SoapHttpRequest& request) override {
        TRC_ENTER("CurlTransport::post");
        if (!curl_) throw AxisException(CLIENT_TRANSPORT_EXCEPTION, "the HTTP library could not be initialised");
        Exchange exchange;
        exchange.maxBytes = request.maxAnswerBytes;
        char error[CURL_ERROR_SIZE] = "";

        struct curl_slist* headers = nullptr;
        headers = curl_slist_append(headers, "Content-Type: text/xml; charset=utf-8");
        headers = curl_slist_append(headers, ("SOAPAction: \"" + request.soapAction + "\"").c_str());
        // An empty "Expect:" removes the header that libcurl would add to larger POST bodies.
        headers = curl_slist_append(headers, "Expect:");  // no 100-continue round trip

        // Options are set anew for each call; the handle keeps only its connection.
        curl_easy_reset(curl_);
        curl_easy_setopt(curl_, CURLOPT_URL, request.endpoint.c_str());
        // Only the scheme the request claims is allowed, so an endpoint whose scheme disagrees
        // with request.https fails as a configuration error.
        curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, request.https ? "https" : "http");
        // Keeps libcurl from using signals to time out name lookups, which a threaded process
        // needs.
        curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(curl_, CURLOPT_POST, 1L);
        // libcurl does not copy POSTFIELDS, so request.body must stay unchanged until
        // curl_easy_perform returns.
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, onBody);
        curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &exchange);
        curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, onHeader);
        curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &exchange);
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, error);
        // 0 means no overall limit. The connect phase is capped at the request time-out when that
        // is below 60 seconds, and at 60 otherwise: 20 gives 20, while 0 or 300 gives 60.
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, request.timeoutSeconds > 0 ? request.timeoutSeconds : 0L);
        curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT,
                         request.timeoutSeconds > 0 && request.timeoutSeconds < 60 ? request.timeoutSeconds : 60L);
        if (!request.cookie.empty()) curl_easy_setopt(curl_, CURLOPT_COOKIE, request.cookie.c_str());
        if (request.https) {
            curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYPEER, 1L);
            // 2 requires the certificate to match the host name of the URL.
            curl_easy_setopt(curl_, CURLOPT_SSL_VERIFYHOST, 2L);
            curl_easy_setopt(curl_, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
            if (request.secure && isRegularFile(request.secure->keyDbPath))
                curl_easy_setopt(curl_, CURLOPT_CAINFO, request.secure->keyDbPath.c_str());
        }

        const CURLcode result = curl_easy_perform(curl_);
        curl_slist_free_all(headers);
        // The error buffer lives on this stack frame, so the handle must not keep pointing at it
        // after post returns.
        curl_easy_setopt(curl_, CURLOPT_ERRORBUFFER, nullptr);
        if (result != CURLE_OK) {
            std::string message = std::string("HTTP exchange with ") + request.endpoint + " failed: " +
                                  (error[0] ? error : curl_easy_strerror(result));
            // The size message replaces libcurl's own text for the refused write.
            if (exchange.tooLarge) message = "answer from " + request.endpoint + " exceeds the size limit";
            TRC_ERROR("%s", message.c_str());
            throw AxisException(codeOf(result, exchange.tooLarge), message);
        }
        SoapHttpResponse response;
        // On success the status is whatever the server sent, 500 included; the caller decides what
        // it means.
        curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &response.status);
        response.body = std::move(exchange.body);
        response.setCookies = std::move(exchange.setCookies);
        TRC_RETURN(std::move(response));  // the body can be large: moved, never copied
    }

private:
    CURL* curl_ = nullptr;
};

std::mutex factoryMutex;  // guards factory; nothing is taken inside it
SoapTransportFactory factory;

}  // namespace

std::unique_ptr<SoapTransport> makeCurlTransport() { return std::make_unique<CurlTransport>(); }

void setSoapTransportFactory(SoapTransportFactory newFactory) {
    std::lock_guard<std::mutex> lock(factoryMutex);
    factory = std::move(newFactory);
}

// The factory is copied under the lock and called outside it, so a factory may itself call
// setSoapTransportFactory without deadlock. An empty factory means the real libcurl transport.
std::unique_ptr<SoapTransport> makeSoapTransport() {
    SoapTransportFactory current;
    {
        std::lock_guard<std::mutex> lock(factoryMutex);
        current = factory;
    }
    return current ? current() : makeCurlTransport();
}
