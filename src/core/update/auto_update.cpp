/*
 * Fetches a short version text over HTTPS, compares it with the program's own version and sends a
 * signal when the fetched one is greater. start() puts run() on a thread; run() calls fetch(),
 * which drives one curl easy handle through the object's multi handle while two callbacks gather
 * the answer and the verdict on the certificate in a Body. stop() sets a flag and wakes that multi
 * handle from outside, so it must come before join() if the wait is to be short. Failures travel
 * as exceptions up to run(), which prints them unless a stop was asked for.
 */
#include "core/update/auto_update.h"

#include <curl/curl.h>

#ifdef _WIN32
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <windows.h>

#include <schannel.h>
#include <security.h>
#include <wincrypt.h>
#endif

#include <cctype>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <stdexcept>

namespace qv {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The text of a bad answer as the console line shows it: control characters
// written out, and cut short, since an error page may be long.
std::string shown_text(std::string_view text) {
    constexpr std::size_t shown = 60;
    std::string out;
    for (std::size_t i = 0; i < text.size() && i < shown; ++i) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed, fall below
        // 0x20 and turn every UTF-8 character into question marks.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += '?';
        else out += static_cast<char>(c);
    }
    if (text.size() > shown) out += "...";
    return out;
}

// One run of ASCII digits from `pos`, without its leading zeros ("0" for zeros only).
bool take_number(std::string_view text, std::size_t& pos, std::string& number) {
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    if (pos == start) return false;
    // Stops at the last digit at the latest, so "007" gives "7" and "000" gives "0", never an
    // empty text.
    std::size_t first = start;
    while (first + 1 < pos && text[first] == '0') ++first;
    number.assign(text.substr(first, pos - first));
    return true;
}

// Relies on take_number() having dropped leading zeros: then the longer text is the greater number
// ("10" above "9"), and texts of equal length sort as their numbers do.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
}

void ensure_curl_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What fetch() shares with its two callbacks during one transfer. It lives on fetch()'s stack and
// the easy handle points to it, so the handle must be done before it goes out of scope.
struct Body {
    std::string text;
    std::size_t limit = 0;
    bool too_large = false;
    CURL* easy = nullptr;
    bool peer_checked = false;
    std::string peer_refused;  // why the server's certificate is not trusted
};

#ifdef _WIN32
// Schannel checks the server's certificate against the Windows certificate store by
// itself. The same check is made here once more, explicitly, before the first byte
// of the answer counts, so that an offer never rests on a TLS layer that leaves the
// check out (Wine's does). Returns why the certificate is refused, or nothing.
std::string refusal_by_windows_store(CURL* easy) {
    // The session pointer is valid only while the connection is in use, which is why this runs
    // from the header callback and not after the transfer.
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
        session->backend != CURLSSLBACKEND_SCHANNEL || !session->internals)
        return "no TLS session whose certificate could be checked";
    char* url = nullptr;
    // This text belongs to the easy handle and is not freed here, unlike the host below, which
    // curl_url_get() allocates.
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    std::string host;
    if (CURLU* parts = curl_url()) {
        char* h = nullptr;
        if (url && curl_url_set(parts, CURLUPART_URL, url, 0) == CURLUE_OK &&
            curl_url_get(parts, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
            host = h;
            curl_free(h);
        }
        curl_url_cleanup(parts);
    }
    const std::wstring wide_host(host.begin(), host.end());  // a host name or address is ASCII

    PCCERT_CONTEXT certificate = nullptr;
    if (QueryContextAttributesW(static_cast<CtxtHandle*>(session->internals), SECPKG_ATTR_REMOTE_CERT_CONTEXT,
                                &certificate) != SEC_E_OK ||
        !certificate)
        return "the server showed no certificate";
    CERT_CHAIN_PARA chain_para{};
    chain_para.cbSize = sizeof chain_para;
    char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
    LPSTR usages[] = {server_auth};
    // The chain must be good for server authentication; a certificate issued only for another
    // purpose shows up as an error in the trust status.
    chain_para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chain_para.RequestedUsage.Usage.cUsageIdentifier = 1;
    chain_para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    // An engine of its own reads the trusted roots as they are now, not as a cached
    // engine of the process first saw them.
    CERT_CHAIN_ENGINE_CONFIG engine_config{};
    engine_config.cbSize = sizeof engine_config;
    HCERTCHAINENGINE engine = nullptr;
    // A null engine makes the chain call below use the default engine of the current user, so a
    // failure here does not end the check.
    if (!CertCreateCertificateChainEngine(&engine_config, &engine)) engine = nullptr;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // The certificate's own store holds the other certificates the server sent, from which
    // intermediate ones can be found.
    const BOOL built =
        CertGetCertificateChain(engine, certificate, nullptr, certificate->hCertStore, &chain_para, 0, nullptr, &chain);
    CertFreeCertificateContext(certificate);
    if (engine) CertFreeCertificateChainEngine(engine);
    if (!built || !chain) return "the server's certificate chain cannot be built";
    // A chain that does not end in a root that Windows trusts (or that is broken
    // anywhere else) is refused whatever the policy check below says; revocation is
    // not asked for here, so its unknown state is no error.
    const DWORD chain_errors = chain->TrustStatus.dwErrorStatus &
                               ~static_cast<DWORD>(CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION);
    if (chain_errors != CERT_TRUST_NO_ERROR) {
        CertFreeCertificateChain(chain);
        char code[16];
        // "0x", eight digits and the closing null take 11 of the 16 bytes.
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(chain_errors));
        return std::string("the server's certificate chain is not trusted by Windows (trust status ") + code + ")";
    }

    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = const_cast<wchar_t*>(wide_host.c_str());
    CERT_CHAIN_POLICY_PARA policy{};
    policy.cbSize = sizeof policy;
    policy.pvExtraPolicyPara = &ssl;
    CERT_CHAIN_POLICY_STATUS status{};
    status.cbSize = sizeof status;
    // The return value tells only whether the check could be carried out. The verdict, such as a
    // host name that does not match, is in status.dwError, so both are tested.
    const BOOL checked = CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status);
    CertFreeCertificateChain(chain);
    if (!checked) return "the server's certificate chain cannot be checked";
    if (status.dwError != 0) {
        char code[16];
        std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status.dwError));
        return std::string("the server's certificate is not trusted by Windows (") + code + ")";
    }
    return {};
}
#endif

