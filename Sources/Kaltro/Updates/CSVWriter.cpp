/*
 * Writes batches of CSV rows to disk, choosing the file anew for each batch. `append` first checks
 * the remembered file against the disk, the requested folder and the size limit, then creates a
 * file with a header if that one no longer fits, and finally adds the rows at the end. The
 * remembered path and byte count carry over between calls.
 */
#include "Kaltro/Updates/CSVWriter.hpp"

#include "FanCore/TelemetryDate.hpp"
#include "Kaltro/Model/OstrelCopy.hpp"
#include "Kaltro/Updates/TelemetryCSV.hpp"
#include "OstrelUpdateCore/UpdateSupport.hpp"
#include "Platform/Foundation/Descriptor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace ostrel {

namespace {

// A full disk or quota is told apart so that the user is asked to free space.
[[noreturn]] void fail(int code, const std::string& what) {
    const std::string description = what + ": " + std::strerror(code);
    if (code == ENOSPC || code == EDQUOT)
        throw DomainError(std::string(DomainError::cocoaDomain), DomainError::fileWriteOutOfSpace, description);
    // `system_error` adds the error's text to its message itself, so it gets `what` alone.
    throw std::system_error(code, std::generic_category(), what);
}

using platform::Descriptor;

void writeAll(int fd, std::string_view bytes, const std::string& path) {
    // One write may take only part of the bytes, so the loop continues with the rest and repeats a
    // call interrupted by a signal.
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) fail(errno, "Could not write " + path);
        // Zero bytes written would otherwise repeat this loop forever.
        if (written == 0) fail(EIO, "Could not write " + path);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

std::string folderOf(const std::string& file) {
    const std::size_t slash = file.rfind('/');
    return slash == std::string::npos ? std::string() : update::standardizedPath(file.substr(0, slash));
}

} // namespace

CSVWriter::CSVWriter(const Clock& clock, std::int64_t limit) : clock_(clock), limit_(limit) {}

std::string CSVWriter::fileName(Clock::WallTime now, std::string_view uuid) {
    std::string stamp = iso8601Text(now);
    // Keeps colons out of the file name: 12:34:56 becomes 12-34-56.
    std::replace(stamp.begin(), stamp.end(), ':', '-');
    return "Ostrel-" + stamp + "-" + std::string(uuid.substr(0, 6)) + ".csv";
}

std::string CSVWriter::append(std::string_view rows, const std::string& directory) {
    const std::string folder = update::standardizedPath(directory);
    bool exists = false;
    if (destination_) {
        struct stat status {};
        if (::lstat(destination_->c_str(), &status) == 0) {
            exists = true;
            // The size on disk replaces the running count, so changes made to the file elsewhere
            // are counted.
            bytes_ = status.st_size;
        }
    }
    // Reaching the limit exactly is allowed: with 10,485,000 bytes present and the default limit,
    // 760 more stay in the file and 761 start a new one. A batch larger than the limit still goes
    // whole into a new file.
    const bool stays = destination_ && folderOf(*destination_) == folder &&
                       bytes_ + static_cast<std::int64_t>(rows.size()) <= limit_ && exists;
    if (!stays) {
        destination_.reset();
        bytes_ = 0;
    }

    if (!destination_) {
        const std::string path =
            (folder == "/" ? std::string() : folder) + "/" + fileName(clock_.wall(), update::makeUUID());
        // A new file only: never an existing one, never through a link.
        Descriptor file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
        if (file.fd < 0) fail(errno, "Could not create " + path);
        try {
            writeAll(file.fd, TelemetryCSV::header, path);
        } catch (...) {
            ::unlink(path.c_str()); // a file without its header would never get one
            throw;
        }
        // Remembered only once the header is complete, so after a failed creation the next call
        // starts another file.
        destination_ = path;
        bytes_ = static_cast<std::int64_t>(TelemetryCSV::header.size());
    }

    // Without O_CREAT, a file that vanished since the check causes an error instead of being
    // recreated without a header.
    Descriptor file{::open(destination_->c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC)};
    if (file.fd < 0) fail(errno, "Could not open " + *destination_);
    if (::lseek(file.fd, 0, SEEK_END) < 0) fail(errno, "Could not seek in " + *destination_);
    writeAll(file.fd, rows, *destination_);
    bytes_ += static_cast<std::int64_t>(rows.size());
    return *destination_;
}

} // namespace ostrel
