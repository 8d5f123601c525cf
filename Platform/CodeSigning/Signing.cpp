/*
 * Signs programs and bundles, adds a notary's signature, and makes, loads and stores the Ed25519
 * keys this takes. Signing reads the whole file, cuts off an earlier blob and trailer, fills a
 * fresh blob and puts code, blob and trailer back through a temporary file and a rename. For a
 * bundle the manifest is written first, because its digest goes into the blob of the main
 * executable. Notarizing has to come after signing: it takes the finished blob out of the file,
 * adds one field and writes it back.
 */
#include "Platform/CodeSigning/Signing.hpp"

#include "Platform/CodeSigning/Detail.hpp"
#include "Platform/CodeSigning/Validation.hpp"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace ostrel::codesigning {

using detail::Fd;

namespace {

using detail::maxKeyFileSize;
// 1 GiB, the read limit for a program and for each file sealed in a bundle.
constexpr std::size_t maxSignedProgramSize = std::size_t{1} << 30;

// The bytes BIO_get_mem_data() points to still belong to the BIO, so they are copied, and callers
// must come here before BIO_free(). They take an empty result as failure.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    return length > 0 ? std::string(data, static_cast<std::size_t>(length)) : std::string();
}

// Writes `content` to a new sibling and renames it over `path`, so readers see the old or the new
// file, never a half-written one.
void replaceFile(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    // The temporary file lies in the same folder because rename() cannot cross file systems.
    // mkstemp() overwrites the X's in place, so the string afterwards holds the real name.
    std::string temporary = path.string() + ".signing-XXXXXX";
    int raw = ::mkstemp(temporary.data());
    if (raw < 0) throw SigningError("cannot create a temporary file beside " + path.string());
    Fd file(raw);
    // mkstemp() creates the file with mode 0600; fchmod() then sets the wanted bits without regard
    // to the umask.
    bool written = ::fchmod(file.get(), mode) == 0;
    std::size_t at = 0;
    while (written && at < content.size()) {
        // write() may take fewer bytes than asked, so the loop goes on from `at` until nothing is
        // left.
        ssize_t put = ::write(file.get(), content.data() + at, content.size() - at);
        if (put <= 0) written = false;
        else at += static_cast<std::size_t>(put);
    }
    // The data must be on disk before the rename, or a crash could leave `path` naming an
    // incomplete file. close() can report a late write error, so it counts as well; release()
    // gives up ownership first so that the descriptor is not closed twice.
    written = written && ::fsync(file.get()) == 0 && ::close(file.release()) == 0;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        throw SigningError("cannot write " + path.string());
    }
}

struct ReadFile {
    std::string content;
    mode_t mode = 0;
};

// The type is checked on the open descriptor, not on the path, so the file that was judged is the
// one that is read. O_NONBLOCK keeps the open from hanging on a FIFO, which S_ISREG then refuses.
ReadFile readRegular(const std::filesystem::path& path, std::size_t limit) {
    Fd file = detail::openNoFollow(path, O_RDONLY | O_NONBLOCK);
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode))
        throw SigningError("not a readable plain file: " + path.string());
    auto content = detail::readAll(file.get(), limit);
    if (!content) throw SigningError("cannot read " + path.string());
    return {std::move(*content), static_cast<mode_t>(status.st_mode & 07777)};
}

// The code of a program file: everything before an earlier signature, if it has one.
std::string_view codeOf(std::string_view content, std::optional<format::SignatureBlob>* existing = nullptr) {
    if (content.size() < format::trailerSize) return content;
    auto length = format::trailerBlobLength(detail::bytesOf(content.substr(content.size() - format::trailerSize)));
    if (!length) return content;
    // Must precede the subtraction, which would wrap around for a length beyond the file's size.
    // With 1000 bytes and an announced blob of 300, the code is the first 1000 - 16 - 300 = 684
    // bytes.
    if (*length > content.size() - format::trailerSize) throw SigningError("damaged signature trailer");
    std::size_t code = content.size() - format::trailerSize - static_cast<std::size_t>(*length);
    auto blob = format::SignatureBlob::parse(detail::bytesOf(content.substr(code, static_cast<std::size_t>(*length))));
    // Taking such a file as unsigned would seal the damaged remains as part of the code, so
    // signing stops instead.
    if (!blob) throw SigningError("damaged signature");
    if (existing) *existing = std::move(blob);
    // A view into the caller's `content`, which must outlive it.
    return content.substr(0, code);
}

void writeSigned(const std::filesystem::path& path, std::string_view code, const format::SignatureBlob& blob,
                 mode_t mode) {
    std::vector<std::uint8_t> encoded = blob.encode();
    auto trailer = format::makeTrailer(encoded.size());
    std::string content(code);
    content.append(encoded.begin(), encoded.end());
    content.append(trailer.begin(), trailer.end());
    replaceFile(path, content, mode);
}

