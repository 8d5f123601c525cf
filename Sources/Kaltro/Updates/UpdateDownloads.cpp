/*
 * Fetches an update archive, verifies it, keeps it in the cache folder and clears that folder of
 * older ones. The download starts on the main thread and hands copies of its inputs to a
 * background thread, which transfers, checks and stores the archive. The outcome then returns to
 * the main queue, where finishDownload publishes it. A generation number and a cancellation handle
 * tie each outcome to the download that asked for it, so a stale one leaves no file and changes no
 * state. Storing and pruning share one file name pattern, so it must change in both places
 * together.
 */
#include "Kaltro/Model/Localization.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Updates/UpdateSettingsService.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Dispatch/Dispatch.hpp"
#include "Platform/Foundation/Descriptor.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ostrel {

namespace fs = std::filesystem;

namespace {

using platform::Descriptor;

// SHA-256 of what remains of `fd`, read in chunks so the archive is never held in memory.
std::string digestOf(int fd) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is unavailable");
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // An interrupted read has delivered no bytes, so repeating it neither skips nor doubles
        // any input of the digest.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) update::platformError("Could not read the downloaded update");
        if (n == 0) break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context.get(), digest, &length);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // Each byte gives two lower-case digits, high half first: 0xAF becomes "af". SHA-256 has 32
    // bytes, so the text is 64 characters long.
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

} // namespace

