#include "AlpacaFocuserPort.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>

namespace {

const char *const PathScheme = "http://";
const char *const FocuserApi = "/api/v1/focuser/";
const char *const CommandAction = "MireltoCommand";

// The server's error numbers that mean the focuser is not there for us: not
// connected (or dropped by another client), its port failed, it was lost.
constexpr int NotConnected = 0x407;
constexpr int PortFault = 0x500;
constexpr int FocuserLost = 0x501;
// The focuser did not answer the command; the line stays usable.
constexpr int CommandFailed = 0x502;

size_t Collect(char *data, size_t size, size_t count, void *target)
{
    static_cast<std::string *>(target)->append(data, size * count);
    return size * count;
}

bool EqualNoCase(const std::string &a, const std::string &b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// "http://host:port/api/v1/focuser/n" -> "focuser n of the Alpaca server at
// host:port"; empty when the path is not of that form.
std::string ShownName(const std::string &path)
{
    const std::string scheme = PathScheme;
    if (path.compare(0, scheme.size(), scheme) != 0)
        return std::string();
    const size_t api = path.find(FocuserApi, scheme.size());
    if (api == std::string::npos || api == scheme.size())
        return std::string();
    const std::string device = path.substr(api + std::string(FocuserApi).size());
    if (device.empty() || device.size() > 9
        || !std::all_of(device.begin(), device.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::string();
    return "focuser " + device + " of the Alpaca server at " + path.substr(scheme.size(), api - scheme.size());
}

} // namespace

// One easy handle: requests reuse its kept-alive connection to the server.
class TAlpacaFocuserPort::TCurl
{
public:
    TCurl()
    {
        // Process-wide set-up, once, before the first handle.
        static std::once_flag once;
        std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
        handle = curl_easy_init();
    }
    ~TCurl() { curl_easy_cleanup(handle); }
    CURL *handle;
};

struct TAlpacaFocuserPort::TAnswer
{
    bool reached = false;      // an HTTP answer came
    std::string failure;       // why not, or what was wrong with it
    long status = 0;
    int errorNumber = 0;
    std::string errorMessage;
    nlohmann::json value;
};

TAlpacaFocuserPort::TAlpacaFocuserPort()
    : curl(std::make_unique<TCurl>())
    , clientId(std::random_device()() % 65535u + 1u)
{
}

TAlpacaFocuserPort::~TAlpacaFocuserPort() = default;

std::string TAlpacaFocuserPort::MakePath(const std::string &address, int port, int device)
{
    const bool ipv6 = address.find(':') != std::string::npos && address.front() != '[';
    return PathScheme + (ipv6 ? "[" + address + "]" : address) + ':' + std::to_string(port) + FocuserApi
        + std::to_string(device);
}

TAlpacaFocuserPort::TAnswer TAlpacaFocuserPort::Request(const std::string &method, const std::string &path,
                                                        const std::string &member, const std::string &form,
                                                        int timeoutMs) const
{
    TAnswer answer;
    CURL *h = curl->handle;
    if (h == nullptr) {
        answer.failure = "libcurl could not be set up";
        return answer;
    }
    const std::string ids = "ClientID=" + std::to_string(clientId)
        + "&ClientTransactionID=" + std::to_string(++transaction);
    std::string url = path + '/' + member;
    std::string body;
    curl_easy_reset(h);
    if (method == "PUT") {
        body = form.empty() ? ids : form + '&' + ids;
        // A form PUT, as Alpaca has it: the body is sent as given.
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, long(body.size()));
    } else {
        url += '?' + ids;
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    std::string received;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    // Only plain HTTP to the server named; no redirects elsewhere.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(std::min(timeoutMs, ReachTimeoutMs)));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(timeoutMs));
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &received);
    const CURLcode code = curl_easy_perform(h);
    if (code != CURLE_OK) {
        answer.failure = curl_easy_strerror(code);
        return answer;
    }
    answer.reached = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &answer.status);
    if (answer.status != 200) {
        answer.failure = "HTTP status " + std::to_string(answer.status);
        return answer;
    }
    const nlohmann::json json = nlohmann::json::parse(received, nullptr, false);
    if (json.is_discarded() || !json.is_object() || !json.contains("ErrorNumber")
        || !json["ErrorNumber"].is_number_integer()) {
        answer.failure = "an answer that is not Alpaca's";
        return answer;
    }
    answer.errorNumber = json["ErrorNumber"].get<int>();
    if (json.contains("ErrorMessage") && json["ErrorMessage"].is_string())
        answer.errorMessage = json["ErrorMessage"].get<std::string>();
    if (json.contains("Value"))
        answer.value = json["Value"];
    return answer;
}

bool TAlpacaFocuserPort::Open(const std::string &path, std::string *error)
{
    Close();
    const std::string name = ShownName(path);
    if (name.empty()) {
        *error = path + " does not name a focuser of an Alpaca server";
        return false;
    }
    const auto failed = [&](const std::string &why) {
        *error = "Cannot use " + name + ": " + why;
        return false;
    };

    TAnswer actions = Request("GET", path, "supportedactions", std::string(), ReachTimeoutMs);
    if (!actions.reached || actions.status != 200)
        return failed(actions.failure);
    if (actions.errorNumber != 0)
        return failed(actions.errorMessage);
    const bool offered = actions.value.is_array()
        && std::any_of(actions.value.begin(), actions.value.end(), [](const nlohmann::json &a) {
               return a.is_string() && EqualNoCase(a.get<std::string>(), CommandAction);
           });
    if (!offered)
        return failed("it is not a MIRELTO focuser (no MireltoCommand action)");

    // Connected by another client already: use it as it is. Otherwise
    // connect it, which runs the server's handshake with the focuser.
    const TAnswer connected = Request("GET", path, "connected", std::string(), ReachTimeoutMs);
    if (!connected.failure.empty())
        return failed(connected.failure);
    if (connected.errorNumber != 0)
        return failed(connected.errorMessage);
    if (!(connected.value.is_boolean() && connected.value.get<bool>())) {
        const TAnswer connect = Request("PUT", path, "connected", "Connected=true", ConnectFocuserTimeoutMs);
        if (!connect.failure.empty())
            return failed(connect.failure);
        if (connect.errorNumber != 0)
            return failed(connect.errorMessage.empty() ? "the server could not connect the focuser"
                                                       : connect.errorMessage);
    }
    base = path;
    shownName = name;
    lines.clear();
    open = true;
    return true;
}

void TAlpacaFocuserPort::Close()
{
    open = false;
    lines.clear();
}

TFocuserPort::TStatus TAlpacaFocuserPort::Fail(const std::string &why, std::string *error)
{
    Close();
    // The core words the loss ("Lost the focuser (...)"); this says where
    // and why.
    if (error)
        *error = shownName + ": " + why;
    return TStatus::Failed;
}

TFocuserPort::TStatus TAlpacaFocuserPort::Write(const std::string &bytes, std::string *error)
{
    if (!open) {
        if (error)
            *error = "The focuser is not connected.";
        return TStatus::Failed;
    }
    CURL *h = curl->handle;
    char *escaped = h ? curl_easy_escape(h, bytes.c_str(), int(bytes.size())) : nullptr;
    if (escaped == nullptr)
        return Fail("libcurl could not encode the command", error);
    const std::string form = std::string("Action=") + CommandAction + "&Parameters=" + escaped;
    curl_free(escaped);

    const TAnswer answer = Request("PUT", base, "action", form, RequestTimeoutMs);
    // A server that does not answer is as gone as an unplugged port.
    if (!answer.failure.empty())
        return Fail(answer.reached ? "the server answered with " + answer.failure
                                   : "the server does not answer (" + answer.failure + ")",
                    error);
    switch (answer.errorNumber) {
    case 0:
        if (!answer.value.is_string())
            return Fail("the server answered the command without a reply line", error);
        lines.push_back(answer.value.get<std::string>());
        return TStatus::Ok;
    case NotConnected:
    case PortFault:
    case FocuserLost:
        return Fail(answer.errorMessage.empty() ? "the server no longer has the focuser" : answer.errorMessage,
                    error);
    case CommandFailed:
    default:
        // Not answered (or not taken) this once: as a reply that did not
        // come on a serial line, which the core counts and retries.
        if (error)
            *error = answer.errorMessage;
        return TStatus::Ok;
    }
}

TFocuserPort::TStatus TAlpacaFocuserPort::ReadLine(std::string *line, int, std::string *error)
{
    if (!lines.empty()) {
        *line = std::move(lines.front());
        lines.pop_front();
        return TStatus::Ok;
    }
    if (!open) {
        if (error)
            *error = "The focuser is not connected.";
        return TStatus::Failed;
    }
    // The action's answer carried the only reply there is: waiting longer
    // cannot bring another.
    return TStatus::Timeout;
}

void TAlpacaFocuserPort::DiscardInput()
{
    lines.clear();
}

bool TAlpacaFocuserPort::PathExists(const std::string &path) const
{
    // The focuser is there again when the server answers and has it
    // connected (the server finds a replugged focuser itself). One that
    // another client disconnected on purpose stays away until someone
    // connects it again.
    if (ShownName(path).empty())
        return false;
    const TAnswer connected = Request("GET", path, "connected", std::string(), ReachTimeoutMs);
    return connected.failure.empty() && connected.errorNumber == 0 && connected.value.is_boolean()
        && connected.value.get<bool>();
}