void sign(const std::filesystem::path& program, std::string_view identifier, std::string_view team,
          std::string_view infoPlist, std::optional<format::Digest> seal, const SigningKey& key) {
    if (!format::validIdentifier(identifier) || !format::validTeam(team))
        throw SigningError("invalid identifier or team");
    if (infoPlist.size() > format::maxInfoPlistSize) throw SigningError("information dictionary too large");
    // `code` points into `file.content`, so `file` has to live until writeSigned() has copied the
    // bytes.
    ReadFile file = readRegular(program, maxSignedProgramSize);
    std::string_view code = codeOf(file.content);
    // Nothing is carried over from an earlier signature, so signing again also drops a
    // notarization.
    format::SignatureBlob blob;
    blob.identifier = identifier;
    blob.team = team;
    blob.infoPlist = infoPlist;
    auto digest = detail::sha256(detail::bytesOf(code));
    if (!digest) throw SigningError("cannot hash " + program.string());
    blob.codeDigest = *digest;
    blob.resourcesSeal = seal;
    blob.makerKey = key.publicKey();
    // Comes last because codeDirectory() is built from the fields set above; changing a field it
    // covers afterwards would invalidate the signature.
    blob.makerSignature = key.sign(blob.codeDirectory());
    writeSigned(program, code, blob, file.mode);
}

std::filesystem::path mainExecutable(const std::filesystem::path& bundle) {
    auto name = bundleExecutable(readRegular(bundle / "Contents/Info.plist", format::maxInfoPlistSize).content);
    if (!name) throw SigningError("Info.plist names no executable: " + bundle.string());
    return bundle / "Contents/MacOS" / *name;
}

void writePublicKey(const std::filesystem::path& store, const std::string& name, const SigningKey& key) {
    std::error_code error;
    std::filesystem::create_directories(store, error);
    // chmod() makes the mode independent of the umask and also resets it on a folder that already
    // existed.
    if (error || ::chmod(store.c_str(), 0755) != 0) throw SigningError("cannot create " + store.string());
    replaceFile(store / name, key.publicKeyPem(), 0644);
}

} // namespace

SigningKey SigningKey::generate() {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    if (!raw) throw SigningError("cannot generate a key");
    return SigningKey(std::shared_ptr<EVP_PKEY>(raw, EVP_PKEY_free));
}

SigningKey SigningKey::load(const std::filesystem::path& file) {
    Fd fd = detail::openNoFollow(file, O_RDONLY | O_NONBLOCK);
    struct stat status {};
    // Any bit for group or others refuses the key: 0600 & 077 is 0, while 0640 & 077 leaves 040.
    if (!fd || ::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 077) != 0)
        throw SigningError("a private key must be a plain file closed to others: " + file.string());
    auto pem = detail::readAll(fd.get(), maxKeyFileSize);
    if (!pem) throw SigningError("cannot read " + file.string());
    // The BIO reads straight from `pem` without copying, so `pem` must stay unchanged until
    // BIO_free().
    BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
    EVP_PKEY* raw = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
    BIO_free(bio);
    // Takes ownership before the type check, so a key of another kind is freed when that check
    // throws. EVP_PKEY_free() accepts the null of a failed read.
    std::shared_ptr<EVP_PKEY> key(raw, EVP_PKEY_free);
    if (!raw || EVP_PKEY_get_id(raw) != EVP_PKEY_ED25519)
        throw SigningError("not an Ed25519 private key: " + file.string());
    return SigningKey(std::move(key));
}

void SigningKey::save(const std::filesystem::path& file) const {
    BIO* bio = BIO_new(BIO_s_mem());
    bool done = bio && PEM_write_bio_PrivateKey(bio, key_.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    std::string pem = done ? bioText(bio) : std::string();
    BIO_free(bio);
    if (pem.empty()) throw SigningError("cannot encode the key");
    // O_EXCL makes an existing file an error, and passing 0600 at creation leaves no moment in
    // which others could open the key. The PEM is written without a cipher.
    Fd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd || ::write(fd.get(), pem.data(), pem.size()) != static_cast<ssize_t>(pem.size()) || ::fsync(fd.get()) != 0)
        throw SigningError("cannot write " + file.string());
}

format::PublicKey SigningKey::publicKey() const {
    auto raw = detail::rawPublicKey(key_.get());
    if (!raw) throw SigningError("not an Ed25519 key");
    return *raw;
}

std::string SigningKey::publicKeyPem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    bool done = bio && PEM_write_bio_PUBKEY(bio, key_.get()) == 1;
    std::string pem = done ? bioText(bio) : std::string();
    BIO_free(bio);
    if (pem.empty()) throw SigningError("cannot encode the public key");
    return pem;
}