// Called for every header line, before any of the body.
std::size_t check_peer(char*, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
#ifdef _WIN32
    // The check runs once, at the first header line; later lines reuse the stored verdict.
    // Returning 0 makes curl fail with a general write error, so the reason is kept in
    // peer_refused for fetch() to report.
    if (!body->peer_checked) {
        body->peer_checked = true;
        body->peer_refused = refusal_by_windows_store(body->easy);
    }
    if (!body->peer_refused.empty()) return 0;  // ends the transfer
#else
    (void)body;
#endif
    return size * count;
}

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    // Tested before appending, so the text never grows past the limit: with a limit of 65536, a
    // body of exactly that many bytes passes and one more byte ends the transfer.
    if (body->text.size() + n > body->limit) {
        body->too_large = true;
        return 0;  // ends the transfer with CURLE_WRITE_ERROR
    }
    body->text.append(data, n);
    return n;
}

// The text after the first character of `text`; the first character may take
// several bytes in UTF-8.
std::string_view after_first_character(std::string_view text) {
    if (text.empty()) return text;
    std::size_t i = 1;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    return text.substr(i);
}

}  // namespace

StrictVersion parse_strict_version(std::string_view text) {
    const auto invalid = [&] { return std::invalid_argument("invalid version number '" + shown_text(text) + "'"); };
    std::string_view s = text;
    if (!s.empty() && s.back() == '\n') s.remove_suffix(1);

    // `pos` moves past each part as it is taken: "1.10.0b2" gives 1, 10, 0, 'b' and 2. Without a
    // third part the patch stays "0", so "1.2" equals "1.2.0".
    StrictVersion v;
    std::size_t pos = 0;
    if (!take_number(s, pos, v.major)) throw invalid();
    if (pos >= s.size() || s[pos] != '.') throw invalid();
    ++pos;
    if (!take_number(s, pos, v.minor)) throw invalid();
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        if (!take_number(s, pos, v.patch)) throw invalid();
    }
    if (pos < s.size() && (s[pos] == 'a' || s[pos] == 'b')) {
        v.tag = s[pos++];
        if (!take_number(s, pos, v.tag_number)) throw invalid();
    }
    // Whatever the steps above did not take is left over here, such as a fourth part or a second
    // line feed.
    if (pos != s.size()) throw invalid();
    return v;
}

std::strong_ordering compare_versions(const StrictVersion& a, const StrictVersion& b) {
    if (auto c = compare_numbers(a.major, b.major); c != 0) return c;
    if (auto c = compare_numbers(a.minor, b.minor); c != 0) return c;
    if (auto c = compare_numbers(a.patch, b.patch); c != 0) return c;
    // false sorts below true, so 1.2 (no tag) comes out above 1.2a1. Two releases come out equal,
    // and their empty tag numbers are never compared.
    if (a.tag == 0 || b.tag == 0) return (a.tag == 0) <=> (b.tag == 0);
    if (a.tag != b.tag) return a.tag <=> b.tag;
    return compare_numbers(a.tag_number, b.tag_number);
}

std::string update_name(const std::string& program_name) {
    std::string name;
    bool gap = false;
    for (const char ch : program_name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isspace(c)) {
            // A gap is only remembered here and written before the next visible character, so
            // blanks at either end leave no trace: "  My  App " becomes "my_app".
            gap = !name.empty();
            continue;
        }
        if (gap) name += '_';
        gap = false;
        name += static_cast<char>(std::tolower(c));
    }
    return name;
}

