#include "Platform/Foundation/ProtectedFile.hpp"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Platform/Foundation/Descriptor.hpp"
#include "Platform/Foundation/UpdateFailure.hpp"
#include "Platform/Foundation/Uuid.hpp"

namespace ostrel {

namespace {

using platform::Descriptor;

[[noreturn]] void platformError(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

std::string folderOf(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace

namespace platform {

void writeAll(int fd, std::string_view content, const char* what) {
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) platformError(what);
        done += static_cast<std::size_t>(n);
    }
}

std::string readUpTo(int fd, std::size_t limit, const char* what) {
    std::string content(limit, '\0');
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = ::read(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) platformError(what);
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    content.resize(done);
    return content;
}

} // namespace platform

std::string ProtectedFile::read(const std::string& path, const Rules& rules, const Sentences& sentences) {
    // Non-blocking so that a FIFO planted at the path cannot hold the reader before it is judged.
    Descriptor file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (file.fd < 0) throw UpdateFailure(std::string(sentences.missing));

    struct stat info {};
    // One link, or none: a record rewritten often (a heartbeat) may be replaced by its writer's atomic
    // rename between the open and this look, and the file opened, whole, then has no link left. A
    // second link is never accepted.
    if (::fstat(file.fd, &info) != 0 || info.st_uid != rules.owner || !S_ISREG(info.st_mode) || info.st_nlink > 1 ||
        (info.st_mode & rules.forbiddenModeBits) != 0 || info.st_size < 0 ||
        static_cast<std::size_t>(info.st_size) < rules.minimumBytes ||
        static_cast<std::size_t>(info.st_size) > rules.maximumBytes)
        throw UpdateFailure(std::string(sentences.unsafe));

    // Read one byte past the judged size: a file that grew or shrank since fstat is refused, never
    // returned cut.
    std::string content = platform::readUpTo(file.fd, static_cast<std::size_t>(info.st_size) + 1, "read protected file");
    if (content.size() != static_cast<std::size_t>(info.st_size) || content.size() < rules.minimumBytes)
        throw UpdateFailure(std::string(sentences.unsafe));
    return content;
}

void ProtectedFile::write(std::string_view content, const std::string& path, mode_t mode) {
    const std::string folder = folderOf(path);
    const std::string temporary = folder + "/" + std::string(temporaryPrefix) + Uuid::random().uuidString();

    Descriptor file{::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (file.fd < 0) throw UpdateFailure("Could not write the update.");
    // From here on the temporary name goes away on every path; after the rename nothing is there.
    struct Cleanup {
        const std::string& name;
        ~Cleanup() { ::unlink(name.c_str()); }
    } cleanup{temporary};

    // The creation mask must not narrow the mode the record is meant to have.
    if (::fchmod(file.fd, mode) != 0) platformError("set update file mode");
    platform::writeAll(file.fd, content, "write update file");
    if (::fsync(file.fd) != 0) platformError("sync update file");
    int closed = ::close(file.fd);
    file.fd = -1;
    if (closed != 0) platformError("close update file");

    if (::rename(temporary.c_str(), path.c_str()) != 0) throw UpdateFailure("Could not commit update file.");

    // The rename has already replaced the file. A folder that cannot be opened for its sync (one the
    // writer may change but not read) leaves it so and is no failure; a sync that fails is one.
    Descriptor directory{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (directory.fd >= 0 && ::fsync(directory.fd) != 0) throw UpdateFailure("Could not save update state.");
}

} // namespace ostrel
