/*
 * Carries out HTTPS requests by writing each response body to a private temporary file and
 * blocking the caller until the result is known. A request becomes a Transfer, which the calling
 * thread queues and the session's worker hands to curl; curl's callbacks write the body and watch
 * for cancellation. When the transfer ends, finish turns curl's result into a response or an
 * error, and the completion passes the file or an exception through a promise. Callers and worker
 * share the mutex-guarded queue, the atomic cancel flag and a DownloadOperation, which settles
 * races between cancelling and starting.
 */
#include "Kaltro/Updates/OstrelHTTP.hpp"

#include "Kaltro/Model/OstrelCopy.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Dispatch/Dispatch.hpp"

#include <cerrno>
#include <cmath>
#include <deque>
#include <future>
#include <map>
#include <system_error>
#include <thread>

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel {

namespace {

DomainError urlErrorValue(std::int64_t code, const char* description) {
    return DomainError(std::string(DomainError::urlDomain), code, description);
}

struct CurlGlobal {
    CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

// The function-local static runs curl's global set-up once, even when several threads arrive
// together. URLParts::parse and the session constructor both call this before their first use of
// curl.
void ensureCurl() { static CurlGlobal global; }

} // namespace

std::optional<URLParts> URLParts::parse(std::string_view text) {
    ensureCurl();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
    if (!url) return std::nullopt;
    // curl needs a terminated string, which a view does not promise. A NUL inside the text would
    // make curl judge a shorter address than the caller passed, so such text is refused.
    const std::string copy(text);
    if (copy.find('\0') != std::string::npos) return std::nullopt;
    // The flag lets through schemes that curl cannot transfer, so parse only answers whether the
    // address is well formed. Which schemes are acceptable is left to the callers.
    if (curl_url_set(url.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart which) -> std::optional<std::string> {
        char* value = nullptr;
        if (curl_url_get(url.get(), which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
        std::string result(value);
        curl_free(value);
        return result;
    };
    URLParts parts;
    // The parser folds the scheme to lower case; the rules compare it as written.
    auto colon = copy.find(':');
    if (colon == std::string::npos || !part(CURLUPART_SCHEME)) return std::nullopt;
    parts.scheme = copy.substr(0, colon);
    // The parser is lenient where the address as written has no authority ("https:///path").
    const std::string_view rest = std::string_view(copy).substr(colon + 1);
    if (rest.size() > 2 && rest.substr(0, 2) == "//" && rest[2] != '/') parts.host = part(CURLUPART_HOST);
    parts.port = part(CURLUPART_PORT);
    parts.user = part(CURLUPART_USER);
    parts.password = part(CURLUPART_PASSWORD);
    return parts;
}

// Returns the error instead of throwing it, because finish runs on the worker and must pass it to
// the completion. The OS error number matters only for a failed connection.
std::exception_ptr OstrelHTTP::urlError(int curlCode, long osErrno) {
    switch (static_cast<CURLcode>(curlCode)) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return std::make_exception_ptr(
            urlErrorValue(DomainError::cannotFindHost, "A server with the specified hostname could not be found."));
    case CURLE_COULDNT_CONNECT:
        if (osErrno == ENETUNREACH)
            return std::make_exception_ptr(
                urlErrorValue(DomainError::notConnectedToInternet, "The Internet connection appears to be offline."));
        return std::make_exception_ptr(
            urlErrorValue(DomainError::cannotConnectToHost, "Could not connect to the server."));
    case CURLE_OPERATION_TIMEDOUT:
        return std::make_exception_ptr(urlErrorValue(DomainError::timedOut, "The request timed out."));
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return std::make_exception_ptr(
            urlErrorValue(DomainError::networkConnectionLost, "The network connection was lost."));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
        return std::make_exception_ptr(urlErrorValue(DomainError::secureConnectionFailed,
                                                     "An SSL error has occurred and a secure connection to the "
                                                     "server cannot be made."));
    case CURLE_PEER_FAILED_VERIFICATION:
        return std::make_exception_ptr(
            urlErrorValue(DomainError::serverCertificateUntrusted, "The certificate for this server is invalid."));
    case CURLE_ABORTED_BY_CALLBACK: return std::make_exception_ptr(urlErrorValue(DomainError::cancelled, "cancelled"));
    case CURLE_FILESIZE_EXCEEDED:
        return std::make_exception_ptr(
            urlErrorValue(DomainError::dataLengthExceedsMaximum, "The requested resource exceeds the maximum size."));
    case CURLE_UNSUPPORTED_PROTOCOL:
        return std::make_exception_ptr(urlErrorValue(DomainError::unsupportedURL, "unsupported URL"));
    case CURLE_URL_MALFORMAT: return std::make_exception_ptr(urlErrorValue(DomainError::badURL, "bad URL"));
    case CURLE_TOO_MANY_REDIRECTS:
        return std::make_exception_ptr(urlErrorValue(DomainError::httpTooManyRedirects, "too many HTTP redirects"));
    case CURLE_WEIRD_SERVER_REPLY:
        // Also a finished transfer without a response or a body file.
        return std::make_exception_ptr(
            urlErrorValue(DomainError::badServerResponse, "The server returned a bad response."));
    // writeBody causes this result both when the disk write fails and when the body is too large.
    // finish checks tooLarge first, so only the former is reported as a file that could not be
    // written.
    case CURLE_WRITE_ERROR:
        return std::make_exception_ptr(urlErrorValue(DomainError::cannotCreateFile, "The file could not be written."));
    default:
        return std::make_exception_ptr(
            urlErrorValue(DomainError::unknown, curl_easy_strerror(static_cast<CURLcode>(curlCode))));
    }
}

// The reference gives access to one process-wide function, which the completion reads on the
// worker without a lock. Set or clear it only while no transfer is running.
std::function<void()>& OstrelHTTP::afterTransferHook() {
    static std::function<void()> hook;
    return hook;
}

// One transfer: its easy handle, the body file it writes into and the completion that hands the
// result over. Fields are the worker's, except `cancelled`, which any thread may set.
namespace {

struct Transfer {
    using Completion = std::function<void(const Transfer&, std::exception_ptr)>;

    CURL* easy = nullptr;
    int fd = -1;
    std::string path;
    // Largest body in bytes that is accepted; a body of exactly this size still passes.
    std::int64_t limit = 0;
    std::int64_t written = 0;
    bool tooLarge = false;
    bool keepFile = false; // set by the completion when it takes the file
    std::atomic<bool> cancelled{false};
    URLResponse response;
    Completion completion;

    // The easy handle goes first because its callbacks hold a raw pointer to this object. By then
    // it must be off the multi handle, which finish sees to. The file is deleted unless the
    // completion kept it, so a transfer dropped at any stage leaves none behind.
    ~Transfer() {
        if (easy) curl_easy_cleanup(easy);
        if (fd >= 0) ::close(fd);
        if (!keepFile && !path.empty()) ::unlink(path.c_str());
    }
};

// Receives each piece of the body from curl. Returning a number other than the length offered
// makes curl end the transfer with CURLE_WRITE_ERROR.
size_t writeBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t length = size * count;
    // Checked before writing, so the file never grows past the limit. With a limit of 1048576 and
    // 1048570 bytes written, a piece of 6 bytes is stored and a piece of 7 stops the transfer.
    if (transfer->written + static_cast<std::int64_t>(length) > transfer->limit) {
        transfer->tooLarge = true; // stops the transfer as soon as the body is known to be too large
        return 0;
    }
    size_t done = 0;
    while (done < length) {
        // write may take only part of the piece, so the loop continues from the first byte not yet
        // stored. An interrupted call is repeated, while other errors end the transfer.
        ssize_t n = ::write(transfer->fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    transfer->written += static_cast<std::int64_t>(length);
    return length;
}

// A nonzero return makes curl end the transfer with CURLE_ABORTED_BY_CALLBACK, which urlError maps
// to the cancelled error.
int progress(void* context, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(context)->cancelled.load() ? 1 : 0;
}

} // namespace

struct URLSession::Impl {
    std::optional<std::string> caFile;
    // Driven by the worker alone once it runs. Other threads may only call curl_multi_wakeup on
    // it, which libcurl allows from any thread.
    CURLM* multi = nullptr;
    std::thread worker;

    std::mutex mutex; // guards the two fields below
    std::deque<std::shared_ptr<Transfer>> incoming;
    bool stopping = false;

    std::map<CURL*, std::shared_ptr<Transfer>> running; // the worker's

    void start(std::shared_ptr<Transfer> transfer) {
        {
            std::lock_guard lock(mutex);
            incoming.push_back(std::move(transfer));
        }
        // Without the wake-up a new transfer could wait until the worker's poll times out, up to
        // one second.
        curl_multi_wakeup(multi);
    }

    void wake() { curl_multi_wakeup(multi); }

    // Ends a transfer on the worker, whether it ran, failed or was never started. The completion
    // is called without the session's mutex held, so it may take the operation's own lock.
    void finish(const std::shared_ptr<Transfer>& transfer, CURLcode result) {
        // The handle must leave the multi handle before its last owner can clean it up.
        if (transfer->easy) curl_multi_remove_handle(multi, transfer->easy);
        std::exception_ptr error;
        if (result == CURLE_OK) {
            long status = 0;
            char* effective = nullptr;
            curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &status);
            curl_easy_getinfo(transfer->easy, CURLINFO_EFFECTIVE_URL, &effective);
            transfer->response.statusCode = status;
            // The address belongs to the easy handle and goes away with it, so it is copied into
            // the response.
            transfer->response.url = effective ? effective : "";
        } else if (transfer->tooLarge) {
            // curl reports a stop by writeBody as a write error; the flag restores the real cause.
            error = OstrelHTTP::urlError(CURLE_FILESIZE_EXCEEDED);
        } else {
            long osErrno = 0;
            if (transfer->easy) curl_easy_getinfo(transfer->easy, CURLINFO_OS_ERRNO, &osErrno);
            error = OstrelHTTP::urlError(result, osErrno);
        }
        transfer->completion(*transfer, error);
    }

    // Each round takes over new transfers, lets curl work, completes what has finished and then
    // sleeps until there is activity. The loop ends only after a stop request, when the queued and
    // running transfers have all been completed, so that no caller stays blocked on its promise.
    void run() {
        for (;;) {
            std::deque<std::shared_ptr<Transfer>> added;
            bool stop;
            {
                std::lock_guard lock(mutex);
                // Swapping empties the queue in one short step, so callers are not held up while
                // curl works or completions run.
                added.swap(incoming);
                stop = stopping;
            }
            for (auto& transfer : added) {
                // A transfer cancelled before it started ends at once with the cancellation error.
                if (stop || transfer->cancelled) {
                    finish(transfer, CURLE_ABORTED_BY_CALLBACK);
                    continue;
                }
                curl_multi_add_handle(multi, transfer->easy);
                running.emplace(transfer->easy, transfer);
            }
            if (stop) {
                // finish leaves the map alone, which keeps this iteration valid; the entries are
                // released together afterwards.
                for (auto& [easy, transfer] : running) finish(transfer, CURLE_ABORTED_BY_CALLBACK);
                running.clear();
                return;
            }
            int active = 0;
            curl_multi_perform(multi, &active);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
                if (message->msg != CURLMSG_DONE) continue;
                auto it = running.find(message->easy_handle);
                if (it == running.end()) continue;
                // This copy keeps the transfer alive once its map entry is erased, until the
                // completion has run.
                auto transfer = it->second;
                running.erase(it);
                // The result is passed by value because finish removes the easy handle, after
                // which curl's message may no longer be read.
                finish(transfer, message->data.result);
            }
            // New work and a stop request interrupt the wait. Setting a transfer's cancel flag
            // does not, so the 1000 ms bound limits how long the flag can wait for the next
            // curl_multi_perform.
            curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
        }
    }
};

URLSession::URLSession(std::optional<std::string> caFile) : impl_(std::make_unique<Impl>()) {
    ensureCurl();
    impl_->caFile = std::move(caFile);
    impl_->multi = curl_multi_init();
    curl_multi_setopt(impl_->multi, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost);
    // Started last, since the worker uses the multi handle at once and callers read caFile without
    // a lock. The raw pointer stays valid because the destructor joins the worker before releasing
    // impl_.
    impl_->worker = dispatch::startThread([impl = impl_.get()] { impl->run(); });
}

// The order matters: set the flag under the mutex, wake the worker, wait for it to finish every
// transfer, and only then free the multi handle, which by then has no easy handles left.
URLSession::~URLSession() {
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->wake();
    impl_->worker.join();
    curl_multi_cleanup(impl_->multi);
}

URLSession& URLSession::shared() {
    // Never deleted, so no destructor has to join the worker while the process is exiting.
    static URLSession* session = new URLSession(); // kept for the life of the process
    return *session;
}

namespace {

// The transfer of one request into a fresh exclusive body file; throws when the file cannot be made.
std::shared_ptr<Transfer> makeTransfer(const URLRequest& request, const std::optional<std::string>& caFile,
                                       std::int64_t limit) {
    auto transfer = std::make_shared<Transfer>();
    transfer->limit = limit;
    transfer->path = update::temporaryFolder() + "/" + std::string(OstrelHTTP::temporaryPrefix) + update::makeUUID();
    // O_EXCL makes an existing name an error instead of reusing that file, O_NOFOLLOW refuses a
    // symbolic link, and mode 0600 limits access to the user.
    transfer->fd = ::open(transfer->path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (transfer->fd < 0) {
        // The open failed, so whatever lies at that path is not this transfer's; an empty path
        // keeps the destructor from deleting it.
        transfer->path.clear();
        update::platformError("Could not create the download file");
    }
    CURL* easy = curl_easy_init();
    transfer->easy = easy;
    // At least one second: 0.4 rounds to 0, which curl would take as its default connect time-out
    // and as no idle time-out at all. An interval of 2.5 becomes 3.
    const long timeout = std::max(1L, std::lround(request.timeoutInterval));
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caFile) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile->c_str());
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, timeout);
    // Idle time-out: less than one byte per second for the whole interval.
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, timeout);
    // Caps the whole transfer, redirects included, at 120 seconds even while data keeps arriving.
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, static_cast<long>(URLSession::resourceTimeout));
    // Lets curl refuse a body whose announced length is over the limit. writeBody also covers a
    // body that comes without a length.
    curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limit));
    // Keeps curl from using signals for its time-outs, which does not suit a process with several
    // threads.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, writeBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, transfer.get());
    // curl skips the progress callback unless this is 0, and cancelling would then have no effect.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, transfer.get());
    return transfer;
}