AutoUpdate::AutoUpdate(SignalBus& bus, std::string server_url_, std::string program_name_,
                       std::string program_version_, AutoUpdateOptions options)
    : server_url(std::move(server_url_)),
      program_name(std::move(program_name_)),
      program_version(std::move(program_version_)),
      bus_(bus),
      options_(std::move(options)) {
    ensure_curl_initialised();
    // Needs the global initialisation above. A null result does not stop construction; fetch()
    // reports it as an error when the check runs.
    multi_ = curl_multi_init();
}

AutoUpdate::~AutoUpdate() {
    // The order matters: stop() still uses the multi handle to wake the thread, and the handle may
    // be freed only once join() has seen the thread end.
    stop();
    join();
    if (multi_) curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

void AutoUpdate::start() {
    // One check per object: a second thread would be started over the first.
    if (thread_.joinable()) throw std::logic_error("the update check was already started");
    thread_ = std::thread([this] { run(); });
}

void AutoUpdate::stop() {
    // Set before the wake-up, since the loop in fetch() looks at the flag after its wait; the
    // other way round, it could wake, see no stop and wait again.
    stop_requested_ = true;
    if (multi_) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

void AutoUpdate::join() {
    if (thread_.joinable()) thread_.join();
}

std::string AutoUpdate::version_address() const {
    return server_url + "/updates/" + update_name(program_name) + "/current_version";
}

std::string AutoUpdate::download_page() const { return server_url + "/updates/" + update_name(program_name); }

void AutoUpdate::send(const std::string& message, const std::string& url) {
    bus_.send(sig::software_update, Payload{{"message", message}, {"url", url}});
}

void AutoUpdate::run() {
    try {
        const std::string body = fetch(version_address());
        // fetch() throws when it sees the stop itself; this covers one that arrives just after its
        // last look.
        if (stop_requested_) return;
        // The first character is dropped from both texts whatever it is: "v1.2" is read as "1.2",
        // while a bare "1.2" would become ".2" and be refused.
        const StrictVersion offered = parse_strict_version(after_first_character(body));
        const StrictVersion own = parse_strict_version(after_first_character(program_version));
        if (compare_versions(offered, own) > 0) send("update", download_page());
    } catch (const std::exception& e) {
        if (stop_requested_) return;
        std::cout << "Error in update_check: " << ' ' << e.what() << std::endl;
    }
}

std::string AutoUpdate::fetch(const std::string& address) {
    if (!multi_) throw std::runtime_error("libcurl could not be initialised");
    CURL* easy = curl_easy_init();
    if (!easy) throw std::runtime_error("libcurl could not be initialised");
    auto* multi = static_cast<CURLM*>(multi_);

    Body body;
    body.limit = options_.max_body;
    // Starts empty so that the end of this function can tell whether curl wrote a description.
    // Like `body`, it must outlive the easy handle.
    char error_text[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(easy, CURLOPT_URL, address.c_str());
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    // Keeps curl from using signals for its timeouts, which is not safe in a program with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    // The answer decides whether the user is sent to a download page: only the
    // real update server may give it.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    // A redirect is not followed. The HTTP status is not looked at either, so the body of an error
    // page reaches the version parser and fails there.
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
    body.easy = easy;
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, check_peer);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &body);
    if (!options_.ca_file.empty()) {
        curl_easy_setopt(easy, CURLOPT_CAINFO, options_.ca_file.c_str());
        // Clears the built-in certificate directory, which would otherwise be trusted beside the
        // given bundle.
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }

    curl_multi_add_handle(multi, easy);
    CURLcode result = CURLE_OK;
    bool finished = false;
    // Each round moves the transfer on without blocking, collects its result if it is done, and
    // otherwise waits for the network.
    while (!finished && !stop_requested_) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) {
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            throw std::runtime_error(curl_multi_strerror(mc));
        }
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
                result = msg->data.result;
                finished = true;
            }
        }
        // Nothing is running and no result came: leave the loop rather than wait for ever.
        if (!finished && running == 0) finished = true;
        // Waits at most a second, less when data arrives or stop() wakes it.
        if (!finished) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Detached before it is freed, as curl requires, and both before the throws below, which then
    // have nothing to release.
    curl_multi_remove_handle(multi, easy);
    curl_easy_cleanup(easy);

    // The order of these tests decides the message. After a stop, `result` may still be its
    // initial CURLE_OK; after a refused certificate or an overlong body it holds only the write
    // error that the callback caused, so the specific reasons come first.
    if (stop_requested_) throw std::runtime_error("the check was stopped");
    if (!body.peer_refused.empty()) throw std::runtime_error("SSL certificate problem: " + body.peer_refused);
    if (body.too_large) {
        throw std::runtime_error("the answer of " + address + " is longer than " +
                                 std::to_string(options_.max_body) + " bytes");
    }
    if (result != CURLE_OK) {
        throw std::runtime_error(error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(result)));
    }
    // A member of a local object is not moved by a plain return, so without std::move the text
    // would be copied.
    return std::move(body.text);
}

}  // namespace qv