// Returns the path of a new file that the caller then owns. Each failure is thrown, and the
// downloaded file itself is left for the caller to delete.
std::string UpdateSettingsService::storeVerifiedArchive(const std::string& file, const OstrelUpdateManifest& manifest,
                                                        const std::optional<std::string>& cacheDirectory) {
    // With O_NOFOLLOW the open fails if the last path component is a symbolic link.
    Descriptor source{::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (source.fd < 0) update::platformError("Could not open the downloaded update");
    struct stat status {};
    if (::fstat(source.fd, &status) != 0) update::platformError("Could not read the downloaded update's attributes");
    // A file of exactly downloadLimit bytes is still accepted. The size read here also fixes how
    // much is copied later.
    if (!S_ISREG(status.st_mode) || status.st_size > OstrelHTTP::downloadLimit)
        throw DomainError(std::string(DomainError::urlDomain), DomainError::dataLengthExceedsMaximum,
                          "The requested resource exceeds the maximum size.");

    // digestOf writes lower-case digits, so a manifest digest in capitals would never match
    // without this.
    std::string expected = manifest.sha256;
    std::transform(expected.begin(), expected.end(), expected.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // The file that is hashed is the one that is copied: one descriptor serves both.
    if (digestOf(source.fd) != expected)
        throw DomainError(std::string(DomainError::updateDomain), verificationFailedCode, localized(verificationFailed));

    auto folder = cacheDirectory ? cacheDirectory : defaultCacheDirectory();
    if (!folder) throw std::runtime_error("The update cache folder cannot be determined.");
    fs::create_directories(*folder);

    // Build 120 gives a name such as Ostrel-120-3F2A9C.zip. pruneDownloads reads the build back
    // from the second piece. The random piece lets the same build be stored again, and O_EXCL
    // makes a name clash fail instead of overwriting a file.
    const std::string archive =
        *folder + "/Ostrel-" + std::to_string(manifest.build) + "-" + update::makeUUID().substr(0, 6) + ".zip";
    Descriptor target{::open(archive.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (target.fd < 0) update::platformError("Could not create the cached update");
    try {
        // Hashing has left the descriptor at its end. Because sendfile gets an explicit offset, it
        // reads from there and ignores the descriptor's own position, so no seek back is needed.
        off_t offset = 0;
        while (offset < status.st_size) {
            // One call may copy less than asked. It advances offset by what it copied, and the
            // next round asks for the rest: after 60 of 100 bytes, the remaining 40.
            ssize_t n = ::sendfile(target.fd, source.fd, &offset, static_cast<size_t>(status.st_size - offset));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) update::platformError("Could not copy the update into the cache");
            if (n == 0) throw std::runtime_error("The downloaded update shrank while it was copied.");
        }
    } catch (...) {
        ::unlink(archive.c_str());
        // The incomplete copy is gone by now, and the first error goes on to the caller unchanged.
        throw;
    }
    return archive;
}

void UpdateSettingsService::download(bool automatic) {
    if (!available_) return;
    if (downloading_ || checking_) return;
    // A download the user asks for ignores these two settings; an automatic one needs both.
    if (automatic && !(configuration_.updatesEnabled && configuration_.automaticDownloads)) return;
    // Any later increment makes this number stale, which is how finishDownload recognizes an
    // outcome that has been superseded.
    const std::int64_t captured = ++generation_;
    publish(downloading_, true);
    automaticTransfer_ = automatic;
    publish(message_, localized(downloadingText));

    auto task = std::make_shared<Cancellation>();
    downloadTask_ = task;
    std::weak_ptr<UpdateSettingsService*> weak = self_;
    // The thread works on copies and holds the service weakly, so it neither reads main-thread
    // state nor keeps the service alive.
    dispatch::startThread([transfer = transfer_, manifest = *available_, cacheDirectory = cacheDirectory_, task, weak,
                           captured] {
        std::optional<std::string> archive;
        std::exception_ptr error;
        try {
            auto answer = transfer(URLRequest{manifest.downloadURL, archiveTimeout, false}, task);
            // Deletes the transferred file however the block is left, by success or by exception.
            // It refers to answer.file, so it must be declared after answer and is destroyed
            // before it.
            struct Remove {
                const std::string& path;
                ~Remove() { ::unlink(path.c_str()); }
            } remove{answer.file};
            if (task->isCancelled()) throw CancellationError();
            // The address that finally answered must be https and have the manifest's host and
            // port, so a redirect to another host is refused even with status 200.
            auto final = URLParts::parse(answer.response.url);
            auto wanted = URLParts::parse(manifest.downloadURL);
            if (answer.response.statusCode != 200 || !final || !wanted || final->scheme != "https" ||
                !final->sameHostAndPort(*wanted))
                throw DomainError(std::string(DomainError::urlDomain), DomainError::badServerResponse,
                                  "The server returned a bad response.");
            // The digest of up to 128 MiB is worked out at low priority, off the main thread.
            static dispatch::Queue verification("Ostrel.UpdateVerification", dispatch::QualityOfService::utility);
            // This thread blocks until the work is done, which is why the lambda may capture local
            // variables by reference.
            archive = verification.sync([&] { return storeVerifiedArchive(answer.file, manifest, cacheDirectory); });
            if (auto& hook = afterStoreHook()) hook();
        } catch (...) {
            error = std::current_exception();
        }
        // Once the service is gone nobody can take over the stored archive, so it is deleted here.
        dispatch::Queue::main().async([weak, captured, task, archive, error] {
            auto self = weak.lock();
            if (self) {
                (*self)->finishDownload(captured, task, archive, error);
            } else if (archive) {
                ::unlink(archive->c_str());
            }
        });
    }).detach();
}

// Runs on the main queue. Without an archive, error must be set: rethrowing a null pointer is
// undefined. The download thread meets this, as it either stores an archive or catches an
// exception.
void UpdateSettingsService::finishDownload(std::int64_t captured, const CancellationHandle& task,
                                           std::optional<std::string> archive, std::exception_ptr error) {
    if (archive) {
        // The published flags are left alone here, since they may already belong to a newer
        // download.
        if (generation_ != captured || task->isCancelled()) {
            ::unlink(archive->c_str()); // an outcome nobody waits for adds no file
            return;
        }
        publish(downloaded_, archive);
        publish(downloading_, false);
        automaticTransfer_ = false;
        downloadTask_.reset();
        publish(message_, localized(downloadedText));
        return;
    }
    // A superseded failure has no file to remove, and reporting it would overwrite the newer
    // state.
    if (generation_ != captured) return;
    publish(downloading_, false);
    automaticTransfer_ = false;
    downloadTask_.reset();
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        publish(message_, OstrelCopy::updateError(e, true));
    }
}

// Removes archives up to and including the given build: with 121, those of builds 120 and 121 go
// and 122 stays. A folder that cannot be opened ends the call quietly.
void UpdateSettingsService::pruneDownloads(const std::optional<std::string>& folder, std::int64_t build) {
    if (build <= 0) return;
    auto where = folder ? folder : defaultCacheDirectory();
    if (!where) return;
    std::error_code error;
    fs::directory_iterator entries(*where, error);
    if (error) return;
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        const auto dot = name.rfind('.');
        // A name without a dot, or with its last dot in front as in ".zip", has no stem to parse
        // and is kept.
        if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != "zip") continue;
        std::vector<std::string> pieces;
        std::string piece;
        // Splits the stem at hyphens and drops empty pieces: "Ostrel-120-3F2A9C" gives "Ostrel",
        // "120" and "3F2A9C".
        for (char c : name.substr(0, dot)) {
            if (c == '-') {
                if (!piece.empty()) pieces.push_back(piece);
                piece.clear();
            } else {
                piece += c;
            }
        }
        if (!piece.empty()) pieces.push_back(piece);
        if (pieces.size() < 2 || pieces[0] != "Ostrel") continue;
        // A second piece that is not a number leaves the file in place, because its build cannot
        // be compared.
        auto number = update::parseInteger(pieces[1]);
        if (!number || *number > build) continue;
        // A failed removal is ignored, so one stubborn entry does not keep the others from being
        // tried.
        std::error_code ignored;
        fs::remove_all(entry.path(), ignored);
    }
}

} // namespace ostrel