// Shared by the caller, the cancellation handler and the completion; the lock guards both fields.
struct DownloadOperation {
    std::mutex lock;
    std::shared_ptr<Transfer> task;
    bool isCancelled = false;

    bool cancelled() {
        std::lock_guard guard(lock);
        return isCancelled;
    }
};

// Runs one request from start to result on the calling thread. Cancelling can come before, during
// or after the transfer, so the handler, the hand-over and the completion all consult the same
// operation.
OstrelHTTP::Download transferFile(const URLRequest& request, const CancellationHandle& cancellation,
                                  URLSession::Impl& session, std::int64_t limit) {
    auto operation = std::make_shared<DownloadOperation>();
    // Registered before the transfer exists. A cancel in that gap finds no task and only sets
    // isCancelled, which is read again before the start.
    int token = cancellation->onCancel([operation] {
        std::shared_ptr<Transfer> task;
        {
            std::lock_guard guard(operation->lock);
            operation->isCancelled = true;
            task = operation->task;
        }
        if (task) task->cancelled = true; // the progress callback aborts the transfer
    });
    // Takes the handler off on each way out, including when makeTransfer throws.
    struct Unregister {
        const CancellationHandle& cancellation;
        int token;
        ~Unregister() { cancellation->remove(token); }
    } unregister{cancellation, token};

    std::promise<OstrelHTTP::Download> promise;
    auto result = promise.get_future();
    auto transfer = makeTransfer(request, session.caFile, limit);
    // The promise may be captured by reference because this frame waits for its result. The
    // operation is held by shared pointer, since the completion still locks it after the caller
    // has been released.
    transfer->completion = [&promise, operation](const Transfer& done, std::exception_ptr error) {
        auto& self = const_cast<Transfer&>(done);
        try {
            if (error) std::rethrow_exception(error);
            if (done.response.statusCode == 0 || done.path.empty())
                std::rethrow_exception(OstrelHTTP::urlError(CURLE_WEIRD_SERVER_REPLY));
            // Runs before the cancellation check, so a cancel made in the hook ends in
            // CancellationError and not in a delivered file.
            if (auto& hook = OstrelHTTP::afterTransferHook()) hook();
            if (operation->cancelled()) throw CancellationError();
            struct stat status {};
            if (::fstat(done.fd, &status) != 0) update::platformError("Could not read the download's attributes");
            // Measures the file itself through the open descriptor, independently of the count
            // kept by writeBody.
            if (status.st_size > done.limit) std::rethrow_exception(OstrelHTTP::urlError(CURLE_FILESIZE_EXCEEDED));
            // The body already lies in its own exclusive file: handing it over is keeping it.
            self.keepFile = true;
            // Last look before the hand-over. A cancel that comes later no longer takes the file
            // back; from then on it belongs to the caller.
            if (operation->cancelled()) {
                self.keepFile = false;
                throw CancellationError();
            }
            promise.set_value({done.path, done.response});
        } catch (...) {
            // Gone before the caller hears of the failure, so that no body file outlives it.
            if (!self.path.empty()) ::unlink(self.path.c_str());
            self.path.clear();
            self.keepFile = false;
            promise.set_exception(std::current_exception());
        }
        std::lock_guard guard(operation->lock);
        // The operation holds the transfer, whose completion holds the operation. Dropping the
        // task breaks that cycle so that both can be freed.
        operation->task.reset();
    };
    bool cancelledFirst;
    {
        // Publishing the task and reading the flag under one lock leaves no gap: a handler that
        // runs earlier has set isCancelled, and one that runs later finds the task.
        std::lock_guard guard(operation->lock);
        operation->task = transfer;
        cancelledFirst = operation->isCancelled;
    }
    if (cancelledFirst) transfer->cancelled = true;
    session.start(std::move(transfer));
    // Blocks until the completion has run and rethrows its error here, on the caller's thread.
    return result.get();
}

} // namespace

