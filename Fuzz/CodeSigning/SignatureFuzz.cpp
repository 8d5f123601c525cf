// The signature appended to a program, as root programs meet it: the input is a whole program file,
// judged through a descriptor like any file on disk. A blob that parses must re-encode to the same
// bytes, so that one signature has one spelling.
#include "Platform/CodeSigning/SignatureFormat.hpp"
#include "Platform/CodeSigning/Validation.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ostrel::codesigning;
    std::span<const std::uint8_t> input(data, size);

    if (auto blob = format::SignatureBlob::parse(input)) {
        if (blob->encode() != std::vector<std::uint8_t>(input.begin(), input.end())) std::abort();
    }

    int fd = ::memfd_create("program", MFD_CLOEXEC);
    if (fd < 0) return 0;
    if (::write(fd, data, size) == static_cast<ssize_t>(size)) checkProgram(fd);
    ::close(fd);
    return 0;
}