format::Signature SigningKey::sign(std::span<const std::uint8_t> message) const {
    auto signature = detail::signEd25519(key_.get(), message);
    if (!signature) throw SigningError("cannot sign");
    return *signature;
}

void signProgram(const std::filesystem::path& program, std::string_view identifier, std::string_view team,
                 std::string_view infoPlist, const SigningKey& key) {
    sign(program, identifier, team, infoPlist, std::nullopt, key);
}

void signBundle(const std::filesystem::path& bundle, std::string_view identifier, std::string_view team,
                const SigningKey& key) {
    std::filesystem::path executable = mainExecutable(bundle);
    std::string infoPlist = readRegular(bundle / "Contents/Info.plist", format::maxInfoPlistSize).content;
    std::filesystem::path signatureFolder = bundle / "Contents/_CodeSignature";

    // Every folder and file with its mode; the main executable's content is sealed by its signature.
    format::Manifest manifest;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(bundle)) {
        // Tested first because is_directory() and is_regular_file() follow links and would
        // describe the target.
        if (entry.is_symlink()) throw SigningError("a bundle holds no links: " + entry.path().string());
        std::filesystem::path relative = entry.path().lexically_relative(bundle);
        // The signature folder is rebuilt below, and the manifest cannot contain its own digest.
        if (relative == "Contents/_CodeSignature" || relative.parent_path() == "Contents/_CodeSignature") continue;
        struct stat status {};
        if ((!entry.is_directory() && !entry.is_regular_file()) || !format::validRelativePath(relative.string()) ||
            ::lstat(entry.path().c_str(), &status) != 0)
            throw SigningError("cannot seal " + entry.path().string());
        // A folder of mode 0755 or 0700 is recorded as 040200 either way, a file of mode 0644 as
        // 0100644.
        format::ManifestEntry sealed{relative.string(), format::ManifestEntry::sealedMode(status.st_mode), std::nullopt};
        // The main executable gets no digest because signing it below, and notarizing it later,
        // changes its bytes. The comparison works since both paths are built from `bundle`.
        if (entry.is_regular_file() && entry.path() != executable) {
            auto digest = detail::sha256(detail::bytesOf(readRegular(entry.path(), maxSignedProgramSize).content));
            if (!digest) throw SigningError("cannot hash " + entry.path().string());
            sealed.digest = *digest;
        }
        manifest.entries.push_back(std::move(sealed));
    }

    std::error_code error;
    std::filesystem::remove_all(signatureFolder, error);
    std::filesystem::create_directories(signatureFolder, error);
    if (error) throw SigningError("cannot create " + signatureFolder.string());
    std::string resources = manifest.encode();
    replaceFile(signatureFolder / "CodeResources", resources, 0644);
    // Hashes the same bytes that were just written; the digest ties the manifest to the
    // executable's signature.
    auto seal = detail::sha256(detail::bytesOf(resources));
    if (!seal) throw SigningError("cannot hash the manifest");
    sign(executable, identifier, team, infoPlist, *seal, key);
}

void notarize(const std::filesystem::path& code, const SigningKey& notary) {
    std::error_code error;
    // A path that does not exist is no directory either, so it goes on as a program and fails in
    // readRegular().
    std::filesystem::path program = std::filesystem::is_directory(code, error) ? mainExecutable(code) : code;
    ReadFile file = readRegular(program, maxSignedProgramSize);
    std::optional<format::SignatureBlob> blob;
    std::string_view body = codeOf(file.content, &blob);
    // codeOf() leaves `blob` empty when the file has no trailer.
    if (!blob) throw SigningError("not signed: " + program.string());
    auto unique = detail::sha256(blob->codeDirectory());
    if (!unique) throw SigningError("cannot hash the signature");
    // Replaces an earlier notarization. Code and maker signature are written back as they were,
    // and a bundle's manifest still holds because it records no digest for the main executable.
    blob->notarization = format::Notarization{notary.publicKey(), notary.sign(format::notaryMessage(*unique))};
    writeSigned(program, body, *blob, file.mode);
}

void trustMaker(const std::filesystem::path& store, std::string_view team, const SigningKey& key) {
    // The team becomes part of a file name; letters and digits alone cannot add a path separator.
    // Team "ABC123" gives "maker-ABC123.pem", replacing a key stored under that name.
    if (!format::validTeam(team)) throw SigningError("invalid team");
    writePublicKey(store, "maker-" + std::string(team) + ".pem", key);
}

void trustNotary(const std::filesystem::path& store, const SigningKey& key) { writePublicKey(store, "notary.pem", key); }

} // namespace ostrel::codesigning