OstrelHTTP::Download OstrelHTTP::download(const URLRequest& request, const CancellationHandle& cancellation,
                                          URLSession* session) {
    URLSession& chosen = session ? *session : URLSession::shared();
    return transferFile(request, cancellation, *chosen.impl_, downloadLimit);
}

OstrelHTTP::Data OstrelHTTP::data(const URLRequest& request, const CancellationHandle& cancellation,
                                  URLSession* session) {
    URLSession& chosen = session ? *session : URLSession::shared();
    Download download = transferFile(request, cancellation, *chosen.impl_, dataLimit);
    // Destroyed after the descriptor guard below, so the file is closed and then deleted, also
    // when a later step throws.
    struct Remove {
        const std::string& path;
        ~Remove() { ::unlink(path.c_str()); }
    } remove{download.file};

    int fd = ::open(download.file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) update::platformError("Could not open the downloaded data");
    struct Close {
        int fd;
        ~Close() { ::close(fd); }
    } close{fd};
    struct stat status {};
    if (::fstat(fd, &status) != 0) update::platformError("Could not read the downloaded data's attributes");
    // Checked before the buffer is allocated, so its size stays within dataLimit.
    if (!S_ISREG(status.st_mode) || status.st_size > dataLimit) std::rethrow_exception(urlError(CURLE_FILESIZE_EXCEEDED));
    if (cancellation->isCancelled()) throw CancellationError();
    std::string body(static_cast<size_t>(status.st_size), '\0');
    size_t done = 0;
    while (done < body.size()) {
        ssize_t n = ::read(fd, body.data() + done, body.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) update::platformError("Could not read the downloaded data");
        // An early end of file is not an error: if 100 bytes were expected and 80 came, the resize
        // below cuts the body to 80 and drops the zero filling.
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    body.resize(done);
    // Only the body and the response are moved out; download.file stays intact for the guard that
    // still has to delete it.
    return {std::move(body), std::move(download.response)};
}

} // namespace ostrel
