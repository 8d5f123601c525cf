/*
 * Finds a section by walking the section header table and comparing names held in a string table,
 * itself a section. The file header gives the position of both, so it is checked first, then the
 * string table, then each header.
 */
#include "Platform/Launchd/Elf.hpp"

#include <elf.h>

#include <cstring>

namespace ostrel::launchd {

namespace {

template <typename T>
bool readAt(std::string_view file, std::uint64_t offset, T& out) {
    // The first test keeps the subtraction from wrapping. In a 100-byte file a 64-byte header fits
    // at offset 36, not at 40.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(&out, file.data() + offset, sizeof(T));
    return true;
}

} // namespace

std::optional<std::string> elfSection(std::string_view file, std::string_view name) {
    Elf64_Ehdr header{};
    if (!readAt(file, 0, header) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_shentsize != sizeof(Elf64_Shdr))
        return std::nullopt;
    Elf64_Shdr names{};
    // With headers at 1000 and name index 3, the string table's header is read at 1000 + 3 * 64 =
    // 1192. A file without sections fails the index test.
    if (header.e_shstrndx >= header.e_shnum ||
        !readAt(file, header.e_shoff + std::uint64_t(header.e_shstrndx) * sizeof(Elf64_Shdr), names))
        return std::nullopt;
    if (names.sh_offset > file.size() || names.sh_size > file.size() - names.sh_offset) return std::nullopt;
    std::string_view table = file.substr(names.sh_offset, names.sh_size);
    for (std::uint64_t i = 0; i < header.e_shnum; ++i) {
        Elf64_Shdr section{};
        if (!readAt(file, header.e_shoff + i * sizeof(Elf64_Shdr), section)) return std::nullopt;
        // A bad name offset only skips that section; `substr` beyond the table would throw.
        if (section.sh_name >= table.size()) continue;
        std::string_view sectionName = table.substr(section.sh_name);
        sectionName = sectionName.substr(0, sectionName.find('\0'));
        if (sectionName != name) continue;
        // The first match decides. A NOBITS section has no bytes in the file to return.
        if (section.sh_type == SHT_NOBITS || section.sh_offset > file.size() ||
            section.sh_size > file.size() - section.sh_offset)
            return std::nullopt;
        std::string_view bytes = file.substr(section.sh_offset, section.sh_size);
        return std::string(bytes.substr(0, bytes.find('\0')));
    }
    return std::nullopt;
}

} // namespace ostrel::launchd
